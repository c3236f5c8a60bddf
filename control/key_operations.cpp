// SetKeyMask, UnlockVolume, LockVolume, EraseVolume and CreateVolume.
//
// The dispatch runs them one at a time per device. Each takes the masked key out of the request
// first, notes the device as it found it (a StateSnapshot) and decides its outcome at the end
// against the device as it is then: a medium forgotten or a lock carried out while its I/O was
// with the device fails it with STATUS_VERIFY_REQUIRED or STATUS_INVALID_DEVICE_STATE and leaves
// the state the change set, never an open state without its key.
#include "control/key_operations.h"

#include "control/control_codes.h"
#include "control/control_request.h"
#include "control/key_material.h"
#include "control/medium_block_size.h"
#include "crypto/cipher_context.h"
#include "crypto/md5.h"
#include "crypto/secure_wipe.h"
#include "device/device_state.h"
#include "device/header_sector.h"
#include "device/key_check.h"
#include "format/floppy_locked_volume.h"
#include "medium/medium_io.h"
#include "medium/prepare_medium.h"
#include "scsi/floppy_capacity.h"

namespace {

constexpr ULONG ERASED_SECTORS = 32;
constexpr ULONG ERASE_MIN_BUFFER_BYTES = 4096;

// True when the buffer holds a CRYPTVOL_KEY_REQUEST with the right Size and KeyLength.
bool KeyRequestChecked(PIRP irp) {
  const ControlBuffer buffer = GetControlBuffer(irp);
  return InputHolds(buffer, KEY_REQUEST_BYTES) &&
         LoadRecordLe32(buffer.Data + KEY_REQUEST_SIZE) == KEY_REQUEST_BYTES &&
         LoadRecordLe32(buffer.Data + KEY_REQUEST_KEY_LENGTH) == KEY_BUFFER_BYTES;
}

// Unmasks a key taken from a checked CRYPTVOL_KEY_REQUEST and runs the key test. The accepted
// size in bits (0: wrong key); key holds the unmasked key.
ULONG AcceptRequestKey(FilterExtension* extension, const KeyBuffer& masked, KeyBuffer& key) {
  UnmaskKey(extension, masked.Bytes, KEY_BUFFER_BYTES, key);
  return AcceptKey(extension, key);
}

// The status of an operation that began at seen and failed with status: when the device changed
// meanwhile, what changed says more than the failure it caused (a key test against a header copy
// that was being forgotten, a read with the key already dropped).
NTSTATUS FailureSince(FilterExtension* extension, const StateSnapshot& seen, NTSTATUS status) {
  const NTSTATUS change = ChangeSince(extension, seen);
  return NT_SUCCESS(change) ? status : change;
}

// Reads the disk layout's relocated block 0 at DataStartSector, deciphered with the key as
// logical block 0, into FirstDataSector and, on media with blocks larger than 512 bytes, the rest
// of the block into FirstDataTail.
NTSTATUS ReadFirstDataBlock(FilterExtension* extension) {
  const ULONG dataStart = extension->Layout.Disk.DataStartSector;
  const ULONG tailBytes = FirstDataTailBytes(extension);
  if (tailBytes == 0) {
    return ReadDecryptedSectors(extension, dataStart, 1, extension->Layout.Disk.FirstDataSector, SECTOR_BYTES, true, 0);
  }
  const ULONG blockBytes = SECTOR_BYTES + tailBytes;
  auto* block = static_cast<PUCHAR>(ExAllocatePoolWithTag(NonPagedPool, blockBytes, EncP));
  if (block == nullptr) {
    return STATUS_INSUFFICIENT_RESOURCES;
  }
  const NTSTATUS status = ReadDecryptedSectors(extension, dataStart, 1, block, blockBytes, true, 0);
  if (NT_SUCCESS(status)) {
    RtlCopyMemory(extension->Layout.Disk.FirstDataSector, block, SECTOR_BYTES);
    RtlCopyMemory(extension->FirstDataTail, block + SECTOR_BYTES, tailBytes);
  }
  SecureWipe(block, blockBytes);
  ExFreePoolWithTag(block, EncP);
  return status;
}

// Makes logical sector 0 of the layout about to open ready before the host can read it: the disk
// layout's relocated first block, deciphered with the new key, and the floppy layout's synthetic
// boot sector (without it the host would read whatever the record held as sector 0).
NTSTATUS PrepareLogicalSectorZero(FilterExtension* extension, UCHAR lockedState) {
  if (lockedState == STATE_DISK_LOCKED) {
    NTSTATUS status = EnsureBlockSize(extension);
    if (NT_SUCCESS(status)) {
      status = EnsureFirstDataTail(extension);
    }
    if (NT_SUCCESS(status)) {
      status = ReadFirstDataBlock(extension);
    }
    if (NT_SUCCESS(status)) {
      extension->FirstDataSectorValid = 1;
    }
    return status;
  }
  if (lockedState == STATE_FLOPPY_LOCKED && extension->Layout.Floppy.BootSectorReady == 0) {
    return BuildFloppyBootSector(extension);
  }
  return STATUS_SUCCESS;
}

// The layout the accepted header describes must fit the medium present: the data start its
// key-check block names must lie on the medium behind the header, and a floppy header must have
// been written for the geometry the medium has now. STATUS_DISK_CORRUPT_ERROR when not.
NTSTATUS CheckLayoutFitsMedium(FilterExtension* extension, UCHAR lockedState) {
  if (lockedState == STATE_FLOPPY_LOCKED) {
    const FloppyGeometry* geometry = nullptr;
    const NTSTATUS status = BuildFloppyBootSector(extension, &geometry);
    if (!NT_SUCCESS(status)) {
      return status;
    }
    return FloppyHeaderFitsGeometry(extension->HeaderSector, *geometry) ? STATUS_SUCCESS : STATUS_DISK_CORRUPT_ERROR;
  }
  if ((extension->Flags2 & FLAG2_CAPACITY_KNOWN) == 0) {
    const NTSTATUS status = ReadCapacity10(extension);
    if (!NT_SUCCESS(status)) {
      return status;
    }
  }
  return DataStartFitsMedium(extension->Layout.Disk.DataStartSector, extension->SectorCount)
             ? STATUS_SUCCESS
             : STATUS_DISK_CORRUPT_ERROR;
}

// Writes zeros over sectors 0 to 31 with one WRITE(10), bypassing the sector cipher. *sent is set
// once the write went to the device: when it fails, some of the sectors may be zero already.
NTSTATUS ZeroFirstSectors(FilterExtension* extension, bool* sent) {
  NTSTATUS status = EnsureBlockSize(extension);
  if (!NT_SUCCESS(status)) {
    return status;
  }
  const ULONGLONG bytes = ULONGLONG{ERASED_SECTORS} * extension->BlockSize;
  if (bytes > 0xFFFFFFFFULL) {
    return STATUS_INSUFFICIENT_RESOURCES;
  }
  const auto length = static_cast<ULONG>(bytes);
  const ULONG allocated = length > ERASE_MIN_BUFFER_BYTES ? length : ERASE_MIN_BUFFER_BYTES;
  auto* zeros = static_cast<PUCHAR>(ExAllocatePoolWithTag(NonPagedPool, allocated, EncP));
  if (zeros == nullptr) {
    return STATUS_INSUFFICIENT_RESOURCES;
  }
  RtlZeroMemory(zeros, allocated);
  *sent = true;
  status = WriteSectors(extension, 0, ERASED_SECTORS, zeros, length);
  ExFreePoolWithTag(zeros, EncP);
  return status;
}

// Key bits of a CRYPTVOL_CREATE_REQUEST's KeySizeCode; 0 for any other code.
ULONG CreateKeyBits(USHORT keySizeCode) {
  return keySizeCode == KEY_SIZE_CODE_128 ? 128 : keySizeCode == KEY_SIZE_CODE_256 ? 256 : 0;
}

// The preparation of the medium's layout and the open state it leaves the medium in.
NTSTATUS RunPreparation(FilterExtension* extension, UCHAR* targetState) {
  if (UsesDiskLayout(extension)) {
    *targetState = STATE_DISK_UNLOCKED;
    return PrepareDiskMedium(extension);
  }
  if (extension->Flags & FLAG_FLOPPY) {
    *targetState = STATE_FLOPPY_UNLOCKED;
    return PrepareFloppyMedium(extension);
  }
  *targetState = STATE_REMOVABLE_UNLOCKED;
  return PrepareRemovableMedium(extension);
}

// After a failed preparation the medium may hold the new header, the old one, or neither: the
// device takes its state from what LBA 0 holds now, as the probe of a new medium would, and a
// medium that now reads as locked keeps no key. When LBA 0 cannot be read the medium is forgotten,
// so that the next access probes it.
void TakeStateFromMedium(FilterExtension* extension) {
  UCHAR sector[SECTOR_BYTES];
  const NTSTATUS status = ReadDecryptedSectors(extension, 0, 1, sector, SECTOR_BYTES, false, 0);
  if (!NT_SUCCESS(status)) {
    ResetMediumState(extension);
    return;
  }
  VerifyHeaderSector(extension, sector);
  if (IsLockedState(extension->State)) {
    LockAndDropKey(extension);
  }
}

// After a failed write of zeros over the first sectors: a device may have written the sectors
// before the failing one, the header among them. When sector 0 reads as zeros the medium has no
// header any more, and the device drops its key and passes requests through as for any plain
// medium; when sector 0 cannot be read the medium is forgotten, so that the next access probes
// it. An intact header leaves the state as it was. The erase still reports its failure.
NTSTATUS FailureOfErasingWrite(FilterExtension* extension, const StateSnapshot& seen, NTSTATUS status) {
  const NTSTATUS change = ChangeSince(extension, seen);
  if (!NT_SUCCESS(change)) {
    return change;
  }
  UCHAR sector[SECTOR_BYTES];
  if (!NT_SUCCESS(ReadDecryptedSectors(extension, 0, 1, sector, SECTOR_BYTES, false, 0))) {
    ResetMediumState(extension);
    return status;
  }
  UCHAR any = 0;
  for (const UCHAR byte : sector) {
    any |= byte;
  }
  if (any == 0) {
    const NTSTATUS erased = CommitErasedMedium(extension, seen);
    return NT_SUCCESS(erased) ? status : erased;
  }
  return status;
}

}  // namespace

