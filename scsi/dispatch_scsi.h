// The filter's routine for SCSI request blocks (IRP_MJ_SCSI, the same code as
// IRP_MJ_INTERNAL_DEVICE_CONTROL).
#pragma once

#include "platform/wdm.h"

// IRQL <= DISPATCH_LEVEL. deviceObject is the filter device, irp carries an SRB from the class
// driver. EXECUTE_SCSI requests are described as a RequestView and classified (answered by the
// locked view, or forwarded with completion post-processing); every other request goes to the
// lower device unchanged. The request holds the device's remove lock while it is inside the
// filter. Returns the request's status, or STATUS_DELETE_PENDING (irp completed) once removal has
// begun.
NTSTATUS DispatchScsi(PDEVICE_OBJECT deviceObject, PIRP irp);
