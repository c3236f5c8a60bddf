// Request packets: allocation, the stack of locations, sending and the completion walk.
//
// An IRP from IoAllocateIrp carries a hidden tracking header before the packet in the same
// allocation, so a driver that zeroes and re-initialises the packet does not destroy it.
#include <atomic>
#include <mutex>
#include <utility>

#include "platform/src/block_cache.h"
#include "platform/src/internal.h"
#include "platform/src/live_table.h"
#include "platform/src/table_lock.h"
#include "platform/po.h"

namespace {

constexpr ULONG IRP_MAGIC = 0x20505249;  // "IRP "
constexpr SHORT IO_TYPE_IRP = 6;
constexpr UCHAR FREED_IRP_FILL = 0xDD;

struct alignas(16) IrpTracking {
  ULONG Magic;
  CHAR StackSize;
  USHORT PacketSize;
};

struct IrpRecord {
  bool Abandoned;
};

standin::internal::TableLock irpLock;
standin::internal::LiveTable<IrpRecord> liveIrps;
std::atomic<unsigned> powerIrpsStarted{0};

using standin::internal::Stop;

IrpTracking* TrackingOf(PIRP irp) { return reinterpret_cast<IrpTracking*>(irp) - 1; }

// Zeroes Bytes (a multiple of 8) with straight-line 16-byte stores: for a size like an IRP's,
// the compiler's own memset is a rep stos or a call, both slower than the few stores.
using ZeroChunk [[gnu::vector_size(16), gnu::aligned(8), gnu::may_alias]] = long long;
using ZeroWord [[gnu::aligned(8), gnu::may_alias]] = unsigned long long;
constexpr std::size_t ZERO_CHUNK = 16;

template <std::size_t Bytes>
void ZeroInline(void* at) {
  static_assert(Bytes % 8 == 0);
  auto* bytes = static_cast<unsigned char*>(at);
  [bytes]<std::size_t... Index>(std::index_sequence<Index...>) {
    ((*reinterpret_cast<ZeroChunk*>(bytes + Index * ZERO_CHUNK) = ZeroChunk{}), ...);
  }(std::make_index_sequence<Bytes / ZERO_CHUNK>{});
  if constexpr (Bytes % ZERO_CHUNK != 0) *reinterpret_cast<ZeroWord*>(bytes + Bytes - sizeof(ZeroWord)) = 0;
}

// Zeroes a packet: the IRP, its locations and their frame slots, then whatever the caller's
// packet has beyond them. Every request initialises a packet of a few hundred bytes.
void ZeroPacket(PIRP irp, USHORT packetSize, CHAR stackSize) {
  ZeroInline<sizeof(IRP)>(irp);
  auto* locations = reinterpret_cast<PIO_STACK_LOCATION>(irp + 1);
  auto** slots = reinterpret_cast<standin::internal::DispatchFrame**>(locations + stackSize);
  for (int index = 0; index < stackSize; ++index) {
    ZeroInline<sizeof(IO_STACK_LOCATION)>(&locations[index]);
    slots[index] = nullptr;
  }
  const USHORT used = IoSizeOfIrp(stackSize);
  if (packetSize > used) std::memset(reinterpret_cast<PUCHAR>(irp) + used, 0, packetSize - used);
}

// The request path's bug checks that name their caller, out of line like Stop.
[[noreturn, gnu::cold, gnu::noinline]] void MarkedPastTheTop(CallSite where) {
  standin::BugCheck(DRIVER_VERIFIER_IOMANAGER_VIOLATION,
                    "IoMarkIrpPending past the top of the stack by " + standin::internal::CallerText(where) +
                        ": the request has no location of the caller's (an IRP the driver sent itself)");
}

[[noreturn, gnu::cold, gnu::noinline]] void CompletedWithCancelRoutine(CallSite where) {
  standin::BugCheck(DRIVER_VERIFIER_IOMANAGER_VIOLATION,
                    "IRP completed with its cancel routine still set by " + standin::internal::CallerText(where) +
                        " (clear it with IoSetCancelRoutine(irp, nullptr) before completing)");
}

bool RoutineWanted(const IRP* irp, UCHAR control) {
  const NTSTATUS status = irp->IoStatus.Status;
  return (NT_SUCCESS(status) && (control & SL_INVOKE_ON_SUCCESS)) ||
         (!NT_SUCCESS(status) && (control & SL_INVOKE_ON_ERROR)) || (irp->Cancel && (control & SL_INVOKE_ON_CANCEL));
}

void ClearCompletionFields(PIO_STACK_LOCATION location) {
  location->CompletionRoutine = nullptr;
  location->Context = nullptr;
  location->Control = 0;
}

// The walk has passed the top: hand the result to whoever waits for it.
void FinishCompletion(PIRP irp) {
  if (irp->UserIosb) *irp->UserIosb = irp->IoStatus;
  PKEVENT userEvent = irp->UserEvent;
  if (userEvent) KeSetEvent(userEvent, IO_NO_INCREMENT, FALSE);
}

}  // namespace