NTSTATUS SetKeyMask(FilterExtension* extension, PIRP irp) {
  const ControlBuffer buffer = GetControlBuffer(irp);
  if (!InputHolds(buffer, KEY_MASK_REQUEST_BYTES) ||
      LoadRecordLe32(buffer.Data + KEY_MASK_REQUEST_LENGTH) != KEY_SEED_BYTES) {
    return CompleteControlRequest(irp, STATUS_INVALID_PARAMETER, 0);
  }
  Md5Context md5;
  UCHAR mask[MD5_DIGEST_BYTES];
  Md5Init(&md5);
  Md5Update(&md5, buffer.Data + KEY_MASK_REQUEST_SEED, KEY_SEED_BYTES);
  Md5Final(mask, &md5);
  RtlCopyMemory(extension->KeyMask, mask, KEY_MASK_BYTES);
  SecureWipe(mask, sizeof mask);
  // The seed gives the mask away as surely as the mask itself: it does not stay in the buffer
  // the I/O manager frees.
  SecureWipe(buffer.Data + KEY_MASK_REQUEST_SEED, KEY_SEED_BYTES);
  return CompleteControlRequest(irp, STATUS_SUCCESS, 0);
}

NTSTATUS UnlockVolume(FilterExtension* extension, PIRP irp) {
  KeyBuffer masked;
  TakeMaskedKey(irp, KEY_REQUEST_MASKED_KEY, masked);
  StateSnapshot seen = TakeStateSnapshot(extension);
  const UCHAR state = seen.State;
  if (!IsLockedState(state)) {
    return CompleteControlRequest(irp, STATUS_INVALID_DEVICE_STATE, 0);
  }
  if (!KeyRequestChecked(irp)) {
    return CompleteControlRequest(irp, STATUS_INVALID_PARAMETER, 0);
  }
  {
    // The key test takes the data start over from the medium; a refused unlock leaves it as it was.
    const bool floppy = state == STATE_FLOPPY_LOCKED;
    const ULONG previousDataStart = floppy ? 0 : extension->Layout.Disk.DataStartSector;
    KeyBuffer key;
    const ULONG keyBits = AcceptRequestKey(extension, masked, key);
    if (keyBits == 0) {
      return CompleteControlRequest(irp, FailureSince(extension, seen, STATUS_WRONG_PASSWORD), 0);
    }
    const NTSTATUS checked = CheckLayoutFitsMedium(extension, state);
    if (!NT_SUCCESS(checked)) {
      if (!floppy) {
        extension->Layout.Disk.DataStartSector = previousDataStart;
      }
      return CompleteControlRequest(irp, checked, 0);
    }
    const NTSTATUS loaded = LoadSectorKey(extension, &seen, keyBits, key.Bytes);
    if (!NT_SUCCESS(loaded)) {
      return CompleteControlRequest(irp, loaded, 0);
    }
  }
  NTSTATUS status = PrepareLogicalSectorZero(extension, state);
  status = NT_SUCCESS(status) ? CommitDeviceState(extension, seen, static_cast<UCHAR>(state + 1))
                              : FailureSince(extension, seen, status);
  return CompleteControlRequest(irp, status, 0);
}

