// The filter's routine for device-control requests (IRP_MJ_DEVICE_CONTROL). The filter device is
// both named (the management tool opens it) and attached to the disk stack (the class driver
// passes requests down), so one routine serves both kinds of caller: the nine private control
// codes go to their operations, SCSI pass-through is classified like the class driver's SRBs, and
// every other code passes down unchanged.
#pragma once

#include "platform/wdm.h"

// IRQL <= DISPATCH_LEVEL; PASSIVE_LEVEL for the private codes that reach the medium (unlock,
// erase, create, write note). deviceObject is the filter device, irp a device-control request.
// Holds the device's remove lock while the request is inside the filter. Returns the request's
// status, the lower driver's status for requests passed down, or STATUS_DELETE_PENDING (irp
// completed) once removal has begun.
NTSTATUS DispatchDeviceControl(PDEVICE_OBJECT deviceObject, PIRP irp);
