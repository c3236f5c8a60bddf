// SCSI pass-through requests that applications send down the disk stack: described as a
// RequestView and classified exactly like the class driver's SRBs, so that raw reads and writes of
// an open medium are deciphered and enciphered and a locked medium keeps looking empty.
#pragma once

#include "device/filter_extension.h"
#include "platform/wdm.h"

// IRQL <= DISPATCH_LEVEL. IOCTL_SCSI_PASS_THROUGH (direct false: header, sense and data inside the
// system buffer) or IOCTL_SCSI_PASS_THROUGH_DIRECT (direct true: the data in the caller's buffer,
// locked and mapped for the duration of the request). irp holds a hold of the remove lock, which
// goes with the request: given back when the SCSI path completes it, when it is passed down
// (declined by the classification, or its data buffer cannot be locked), or when a header whose
// lengths or offsets do not fit the system buffer, or a direct request from user mode whose data
// range does not lie wholly in user space, is refused with STATUS_INVALID_PARAMETER before
// anything reaches the device. The direct buffer is probed in the request's requestor mode.
// Returns the request's status.
NTSTATUS DispatchPassThrough(FilterExtension* extension, PIRP irp, bool direct);
