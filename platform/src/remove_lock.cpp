// Remove locks: a count of holds that keeps a device alive while requests are inside its driver.
//
// The count starts at 1, the owner's own hold. IoReleaseRemoveLockAndWait drops both the caller's
// hold (taken in the removal dispatch) and the owner's, then waits until every other hold is gone.
#include <atomic>
#include <string>

#include "platform/src/internal.h"

namespace {

LONG AddHolds(PIO_REMOVE_LOCK lock, LONG delta) {
  return std::atomic_ref<LONG>(lock->IoCount).fetch_add(delta) + delta;
}

// Drops holds and wakes the remover once none is left.
void DropHolds(PIO_REMOVE_LOCK lock, LONG holds) {
  const LONG remaining = AddHolds(lock, -holds);
  if (remaining < 0) [[unlikely]] {
    standin::internal::Stop(DRIVER_VERIFIER_IOMANAGER_VIOLATION, "remove lock released more often than acquired");
  }
  if (remaining == 0) KeSetEvent(&lock->RemoveEvent, IO_NO_INCREMENT, FALSE);
}

bool IsRemoved(PIO_REMOVE_LOCK lock) { return std::atomic_ref<BOOLEAN>(lock->Removed).load() != 0; }

}  // namespace

void IoInitializeRemoveLock(PIO_REMOVE_LOCK lock, ULONG, ULONG, ULONG, CallSite where) {
  standin::internal::RequireIrql(PASSIVE_LEVEL, "IoInitializeRemoveLock", where);
  lock->Removed = FALSE;
  lock->IoCount = 1;
  KeInitializeEvent(&lock->RemoveEvent, NotificationEvent, FALSE);
}

NTSTATUS IoAcquireRemoveLock(PIO_REMOVE_LOCK lock, PVOID, CallSite where) {
  standin::internal::RequireIrql(DISPATCH_LEVEL, "IoAcquireRemoveLock", where);
  AddHolds(lock, 1);
  if (IsRemoved(lock)) {
    DropHolds(lock, 1);
    return STATUS_DELETE_PENDING;
  }
  return STATUS_SUCCESS;
}

void IoReleaseRemoveLock(PIO_REMOVE_LOCK lock, PVOID, CallSite where) {
  standin::internal::RequireIrql(DISPATCH_LEVEL, "IoReleaseRemoveLock", where);
  DropHolds(lock, 1);
}

void IoReleaseRemoveLockAndWait(PIO_REMOVE_LOCK lock, PVOID, CallSite where) {
  standin::internal::RequireIrql(PASSIVE_LEVEL, "IoReleaseRemoveLockAndWait", where);
  if (IsRemoved(lock)) standin::BugCheck(DRIVER_VERIFIER_IOMANAGER_VIOLATION, "IoReleaseRemoveLockAndWait called twice");
  std::atomic_ref<BOOLEAN>(lock->Removed).store(TRUE);
  DropHolds(lock, 2);
  KeWaitForSingleObject(&lock->RemoveEvent, Executive, KernelMode, FALSE, nullptr);
}