NTSTATUS LockVolume(FilterExtension* extension, PIRP irp) {
  if ((extension->Flags & FLAG_REMOVABLE) == 0) {
    // A fixed disk locks at the host's next write of sector 0; a device without a header has
    // nothing to lock.
    const NTSTATUS status = DeferLock(extension) ? STATUS_SUCCESS : STATUS_INVALID_DEVICE_STATE;
    return CompleteControlRequest(irp, status, 0);
  }
  const NTSTATUS status = LockAndDropKey(extension) ? STATUS_SUCCESS : STATUS_INVALID_DEVICE_STATE;
  return CompleteControlRequest(irp, status, 0);
}

NTSTATUS EraseVolume(FilterExtension* extension, PIRP irp) {
  KeyBuffer masked;
  TakeMaskedKey(irp, KEY_REQUEST_MASKED_KEY, masked);
  const StateSnapshot seen = TakeStateSnapshot(extension);
  if (IsLockedState(seen.State) || IsUnlockedState(seen.State)) {
    if (!KeyRequestChecked(irp)) {
      return CompleteControlRequest(irp, STATUS_INVALID_PARAMETER, 0);
    }
    KeyBuffer key;
    if (AcceptRequestKey(extension, masked, key) == 0) {
      return CompleteControlRequest(irp, FailureSince(extension, seen, STATUS_WRONG_PASSWORD), 0);
    }
  } else if (seen.State != STATE_PLAIN) {
    return CompleteControlRequest(irp, STATUS_INVALID_DEVICE_STATE, 0);
  }
  bool sent = false;
  NTSTATUS status = ZeroFirstSectors(extension, &sent);
  if (NT_SUCCESS(status)) {
    status = CommitErasedMedium(extension, seen);
  } else {
    status = sent ? FailureOfErasingWrite(extension, seen, status) : FailureSince(extension, seen, status);
  }
  return CompleteControlRequest(irp, status, 0);
}

