// Power requests of the filter device.
#pragma once

#include "platform/wdm.h"

// IRQL <= DISPATCH_LEVEL. IRP_MJ_POWER routine: deviceObject is the filter device. Lets the next
// power request start and hands irp to the lower device unchanged; returns the lower driver's
// status, or STATUS_DELETE_PENDING (irp completed) once removal has begun.
NTSTATUS DispatchPower(PDEVICE_OBJECT deviceObject, PIRP irp);
