// Bookkeeping shared by the stand-in's own source files; never included outside platform/src.
#pragma once

#include <atomic>
#include <cstddef>
#include <mutex>
#include <string>
#include <vector>

#include "platform/harness.h"
#include "platform/src/table_lock.h"

// The stand-in's private part of a device object: its name, the device it is attached to and its
// life-cycle state. Drivers only ever see the pointer.
struct DEVOBJ_EXTENSION {
  PDEVICE_OBJECT DeviceObject;
  PDEVICE_OBJECT AttachedTo;  // the lower device this one is attached to, or null
  bool Deleted;               // IoDeleteDevice was called; memory goes with the last reference
  bool Abandoned;             // left out of leak reports (see AbandonOutstanding)
  std::u16string Name;        // full name ("\Device\X"), empty for an unnamed device
};

namespace standin::internal {

// A bug check with a fixed text, out of line and cold: a routine on the request path that only
// names a literal in its checks needs no room for a std::string, so its prologue stays short and
// each check costs its compare.
[[noreturn, gnu::cold, gnu::noinline]] void Stop(ULONG code, const char* explanation);

// Like the platform's checked build, the debug builds that run the tests fill new and freed memory
// (pool blocks, IRPs, MDLs) with patterns, so that a driver reading what it did not write, or
// what it freed, sees garbage; optimised builds (the tools and benchmarks) do not, so that
// throughput figures measure the driver, not the fills.
#ifdef NDEBUG
inline constexpr bool FILL_MEMORY = false;
#else
inline constexpr bool FILL_MEMORY = true;
#endif

// Fault injection's per-request part (faults.cpp), inline because every request allocates
// several times.
inline constexpr std::size_t ALLOCATION_KINDS = 6;
// The calling thread's attempt counters, one per kind of allocation: null until the thread's
// first attempt, which registers them.
extern constinit thread_local std::atomic<unsigned>* threadAttempts STANDIN_THREAD_STATE;
// Per kind, how many injected faults wait for their attempt.
extern std::atomic<unsigned> armedFaults[ALLOCATION_KINDS];
// An attempt on a thread that has not counted yet, or of a kind with a fault armed.
[[gnu::noinline]] NTSTATUS CountAttemptSlowly(std::size_t index);

// Counts an attempt of the kind when that needs no call (the thread counted before and no fault of
// the kind is armed): true when counted, and then the attempt goes ahead. False means nothing was
// counted yet: the caller counts it with InjectedFailure.
inline bool CountedQuickly(Allocation kind) {
  const auto index = static_cast<std::size_t>(kind);
  std::atomic<unsigned>* attempts = threadAttempts;
  if (attempts && armedFaults[index].load(std::memory_order_acquire) == 0) [[likely]] {
    // Only this thread writes its counters: a plain add, no locked instruction.
    attempts[index].store(attempts[index].load(std::memory_order_relaxed) + 1, std::memory_order_relaxed);
    return true;
  }
  return false;
}
// Counts an allocation attempt of the kind: the status the harness asked this attempt to fail
// with, or STATUS_SUCCESS when it is to go ahead.
inline NTSTATUS InjectedFailure(Allocation kind) {
  if (CountedQuickly(kind)) [[likely]] return STATUS_SUCCESS;
  return CountAttemptSlowly(static_cast<std::size_t>(kind));
}
// The same for kinds that fail with null: true when the harness asked for this attempt to fail.
inline bool AllocationShouldFail(Allocation kind) { return !NT_SUCCESS(InjectedFailure(kind)); }

// --- The verifier's rules -------------------------------------------------------------------------

// "PASSIVE_LEVEL", "APC_LEVEL", "DISPATCH_LEVEL" or "IRQL n".
std::string IrqlName(KIRQL irql);
// "Routine (file.cpp:line)": the function and place a restricted routine was called from.
std::string CallerText(CallSite where);
// The calling thread's IRQL, currentIrql, is declared in platform/ke.h beside the inline
// KeGetCurrentIrql, so that the checks every restricted routine makes cost a compare.
// Stops with IRQL_NOT_LESS_OR_EQUAL naming the routine, the rule and the caller.
[[noreturn, gnu::cold, gnu::noinline]] void IrqlViolation(KIRQL highest, const char* routine, CallSite where);
// Stops with IRQL_NOT_LESS_OR_EQUAL when the calling thread runs above `highest`.
inline void RequireIrql(KIRQL highest, const char* routine, CallSite where) {
  if (currentIrql > highest) IrqlViolation(highest, routine, where);
}

// One call of a dispatch routine through IofCallDriver, checked against what happened to the
// request at the routine's stack location (see dispatch_check.cpp). IofCallDriver keeps the frame
// in its own stack frame; a request still in progress when its routine returns STATUS_PENDING has
// its frame moved to the heap until the completion walk passes the location.
// The statuses side by side and the flags side by side, so that a new frame is set up with a few
// wide stores.
struct DispatchFrame {
  DispatchFrame** Slot;  // where the location's open frames start, while this one is open
  PDRIVER_OBJECT Driver;
  DispatchFrame* OuterOnThread;  // the frame the same thread opened before this one, while open
  DispatchFrame* Next;  // the next open frame at the same location: set when the frame is linked in
  NTSTATUS ReturnedStatus = STATUS_SUCCESS;
  NTSTATUS CompletedStatus = STATUS_SUCCESS;
  UCHAR Major;
  bool Returned = false;
  // Set last by the completion walk, which touches the frame no more once it is set, unless the
  // routine had already returned.
  bool Completed = false;
  bool MarkedPending = false;
  bool OnHeap = false;
};
// The slot of the current location's open frames. Every IRP carries one slot per location after
// its locations (IoSizeOfIrp counts them), so finding a location's frames is an index, not a
// lookup: the current location is number CurrentLocation, counted from 1.
inline DispatchFrame** FrameSlotOf(PIRP irp, CHAR location) {
  auto* locations = reinterpret_cast<PIO_STACK_LOCATION>(irp + 1);
  return reinterpret_cast<DispatchFrame**>(locations + irp->StackCount) + (location - 1);
}
inline DispatchFrame** CurrentFrameSlot(PIRP irp) { return FrameSlotOf(irp, irp->CurrentLocation); }

// Who may change a location's chain of open frames without a lock:
// - only the thread that holds a request sends it, so a frame is linked in by the thread that
//   opens it, and the walk that completes a location runs on one thread;
// - another thread changes a chain only to move its own frame to the heap when its routine
//   returns with the request still in progress, and the walk judges a frame whose routine has
//   returned; both of these take dispatchFrameLock.
// So linking a frame into an empty chain or onto one of the thread's own frames, and a walk that
// finds only frames its own thread has open (a request completed within its dispatch call, the
// common case), take no lock; anything else does. The links are read and written atomically,
// since a frame moved to the heap rewrites the link before it.
extern TableLock dispatchFrameLock;
// The frames the calling thread has open, innermost first (through OuterOnThread).
extern constinit thread_local DispatchFrame* framesOpenOnThread STANDIN_THREAD_STATE;

inline DispatchFrame* LoadFrameLink(DispatchFrame* const* link) { return __atomic_load_n(link, __ATOMIC_ACQUIRE); }
inline void StoreFrameLink(DispatchFrame** link, DispatchFrame* frame) {
  __atomic_store_n(link, frame, __ATOMIC_RELEASE);
}
// True when the calling thread has `frame` open. Compares addresses only: another thread's frame
// is never read, as it may end at any moment.
inline bool OpenOnThisThread(const DispatchFrame* frame) {
  for (const DispatchFrame* open = framesOpenOnThread; open; open = open->OuterOnThread) {
    if (open == frame) return true;
  }
  return false;
}

// True when what a routine returns agrees with what happened to its completed request.
inline bool ReturnAgrees(const DispatchFrame& frame, NTSTATUS returned) {
  if (returned == STATUS_PENDING) return frame.MarkedPending;
  return !frame.MarkedPending && returned == frame.CompletedStatus;
}
inline bool FrameAgrees(const DispatchFrame& frame) { return ReturnAgrees(frame, frame.ReturnedStatus); }
// The unusual cases below are kept out of line (also from link-time inlining), so that the
// routines that check every request keep no values in saved registers for them.
// Links a frame in under the lock: the chain starts with another thread's frame.
[[gnu::noinline]] void LinkFrameLocked(DispatchFrame& frame);
// The rest of EndDispatch, under the lock: a request still in progress, or a violation.
[[gnu::noinline]] void EndDispatchSlowly(DispatchFrame& frame, NTSTATUS returned);
// The completion walk over a chain that holds frames of other threads, or of returned routines.
[[gnu::noinline]] void CompleteFramesLocked(DispatchFrame** slot, NTSTATUS status, UCHAR control);

// Begin and end of every call are inline: in the common case they link the frame in, and find
// at the end that the request completed as the routine reported.
// Opens the frame on the calling thread; it is linked into its location's chain next.
inline void OpenFrame(DispatchFrame& frame, DispatchFrame** slot, PDRIVER_OBJECT driver, UCHAR major) {
  frame.Slot = slot;
  frame.Driver = driver;
  frame.Major = major;
  frame.OuterOnThread = framesOpenOnThread;
  framesOpenOnThread = &frame;
}
// Links an open frame in without the lock when the chain allows it (see above); false otherwise,
// and then LinkFrameLocked links it.
inline bool LinkFrameQuickly(DispatchFrame& frame) {
  DispatchFrame* first = LoadFrameLink(frame.Slot);
  if (first == nullptr || OpenOnThisThread(first)) [[likely]] {
    frame.Next = first;
    StoreFrameLink(frame.Slot, &frame);
    return true;
  }
  return false;
}
inline void EndDispatch(DispatchFrame& frame, NTSTATUS returned) {
  framesOpenOnThread = frame.OuterOnThread;
  // A completed frame is out of its chain already (the request may be gone), and its walk is done
  // with it: nothing reads it again when the return agrees, and the slow path records the return.
  if (__atomic_load_n(&frame.Completed, __ATOMIC_ACQUIRE) && ReturnAgrees(frame, returned)) [[likely]] return;
  EndDispatchSlowly(frame, returned);
}
// The completion walk has passed the location of `slot` with this status and these control bits.
// Gives a frame of this thread's the outcome; Completed is stored last (see DispatchFrame).
inline void MarkCompleted(DispatchFrame* frame, NTSTATUS status, UCHAR control) {
  frame->CompletedStatus = status;
  frame->MarkedPending = (control & SL_PENDING_RETURNED) != 0;
  __atomic_store_n(&frame->Completed, true, __ATOMIC_RELEASE);
}
inline void LocationCompleted(DispatchFrame** slot, NTSTATUS status, UCHAR control) {
  DispatchFrame* const first = LoadFrameLink(slot);
  if (first == nullptr) return;
  // Usually the location's one frame, of the routine this thread is in.
  if (LoadFrameLink(&first->Next) == nullptr && OpenOnThisThread(first)) [[likely]] {
    StoreFrameLink(slot, nullptr);
    MarkCompleted(first, status, control);
    return;
  }
  for (const DispatchFrame* frame = first; frame; frame = LoadFrameLink(&frame->Next)) {
    if (!OpenOnThisThread(frame)) [[unlikely]] {
      CompleteFramesLocked(slot, status, control);
      return;
    }
  }
  // Only this thread's open frames, whose routines have not returned: each is judged when it does.
  StoreFrameLink(slot, nullptr);
  for (DispatchFrame* frame = first; frame;) {
    DispatchFrame* const next = LoadFrameLink(&frame->Next);
    StoreFrameLink(&frame->Next, nullptr);
    MarkCompleted(frame, status, control);
    frame = next;
  }
}
// True when the block lies in paged pool (the only pageable kernel memory of the stand-in).
bool IsPagedPoolAddress(const void* address);

// Pool blocks as lookaside lists use them (pool.cpp). NewPoolBlock allocates and registers a block
// without the IRQL check and fault count of ExAllocatePoolWithTag (the caller made them); null when
// the host has no memory.
void* NewPoolBlock(POOL_TYPE poolType, SIZE_T numberOfBytes, ULONG tag);
// Marks a block as resting in a lookaside list (owned by the list, not outstanding). Bug check,
// naming `routine`, when the block is not a live non-paged block of that tag and size, or already
// rests in a list.
void PutPoolBlockToRest(void* block, ULONG tag, SIZE_T size, const char* routine);
// Marks a block that rested in a list as outstanding again. The list checked the block when it
// took it in, so this is a flag in the block's hidden header, with no table lookup.
void WakePoolBlock(void* block);
// Fills a block as new (0xCD) or freed (0xDD) in the builds that fill pool blocks; nothing at
// all, not even a call, in the others.
void FillPoolBlockNow(void* block, SIZE_T size, bool freed);
inline void FillPoolBlock(void* block, SIZE_T size, bool freed) {
  if constexpr (FILL_MEMORY) FillPoolBlockNow(block, size, freed);
}
// Frees a block a lookaside list held, with no further checks.
void DisposePoolBlock(void* block);

// One line per kind of outstanding object, appended to the leak report.
void ReportPool(std::vector<std::string>& lines);
void ReportIrps(std::vector<std::string>& lines);
void ReportMdls(std::vector<std::string>& lines);
void ReportObjects(std::vector<std::string>& lines);
void ReportUserSpace(std::vector<std::string>& lines);
void ReportRegistryHandles(std::vector<std::string>& lines);
void ReportLookasideLists(std::vector<std::string>& lines);

// Each module's part of ResetWorld.
void ResetCurrentIrql();
void ResetFaults();
void ResetNames();
void ResetRegistry();
void ResetClock();
void ResetSettings();
void ResetPowerCounter();
void ResetOpenCounts();

// Each module's part of AbandonOutstanding.
void AbandonPool();
void AbandonIrps();
void AbandonMdls();
void AbandonObjects();
void AbandonUserSpace();
void AbandonRegistryHandles();
void AbandonLookasideLists();

// Upper-cases ASCII letters, as the platform's case-insensitive names compare.
std::u16string FoldName(std::u16string_view name);
std::u16string FromUnicodeString(PCUNICODE_STRING text);

// The named-object namespace. Callers that keep the returned device hold the objects lock.
NTSTATUS RegisterDeviceName(std::u16string_view name, PDEVICE_OBJECT device);
NTSTATUS RegisterDriverName(std::u16string_view name, PDRIVER_OBJECT driver);
NTSTATUS RegisterLink(std::u16string_view link, std::u16string_view target);
NTSTATUS RemoveLink(std::u16string_view link);
// Removes a device's or driver's name if it still names that object.
void RemoveObjectName(std::u16string_view name, const void* object);
// The device a name stands for, following symbolic links; null if missing or dangling.
PDEVICE_OBJECT ResolveDeviceName(std::u16string_view name);

// Resolves a range of the simulated user space to host memory when every page of it is mapped and
// accessible; null otherwise.
void* ResolveUserRange(ULONG_PTR userAddress, ULONG length);

// "N thing" or "N things".
std::string Count(std::size_t n, const char* singular, const char* plural);

}  // namespace standin::internal