USHORT IoSizeOfIrp(CHAR stackSize) {
  static_assert(sizeof(IRP) % alignof(standin::internal::DispatchFrame*) == 0 &&
                    sizeof(IO_STACK_LOCATION) % alignof(standin::internal::DispatchFrame*) == 0,
                "the open-frame slots follow the locations without padding");
  return static_cast<USHORT>(sizeof(IRP) + static_cast<SIZE_T>(stackSize) * (sizeof(IO_STACK_LOCATION) +
                                                                             sizeof(standin::internal::DispatchFrame*)));
}

namespace {

// Sets up a packet whose sizes the caller checked: zeroed, no driver holding it.
void InitializePacket(PIRP irp, USHORT packetSize, CHAR stackSize) {
  ZeroPacket(irp, packetSize, stackSize);
  irp->Type = IO_TYPE_IRP;
  irp->Size = packetSize;
  irp->StackCount = stackSize;
  irp->CurrentLocation = static_cast<CHAR>(stackSize + 1);
  irp->Tail.Overlay.CurrentStackLocation = reinterpret_cast<PIO_STACK_LOCATION>(irp + 1) + stackSize;
}

}  // namespace

void IoInitializeIrp(PIRP irp, USHORT packetSize, CHAR stackSize) {
  if (stackSize < 1 || packetSize < IoSizeOfIrp(stackSize)) {
    Stop(NO_MORE_IRP_STACK_LOCATIONS, "IoInitializeIrp with a packet smaller than IoSizeOfIrp of its stack size");
  }
  InitializePacket(irp, packetSize, stackSize);
}

namespace {

// Makes a block an initialised IRP of stackSize locations, registered as allocated.
[[gnu::always_inline]] inline PIRP MakeIrp(void* block, CHAR stackSize) {
  const USHORT packetSize = IoSizeOfIrp(stackSize);
  auto* tracking = static_cast<IrpTracking*>(block);
  *tracking = IrpTracking{IRP_MAGIC, stackSize, packetSize};
  auto* irp = reinterpret_cast<PIRP>(tracking + 1);
  InitializePacket(irp, packetSize, stackSize);
  std::lock_guard lock(irpLock);
  liveIrps.Insert(irp, IrpRecord{false});
  return irp;
}

// IoAllocateIrp's unusual cases, out of line so that its usual one calls nothing: the attempt not
// counted yet (the thread's first, or a fault armed), or no kept block of the size.
[[gnu::noinline]] PIRP AllocateIrpSlowly(CHAR stackSize, bool counted) {
  if (!counted && standin::internal::AllocationShouldFail(standin::Allocation::Irp)) return nullptr;
  void* block = standin::internal::AllocateHostBlock(sizeof(IrpTracking) + IoSizeOfIrp(stackSize));
  if (!block) return nullptr;
  return MakeIrp(block, stackSize);
}

}  // namespace

PIRP IoAllocateIrp(CHAR stackSize, BOOLEAN, CallSite where) {
  standin::internal::RequireIrql(DISPATCH_LEVEL, "IoAllocateIrp", where);
  if (stackSize < 1) Stop(NO_MORE_IRP_STACK_LOCATIONS, "IRP allocated without stack locations");
  if (!standin::internal::CountedQuickly(standin::Allocation::Irp)) [[unlikely]] {
    return AllocateIrpSlowly(stackSize, false);
  }
  void* block = standin::internal::TakeKeptHostBlock(sizeof(IrpTracking) + IoSizeOfIrp(stackSize));
  if (!block) [[unlikely]] return AllocateIrpSlowly(stackSize, true);
  return MakeIrp(block, stackSize);
}

void IoFreeIrp(PIRP irp, CallSite where) {
  standin::internal::RequireIrql(DISPATCH_LEVEL, "IoFreeIrp", where);
  IrpTracking* tracking = TrackingOf(irp);
  {
    std::lock_guard lock(irpLock);
    IrpRecord* record = liveIrps.Find(irp);
    if (!record) {
      Stop(DRIVER_VERIFIER_IOMANAGER_VIOLATION,
           "IRP freed that is not allocated (freed twice, or not from IoAllocateIrp)");
    }
    if (irp->CurrentLocation <= irp->StackCount) {
      Stop(DRIVER_VERIFIER_IOMANAGER_VIOLATION, "IRP freed while a driver still holds it");
    }
    liveIrps.EraseFound(record);
  }
  const std::size_t bytes = sizeof(IrpTracking) + tracking->PacketSize;
  if (standin::internal::FILL_MEMORY) std::memset(tracking, FREED_IRP_FILL, bytes);
  standin::internal::FreeHostBlock(tracking, bytes);
}

