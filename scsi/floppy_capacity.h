// The boot sector the filter presents as logical sector 0 of an open floppy medium (its own
// sector 0 holds the header and the locked volume), and the formatted-capacity query it is built
// from.
#pragma once

#include "device/filter_extension.h"
#include "format/floppy_geometry.h"
#include "platform/wdm.h"
#include "scsi/medium_status.h"

// IRQL <= DISPATCH_LEVEL; PASSIVE_LEVEL when the capacity is not known yet. Marks the device as a
// floppy unit (FLAG_FLOPPY, whatever the outcome), asks the device for its formatted capacity
// unless FLAG2_CAPACITY_KNOWN says it is known, finds the medium's geometry class and builds
// BootSector for it (BootSectorReady 1, FloppyFormat the class). Returns STATUS_SUCCESS, the
// capacity query's failure, STATUS_INVALID_LEVEL (capacity unknown above PASSIVE_LEVEL) or
// STATUS_UNRECOGNIZED_MEDIA (no class; BootSector and BootSectorReady are left as they were).
// chosen, when given, receives the geometry the boot sector was built for (null on failure): a
// caller that goes on to use the geometry takes it from here, since a capacity answer handled on
// another processor may rebuild the boot sector and change FloppyFormat at any time.
NTSTATUS BuildFloppyBootSector(FilterExtension* extension, const FloppyGeometry** chosen = nullptr);

// PASSIVE_LEVEL. Sends READ FORMAT CAPACITIES (12 bytes) and, for a formatted medium, records its
// block count and block size with FLAG2_CAPACITY_KNOWN (the flag is cleared first). Returns the
// command's failure, STATUS_UNRECOGNIZED_MEDIA for an unformatted medium, STATUS_IO_DEVICE_ERROR
// when no medium is present, STATUS_INSUFFICIENT_RESOURCES, or STATUS_SUCCESS (also for an answer
// too short to carry a capacity, which leaves the capacity unknown).
NTSTATUS ReadFormatCapacities(FilterExtension* extension);
