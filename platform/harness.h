// Controls of the kernel stand-in that the real platform does not have: resetting the world
// between scenarios, leak reports, fault injection, platform settings, the registry hive, the
// clock and the simulated user address space. Used by system/, tools and tests; never by the driver.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "platform/wdm.h"

namespace standin {

// --- World ---------------------------------------------------------------------------------------

// Forgets every named object, registry value, setting, fault and counter and restores defaults
// (driver model 1.0x30, clock at 2026-01-01 00:00:00 UTC, zero time-zone bias, IRQL PASSIVE_LEVEL
// on the calling thread). Outstanding allocations are not freed: LeakReport still lists them.
void ResetWorld();

// A readable list of everything still outstanding: pool blocks by tag (count and bytes), IRPs,
// MDLs (and MDLs with locked pages), device objects, file objects and user mappings. Empty when
// nothing is outstanding.
std::string LeakReport();

// Leaves everything outstanding out of later leak reports (it stays allocated and may still be
// freed normally). The test fixture calls it after reporting a leak, so one leaking test does not
// make every later test fail too.
void AbandonOutstanding();

struct PoolTagUsage {
  ULONG Tag;
  std::size_t Blocks;
  std::size_t Bytes;
};
std::vector<PoolTagUsage> OutstandingPool();
std::size_t OutstandingPoolBlocks(ULONG tag);
std::size_t OutstandingIrps();
std::size_t OutstandingMdls();
std::size_t OutstandingDevices();

// Four-character tag as the platform stores it: 'EncS' is the bytes E n c S in memory.
constexpr ULONG PoolTag(const char (&text)[5]) {
  return static_cast<ULONG>(static_cast<UCHAR>(text[0])) | static_cast<ULONG>(static_cast<UCHAR>(text[1])) << 8 |
         static_cast<ULONG>(static_cast<UCHAR>(text[2])) << 16 | static_cast<ULONG>(static_cast<UCHAR>(text[3])) << 24;
}
std::string TagText(ULONG tag);

// --- Fault injection -------------------------------------------------------------------------------

// What can be made to fail: pool, IRP and MDL allocations, IoCreateDevice, IoCreateSymbolicLink,
// and mappings of locked pages that may fail (MmGetSystemAddressForMdlSafe of an MDL that is not
// mapped yet then returns null).
enum class Allocation { Pool, Irp, Mdl, Device, SymbolicLink, Mapping };

// Starts counting allocations from zero and clears injected faults.
void StartScenario();
// Makes the n-th allocation (1-based, counted from StartScenario) of that kind fail once. A device
// or symbolic link creation fails with `status`; the others return null.
void FailNthAllocation(Allocation kind, unsigned n, NTSTATUS status = STATUS_INSUFFICIENT_RESOURCES);
// Allocations of that kind attempted since StartScenario (failed ones included).
unsigned AllocationCount(Allocation kind);

// --- Stuck requests ------------------------------------------------------------------------------

// Notes a request that was still waiting when whatever held it went away (a device queue frozen
// with no release or flush to follow, say). LeakReport lists the notes until ResetWorld, so the
// test that left it stuck fails at its end.
void NoteStuckRequest(const std::string& text);

// --- Bug checks ------------------------------------------------------------------------------------

// Called with the bug-check code and a readable explanation. The default prints
// "*** STOP 0x000000XX: <explanation>" on standard error and aborts. A handler must not return.
using BugCheckHandler = void (*)(ULONG code, const char* explanation);
void SetBugCheckHandler(BugCheckHandler handler);
// Stops the system with an explanation (the stand-in's own checks use this).
[[noreturn]] void BugCheck(ULONG code, const std::string& explanation);

// --- Settings --------------------------------------------------------------------------------------

void SetWdmVersion(UCHAR major, UCHAR minor);
// System time in 100-ns units since 1601-01-01 UTC.
void SetSystemTime(LONGLONG systemTime);
void SetSystemTime(const TIME_FIELDS& utc);
// Local time = system time - bias (100-ns units), as the platform's time-zone bias.
void SetTimeZoneBias(LONGLONG bias);
unsigned PowerIrpsStarted();

// --- Registry ----------------------------------------------------------------------------------

void SetRegistryValue(std::u16string_view keyPath, std::u16string_view valueName, ULONG type,
                      const std::vector<UCHAR>& data);
// Stores a REG_SZ value with its terminating zero.
void SetRegistryString(std::u16string_view keyPath, std::u16string_view valueName, std::u16string_view value);
void SetRegistryDword(std::u16string_view keyPath, std::u16string_view valueName, ULONG value);
void DeleteRegistryKey(std::u16string_view keyPath);

// --- Simulated user address space ------------------------------------------------------------------

// Gives host memory a 32-bit user address (below 0x80000000, page-granular placement keeps the
// host buffer's offset within its page). The memory stays the caller's.
ULONG MapUserBuffer(void* hostAddress, ULONG length);
void UnmapUserBuffer(ULONG userAddress);
// An inaccessible range makes probing fail, as a decommitted or protected page does. Applies to
// every page of the mapping that contains userAddress.
void SetUserRangeAccessible(ULONG userAddress, bool accessible);
// The same for only the pages that [userAddress, userAddress + length) touches.
void SetUserPagesAccessible(ULONG userAddress, ULONG length, bool accessible);
// True if the pointer is a user address of the simulated space.
bool IsUserAddress(const void* address);

// --- Objects -----------------------------------------------------------------------------------

// A driver object with an empty routing table, named e.g. u"\\Driver\\Tarnwall".
PDRIVER_OBJECT CreateDriverObject(std::u16string_view name);
// Deletes a driver object; its devices must be gone.
void DeleteDriverObject(PDRIVER_OBJECT driverObject);
bool ObjectNameExists(std::u16string_view name);
// IoGetDeviceObjectPointer calls since ResetWorld, by outcome.
struct DeviceOpenCounts {
  unsigned Succeeded;
  unsigned Failed;
};
DeviceOpenCounts DeviceObjectPointerOpens();
std::u16string DeviceName(PDEVICE_OBJECT deviceObject);

// Raises the calling thread's IRQL for the scope's lifetime.
class IrqlScope {
 public:
  explicit IrqlScope(KIRQL irql) { KeRaiseIrql(irql, &old_); }
  ~IrqlScope() { KeLowerIrql(old_); }
  IrqlScope(const IrqlScope&) = delete;
  IrqlScope& operator=(const IrqlScope&) = delete;

 private:
  KIRQL old_ = PASSIVE_LEVEL;
};

std::u16string ToU16(std::string_view ascii);
std::string ToUtf8(std::u16string_view text);

}  // namespace standin
