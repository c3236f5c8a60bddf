// The control operations that report on the device and keep the note of the medium: device state
// and identity, the filter's device name, and the short note (up to 256 bytes) stored encrypted
// under the fixed key in the header sector, readable and writable without the user's key. Each
// one checks the request's buffer, completes the request itself with no priority boost and
// returns its status. The caller holds irp's hold of the remove lock and gives it back afterwards.
#pragma once

#include "device/filter_extension.h"
#include "platform/wdm.h"

// IRQL <= DISPATCH_LEVEL. IOCTL_CRYPTVOL_GET_INFO: the first min(bytes wanted, 64) bytes of the
// CRYPTVOL_INFO record, the number wanted being the u32 at the start of the input.
NTSTATUS GetVolumeInfo(FilterExtension* extension, PIRP irp);

// IRQL <= DISPATCH_LEVEL. IOCTL_CRYPTVOL_GET_DEVICE_NAME: as much of the filter's short name
// (UTF-16, terminating zero included) as the output length holds.
NTSTATUS GetDeviceName(FilterExtension* extension, PIRP irp);

// IRQL <= DISPATCH_LEVEL. IOCTL_CRYPTVOL_READ_NOTE: in states 2 to 7, the plain note into the Data
// of a CRYPTVOL_NOTE_BUFFER, as many bytes as its Length asks (at most 256).
NTSTATUS ReadNote(FilterExtension* extension, PIRP irp);

// PASSIVE_LEVEL. IOCTL_CRYPTVOL_WRITE_NOTE: in states 2 to 7, stores the Length bytes of Data of a
// CRYPTVOL_NOTE_BUFFER as the note (the rest of the 256 bytes zero) and writes the header sector.
NTSTATUS WriteNote(FilterExtension* extension, PIRP irp);