void IoSkipCurrentIrpStackLocation(PIRP irp) {
  ++irp->CurrentLocation;
  ++irp->Tail.Overlay.CurrentStackLocation;
}

void IoSetNextIrpStackLocation(PIRP irp) {
  --irp->CurrentLocation;
  --irp->Tail.Overlay.CurrentStackLocation;
}

// Field by field, each with the width drivers write it with: one wide load over a location just
// written with narrower stores (the major function byte, the control byte IoMarkIrpPending sets)
// cannot take its bytes from the pending stores and waits until they reach the cache. The source
// is read through a volatile view so that the compiler does not merge the loads back into wide
// ones. The parameters go as the pointer-wide words most of them are (an SRB, the arguments).
void IoCopyCurrentIrpStackLocationToNext(PIRP irp) {
  static_assert(sizeof(IO_STACK_LOCATION{}.Parameters) == sizeof(IO_STACK_LOCATION{}.Parameters.Others),
                "every parameter block fits the four words the copy moves");
  const volatile IO_STACK_LOCATION* current = IoGetCurrentIrpStackLocation(irp);
  PIO_STACK_LOCATION next = IoGetNextIrpStackLocation(irp);
  next->MajorFunction = current->MajorFunction;
  next->MinorFunction = current->MinorFunction;
  next->Flags = current->Flags;
  next->Control = 0;
  next->Parameters.Others.Argument1 = current->Parameters.Others.Argument1;
  next->Parameters.Others.Argument2 = current->Parameters.Others.Argument2;
  next->Parameters.Others.Argument3 = current->Parameters.Others.Argument3;
  next->Parameters.Others.Argument4 = current->Parameters.Others.Argument4;
  next->DeviceObject = current->DeviceObject;
  next->FileObject = current->FileObject;
}

void IoSetCompletionRoutine(PIRP irp, PIO_COMPLETION_ROUTINE routine, PVOID context, BOOLEAN invokeOnSuccess,
                            BOOLEAN invokeOnError, BOOLEAN invokeOnCancel) {
  PIO_STACK_LOCATION next = IoGetNextIrpStackLocation(irp);
  next->CompletionRoutine = routine;
  next->Context = context;
  // One store of the whole byte: the completion walk reads it back soon after.
  UCHAR control = 0;
  if (invokeOnSuccess) control |= SL_INVOKE_ON_SUCCESS;
  if (invokeOnError) control |= SL_INVOKE_ON_ERROR;
  if (invokeOnCancel) control |= SL_INVOKE_ON_CANCEL;
  next->Control = control;
}

void IoMarkIrpPending(PIRP irp, CallSite where) {
  if (irp->CurrentLocation > irp->StackCount) [[unlikely]] MarkedPastTheTop(where);
  IoGetCurrentIrpStackLocation(irp)->Control |= SL_PENDING_RETURNED;
}

namespace {

// Calls the device's routine for the major function inside the open, linked frame, and judges
// what it returns.
[[gnu::always_inline]] inline NTSTATUS CallInFrame(standin::internal::DispatchFrame& frame,
                                                   PDRIVER_DISPATCH routine, PDEVICE_OBJECT deviceObject, PIRP irp) {
  NTSTATUS status = STATUS_INVALID_DEVICE_REQUEST;
  if (routine) [[likely]] {
    status = routine(deviceObject, irp);
  } else {
    irp->IoStatus.Status = STATUS_INVALID_DEVICE_REQUEST;
    irp->IoStatus.Information = 0;
    IofCompleteRequest(irp, IO_NO_INCREMENT);
  }
  standin::internal::EndDispatch(frame, status);
  return status;
}

// IofCallDriver when the location's chain starts with another thread's frame: the frame is linked
// under the lock. Out of line, so that the usual call keeps nothing in saved registers for it.
[[gnu::noinline]] NTSTATUS CallLinkingLocked(PDEVICE_OBJECT deviceObject, PIRP irp,
                                             standin::internal::DispatchFrame** slot, UCHAR major) {
  PDRIVER_OBJECT driver = deviceObject->DriverObject;
  standin::internal::DispatchFrame frame;
  standin::internal::OpenFrame(frame, slot, driver, major);
  standin::internal::LinkFrameLocked(frame);
  return CallInFrame(frame, driver->MajorFunction[major], deviceObject, irp);
}

}  // namespace

