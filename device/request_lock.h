// How a request holds the filter device while it is inside the filter. Every dispatch routine
// takes the device's remove lock before it touches the device; a request passed down without a
// completion routine gives the lock back as soon as the lower driver has it, a request with a
// completion routine gives it back in that routine. Removal waits until every hold is gone, so
// the device object and its record are never deleted under a request.
#pragma once

#include "device/filter_extension.h"

// IRQL <= DISPATCH_LEVEL. Completes irp with status (no information, no priority boost) and
// returns status.
NTSTATUS CompleteRequest(PIRP irp, NTSTATUS status);

// IRQL <= DISPATCH_LEVEL. Takes a hold of the remove lock of extension for irp. Returns
// STATUS_SUCCESS with the hold taken, or, once removal has begun, completes irp with
// STATUS_DELETE_PENDING and returns that status: the caller must not touch irp again.
inline NTSTATUS AcquireRequestLock(FilterExtension* extension, PIRP irp) {
  const NTSTATUS status = IoAcquireRemoveLock(&extension->RemoveLock, irp);
  return NT_SUCCESS(status) ? STATUS_SUCCESS : CompleteRequest(irp, status);
}

// IRQL <= DISPATCH_LEVEL; irp holds the lock. Gives irp's current stack location to the lower
// device unchanged, calls it, drops irp's hold and returns the lower driver's status.
NTSTATUS PassDownReleasingLock(FilterExtension* extension, PIRP irp);

// IRQL <= DISPATCH_LEVEL; irp holds the lock. Sends irp to the lower device with the same
// parameters and keeps the hold until the request completes, so that removal waits for it.
// Returns the lower driver's status.
NTSTATUS ForwardHoldingLock(FilterExtension* extension, PIRP irp);
