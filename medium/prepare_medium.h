// Preparing a medium: turning a plain or encrypted medium into an empty encrypted one under a new
// key. Each preparation writes the header sector with a new key-check block, the locked volume
// where the layout has one, and the first sectors of the encrypted data area; existing data is not
// converted. The create operation has loaded the new key into SectorCipher and made sure the
// capacity is known; it picks the preparation by layout and changes the state when it succeeds.
//
// Resulting layouts (sectors not listed keep their contents):
//   disk       0 header inside a master boot record with one partition; 2 (DataStartSector) an
//              empty master boot record, encrypted at position 0
//   removable  0-7 locked volume with the header in sector 0; 8-39 (DataStartSector 8) encrypted
//              zero sectors at positions 0-31
//   floppy     0 to R-1 locked volume with the header in sector 0; R to the end of the root
//              directory an empty encrypted FAT12 file system, position = sector number
// All three run at PASSIVE_LEVEL: they wait for their writes.
#pragma once

#include "device/filter_extension.h"
#include "platform/wdm.h"

constexpr ULONG DISK_DATA_START = 2;  // where the disk layout keeps logical sector 0
constexpr ULONG REMOVABLE_INITIAL_DATA_SECTORS = 32;

// PASSIVE_LEVEL. Prepares the disk layout. Returns STATUS_SUCCESS, the failure of the header write
// or of the write of the encrypted first data sector, or STATUS_UNRECOGNIZED_MEDIA when the medium
// is too small for a partition or its block size is not a multiple of 512.
NTSTATUS PrepareDiskMedium(FilterExtension* extension);

// PASSIVE_LEVEL. Prepares the removable layout. Returns STATUS_SUCCESS, the failure of the locked
// volume write (the data area is then left alone) or of the write of the first encrypted data
// sectors, STATUS_INSUFFICIENT_RESOURCES before anything is written, or STATUS_UNRECOGNIZED_MEDIA
// for a block size that is not a multiple of 512.
NTSTATUS PrepareRemovableMedium(FilterExtension* extension);

// PASSIVE_LEVEL. Prepares the floppy layout, writing track by track. Returns STATUS_SUCCESS, the
// status of the first failed write, the failure of the boot-sector synthesis (for example
// STATUS_UNRECOGNIZED_MEDIA for a medium without a geometry class) or
// STATUS_INSUFFICIENT_RESOURCES, the last two before anything is written.
NTSTATUS PrepareFloppyMedium(FilterExtension* extension);
