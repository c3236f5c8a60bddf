// The filter's routine for SCSI request blocks (IRP_MJ_SCSI, the same code as
// IRP_MJ_INTERNAL_DEVICE_CONTROL).
#pragma once

#include "platform/wdm.h"

// IRQL <= DISPATCH_LEVEL. deviceObject is the filter device, irp carries an SRB from the class
// driver. For now every request goes to the lower device unchanged, holding the device's remove
// lock until it completes; returns the lower driver's status, or STATUS_DELETE_PENDING (irp
// completed) once removal has begun.
NTSTATUS DispatchScsi(PDEVICE_OBJECT deviceObject, PIRP irp);
