// Cancelling requests: the cancel routine a driver sets on a request it keeps queued, and the cancel
// spin lock it is called under.
#include <atomic>
#include <mutex>
#include <thread>

#include "platform/src/internal.h"

namespace {

std::mutex cancelLock;
// The owner is tracked beside the mutex so that a second acquire by the same thread, which would
// deadlock on std::mutex, stops with a bug check instead, and a release by another thread is
// caught.
std::atomic<std::thread::id> cancelLockOwner{};

}  // namespace

PDRIVER_CANCEL IoSetCancelRoutine(PIRP irp, PDRIVER_CANCEL cancelRoutine) {
  // An atomic exchange means that when IoCancelIrp and a driver both clear the routine at once,
  // only one of them gets it back non-null and so calls it or owns it.
  return std::atomic_ref<PDRIVER_CANCEL>(irp->CancelRoutine).exchange(cancelRoutine);
}

void IoAcquireCancelSpinLock(PKIRQL irql, CallSite where) {
  standin::internal::RequireIrql(DISPATCH_LEVEL, "IoAcquireCancelSpinLock", where);
  if (cancelLockOwner.load() == std::this_thread::get_id()) {
    standin::BugCheck(SPIN_LOCK_ALREADY_OWNED, "IoAcquireCancelSpinLock by " + standin::internal::CallerText(where) +
                                                   ": the cancel spin lock is already held by this thread");
  }
  cancelLock.lock();
  cancelLockOwner = std::this_thread::get_id();
  KeRaiseIrql(DISPATCH_LEVEL, irql);
}

void IoReleaseCancelSpinLock(KIRQL irql, CallSite where) {
  if (cancelLockOwner.load() != std::this_thread::get_id()) {
    standin::BugCheck(SPIN_LOCK_NOT_OWNED, "IoReleaseCancelSpinLock by " + standin::internal::CallerText(where) +
                                               ": the cancel spin lock is not held by this thread");
  }
  // The owner is cleared before unlocking, so a thread that takes the lock next never sees this
  // thread still recorded as owner.
  cancelLockOwner = std::thread::id{};
  cancelLock.unlock();
  KeLowerIrql(irql);
}

BOOLEAN IoCancelIrp(PIRP irp, CallSite where) {
  standin::internal::RequireIrql(DISPATCH_LEVEL, "IoCancelIrp", where);
  KIRQL irql;
  IoAcquireCancelSpinLock(&irql, where);
  std::atomic_ref<BOOLEAN>(irp->Cancel).store(TRUE);
  const PDRIVER_CANCEL routine = IoSetCancelRoutine(irp, nullptr);
  if (!routine) {
    IoReleaseCancelSpinLock(irql, where);
    return FALSE;
  }
  // The cancel routine is entered with the lock still held and must release it with this IRQL, as
  // the check after the call enforces.
  irp->CancelIrql = irql;
  routine(IoGetCurrentIrpStackLocation(irp)->DeviceObject, irp);
  if (cancelLockOwner.load() == std::this_thread::get_id()) {
    standin::BugCheck(SPIN_LOCK_ALREADY_OWNED,
                      "a cancel routine returned still holding the cancel spin lock (it must call "
                      "IoReleaseCancelSpinLock(irp->CancelIrql))");
  }
  return TRUE;
}
