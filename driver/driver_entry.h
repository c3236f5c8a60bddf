// The driver's entry point, its routing table and the routines installed directly in the driver
// object: the pass-through route, AddDevice and the unload routine.
#pragma once

#include "platform/wdm.h"

// PASSIVE_LEVEL, once, before any other routine of the driver. Fills driverObject's routing table
// (every major function to DispatchPassThrough, then Plug and Play, power, device control and
// SCSI to their own routines), installs AddDevice and FilterUnload and selects the locked-volume
// texts. registryPath is not used. Always returns STATUS_SUCCESS.
NTSTATUS DriverEntry(PDRIVER_OBJECT driverObject, PUNICODE_STRING registryPath);

// IRQL <= DISPATCH_LEVEL. The route of every request the filter does not handle itself:
// deviceObject is the filter device, irp goes to the lower device unchanged and the lower
// driver's status is returned. After removal has begun, irp is completed with STATUS_DELETE_PENDING.
NTSTATUS DispatchPassThrough(PDEVICE_OBJECT deviceObject, PIRP irp);

// PASSIVE_LEVEL. Called by the Plug and Play manager for each disk: creates, names and attaches a
// filter device above physicalDeviceObject (see CreateFilterDevice) and returns its status.
NTSTATUS AddDevice(PDRIVER_OBJECT driverObject, PDEVICE_OBJECT physicalDeviceObject);

// PASSIVE_LEVEL. Releases nothing: every device object is deleted by its removal request.
void FilterUnload(PDRIVER_OBJECT driverObject);