NTSTATUS IofCallDriver(PDEVICE_OBJECT deviceObject, PIRP irp, CallSite where) {
  standin::internal::RequireIrql(DISPATCH_LEVEL, "IoCallDriver", where);
  const CHAR current = static_cast<CHAR>(irp->CurrentLocation - 1);
  irp->CurrentLocation = current;
  if (current <= 0) Stop(NO_MORE_IRP_STACK_LOCATIONS, "IoCallDriver with no stack location left for the device");
  PIO_STACK_LOCATION location = irp->Tail.Overlay.CurrentStackLocation - 1;
  irp->Tail.Overlay.CurrentStackLocation = location;
  const UCHAR major = location->MajorFunction;
  location->DeviceObject = deviceObject;
  standin::internal::DispatchFrame** const slot = standin::internal::FrameSlotOf(irp, current);
  PDRIVER_OBJECT driver = deviceObject->DriverObject;
  PDRIVER_DISPATCH routine = driver->MajorFunction[major];
  standin::internal::DispatchFrame frame;
  standin::internal::OpenFrame(frame, slot, driver, major);
  if (!standin::internal::LinkFrameQuickly(frame)) [[unlikely]] {
    standin::internal::framesOpenOnThread = frame.OuterOnThread;
    return CallLinkingLocked(deviceObject, irp, slot, major);
  }
  return CallInFrame(frame, routine, deviceObject, irp);
}

void IofCompleteRequest(PIRP irp, KPRIORITY, CallSite where) {
  standin::internal::RequireIrql(DISPATCH_LEVEL, "IoCompleteRequest", where);
  if (irp->CurrentLocation > irp->StackCount) {
    Stop(MULTIPLE_IRP_COMPLETE_REQUESTS, "IRP completed twice or completed while no driver holds it");
  }
  if (irp->IoStatus.Status == STATUS_PENDING) {
    Stop(MULTIPLE_IRP_COMPLETE_REQUESTS, "IRP completed with STATUS_PENDING as its status");
  }
  if (std::atomic_ref<PDRIVER_CANCEL>(irp->CancelRoutine).load()) [[unlikely]] CompletedWithCancelRoutine(where);
  // A driver holds the IRP (checked above), so the walk passes at least its location.
  do {
    // The location's dispatch frames first: only the IRP is kept across the call their unusual
    // case makes, and what follows reads the rest from it again.
    standin::internal::LocationCompleted(standin::internal::CurrentFrameSlot(irp), irp->IoStatus.Status,
                                         IoGetCurrentIrpStackLocation(irp)->Control);
    PIO_STACK_LOCATION finished = IoGetCurrentIrpStackLocation(irp);
    ++irp->CurrentLocation;
    ++irp->Tail.Overlay.CurrentStackLocation;
    const UCHAR control = finished->Control;
    irp->PendingReturned = (control & SL_PENDING_RETURNED) ? TRUE : FALSE;
    const PIO_COMPLETION_ROUTINE routine = finished->CompletionRoutine;
    PVOID context = finished->Context;
    ClearCompletionFields(finished);
    const bool pastTop = irp->CurrentLocation > irp->StackCount;
    if (routine && RoutineWanted(irp, control)) {
      PDEVICE_OBJECT owner = pastTop ? nullptr : IoGetCurrentIrpStackLocation(irp)->DeviceObject;
      if (routine(owner, irp, context) == STATUS_MORE_PROCESSING_REQUIRED) return;
    } else if (irp->PendingReturned && !pastTop) {
      IoMarkIrpPending(irp);
    }
  } while (irp->CurrentLocation <= irp->StackCount);
  FinishCompletion(irp);
}

void PoStartNextPowerIrp(PIRP, CallSite where) {
  standin::internal::RequireIrql(DISPATCH_LEVEL, "PoStartNextPowerIrp", where);
  ++powerIrpsStarted;
}

NTSTATUS PoCallDriver(PDEVICE_OBJECT deviceObject, PIRP irp, CallSite where) {
  return IofCallDriver(deviceObject, irp, where);
}

namespace standin {

std::size_t OutstandingIrps() {
  std::lock_guard lock(irpLock);
  std::size_t count = 0;
  liveIrps.ForEach([&count](const void*, const IrpRecord& record) { count += record.Abandoned ? 0U : 1U; });
  return count;
}

unsigned PowerIrpsStarted() { return powerIrpsStarted.load(); }

}  // namespace standin

namespace standin::internal {

void ReportIrps(std::vector<std::string>& lines) {
  const std::size_t count = OutstandingIrps();
  if (count) lines.push_back(Count(count, "IRP", "IRPs"));
}

void AbandonIrps() {
  std::lock_guard lock(irpLock);
  liveIrps.ForEach([](const void*, IrpRecord& record) { record.Abandoned = true; });
}

void ResetPowerCounter() { powerIrpsStarted = 0; }

}  // namespace standin::internal
