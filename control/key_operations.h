// The control operations that hand keys to the filter and change the medium state: setting the
// key-transfer mask, unlocking, locking, erasing and creating an encrypted medium. Each one checks
// its record within the request's buffer, completes the request itself with Information 0 and no
// priority boost, and returns the status it completed with. The caller holds irp's hold of the
// remove lock and gives it back afterwards.
#pragma once

#include "device/filter_extension.h"
#include "platform/wdm.h"

// PASSIVE_LEVEL or below. IOCTL_CRYPTVOL_SET_KEY_MASK: the mask becomes the MD5 digest of the 16
// seed bytes of a CRYPTVOL_KEY_MASK_REQUEST. Any state.
NTSTATUS SetKeyMask(FilterExtension* extension, PIRP irp);

// PASSIVE_LEVEL. IOCTL_CRYPTVOL_UNLOCK with a CRYPTVOL_KEY_REQUEST: in a locked state, loads the
// key that passes the key test as the medium key, makes the layout's logical sector 0 ready (the
// disk layout's relocated sector, the floppy layout's synthetic boot sector) and enters the open
// state, which the SCSI path announces to the host as a medium change.
NTSTATUS UnlockVolume(FilterExtension* extension, PIRP irp);

// IRQL <= DISPATCH_LEVEL. IOCTL_CRYPTVOL_LOCK: a removable medium is locked at once and its key
// dropped; a fixed disk only marks the lock pending, and the write path carries it out when the
// host next rewrites sector 0 (the moment it lets go of the volume).
NTSTATUS LockVolume(FilterExtension* extension, PIRP irp);

// PASSIVE_LEVEL. IOCTL_CRYPTVOL_ERASE_VOLUME: zeroes sectors 0 to 31 of the medium and leaves it
// plain. An encrypted medium asks for its key (a CRYPTVOL_KEY_REQUEST); a plain one needs no record.
NTSTATUS EraseVolume(FilterExtension* extension, PIRP irp);

// PASSIVE_LEVEL. IOCTL_CRYPTVOL_CREATE_VOLUME with a CRYPTVOL_CREATE_REQUEST: on a plain or open
// medium, prepares an empty encrypted medium of the device's layout under the new key and enters
// its open state.
NTSTATUS CreateVolume(FilterExtension* extension, PIRP irp);
