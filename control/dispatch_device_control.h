// The filter's routine for device-control requests (IRP_MJ_DEVICE_CONTROL).
#pragma once

#include "platform/wdm.h"

// IRQL <= DISPATCH_LEVEL. deviceObject is the filter device, irp a device-control request. For now
// every request goes to the lower device unchanged, holding the device's remove lock until it
// completes; returns the lower driver's status, or STATUS_DELETE_PENDING (irp completed) once
// removal has begun.
NTSTATUS DispatchDeviceControl(PDEVICE_OBJECT deviceObject, PIRP irp);