NTSTATUS CreateVolume(FilterExtension* extension, PIRP irp) {
  KeyBuffer masked;
  TakeMaskedKey(irp, CREATE_REQUEST_MASKED_KEY, masked);
  StateSnapshot seen = TakeStateSnapshot(extension);
  if (seen.State == STATE_UNDETERMINED) {
    return CompleteControlRequest(irp, STATUS_DEVICE_NOT_READY, 0);
  }
  if (seen.State != STATE_PLAIN && !IsUnlockedState(seen.State)) {
    return CompleteControlRequest(irp, STATUS_INVALID_DEVICE_STATE, 0);
  }
  const ControlBuffer buffer = GetControlBuffer(irp);
  const ULONG keyBits = InputHolds(buffer, CREATE_REQUEST_BYTES)
                            ? CreateKeyBits(LoadRecordLe16(buffer.Data + CREATE_REQUEST_KEY_SIZE_CODE))
                            : 0;
  if (keyBits == 0 || LoadRecordLe32(buffer.Data + CREATE_REQUEST_SIZE) != CREATE_REQUEST_BYTES ||
      LoadRecordLe32(buffer.Data + CREATE_REQUEST_KEY_LENGTH) != KEY_BUFFER_BYTES) {
    return CompleteControlRequest(irp, STATUS_INVALID_PARAMETER, 0);
  }
  {
    KeyBuffer key;
    UnmaskKey(extension, masked.Bytes, keyBits / 8, key);
    const NTSTATUS loaded = LoadSectorKey(extension, &seen, keyBits, key.Bytes);
    if (!NT_SUCCESS(loaded)) {
      return CompleteControlRequest(irp, loaded, 0);
    }
  }
  NTSTATUS status = STATUS_SUCCESS;
  if ((extension->Flags2 & FLAG2_CAPACITY_KNOWN) == 0) {
    status = ReadCapacity10(extension);
  }
  UCHAR targetState = seen.State;
  if (NT_SUCCESS(status)) {
    status = RunPreparation(extension, &targetState);
  }
  if (NT_SUCCESS(status)) {
    status = CommitDeviceState(extension, seen, targetState);
  } else {
    const NTSTATUS change = ChangeSince(extension, seen);
    if (NT_SUCCESS(change)) {
      TakeStateFromMedium(extension);
    } else {
      status = change;
    }
  }
  return CompleteControlRequest(irp, status, 0);
}
