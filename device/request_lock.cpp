// Remove-lock handling shared by the dispatch routines.
#include "device/request_lock.h"

namespace {

// IRQL <= DISPATCH_LEVEL. Completion of a request forwarded by ForwardHoldingLock: the request's
// hold is dropped here, after the lower driver is done with it, and completion continues upward.
// The record is not touched after the release, since removal may delete it at once.
NTSTATUS ReleaseLockCompletion(PDEVICE_OBJECT deviceObject, PIRP irp, PVOID context) {
  (void)context;
  if (irp->PendingReturned) {
    IoMarkIrpPending(irp);
  }
  IoReleaseRemoveLock(&GetFilterExtension(deviceObject)->RemoveLock, irp);
  return STATUS_SUCCESS;
}

}  // namespace

NTSTATUS CompleteRequest(PIRP irp, NTSTATUS status) {
  irp->IoStatus.Status = status;
  irp->IoStatus.Information = 0;
  IoCompleteRequest(irp, IO_NO_INCREMENT);
  return status;
}

NTSTATUS PassDownReleasingLock(FilterExtension* extension, PIRP irp) {
  IoSkipCurrentIrpStackLocation(irp);
  NTSTATUS status = IoCallDriver(extension->LowerDevice, irp);
  IoReleaseRemoveLock(&extension->RemoveLock, irp);
  return status;
}

NTSTATUS ForwardHoldingLock(FilterExtension* extension, PIRP irp) {
  IoCopyCurrentIrpStackLocationToNext(irp);
  IoSetCompletionRoutine(irp, ReleaseLockCompletion, nullptr, TRUE, TRUE, TRUE);
  return IoCallDriver(extension->LowerDevice, irp);
}
