// Creation of the filter device for one disk: naming, the DOS link, attachment and the record.
#pragma once

#include "platform/wdm.h"

// PASSIVE_LEVEL. Creates a filter device of driverObject under the first free name
// "\Device\Tarnwall_Filter_XX" (XX = 00..3F), links "\DosDevices\Tarnwall_Filter_XX" to it,
// attaches it above the stack of physicalDeviceObject and sets up its FilterExtension.
// Returns STATUS_SUCCESS, STATUS_INSUFFICIENT_RESOURCES when no instance could be created, the
// link's status when linking failed, or STATUS_UNSUCCESSFUL when the attachment failed; on
// failure nothing is left behind.
NTSTATUS CreateFilterDevice(PDRIVER_OBJECT driverObject, PDEVICE_OBJECT physicalDeviceObject);
