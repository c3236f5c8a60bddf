// SetKeyMask, UnlockVolume, LockVolume, EraseVolume and CreateVolume.
#include "control/key_operations.h"

#include "control/control_codes.h"
#include "control/control_request.h"
#include "control/key_material.h"
#include "control/medium_block_size.h"
#include "crypto/cipher_context.h"
#include "crypto/md5.h"
#include "crypto/secure_wipe.h"
#include "volume/device_state.h"
#include "volume/floppy_boot_sector.h"
#include "volume/header_sector.h"
#include "volume/medium_io.h"
#include "volume/prepare_medium.h"

namespace {

constexpr ULONG ERASED_SECTORS = 32;
constexpr ULONG ERASE_MIN_BUFFER_BYTES = 4096;

// The data of a CRYPTVOL_KEY_REQUEST when the buffer holds one with the right Size and KeyLength.
PUCHAR KeyRequestRecord(PIRP irp) {
  const ControlBuffer buffer = GetControlBuffer(irp);
  if (!InputHolds(buffer, KEY_REQUEST_BYTES) ||
      LoadRecordLe32(buffer.Data + KEY_REQUEST_SIZE) != KEY_REQUEST_BYTES ||
      LoadRecordLe32(buffer.Data + KEY_REQUEST_KEY_LENGTH) != KEY_BUFFER_BYTES) {
    return nullptr;
  }
  return buffer.Data;
}

// Unmasks the key of a checked CRYPTVOL_KEY_REQUEST and runs the key test. The accepted size in
// bits (0: wrong key); key holds the unmasked key.
ULONG AcceptRequestKey(FilterExtension* extension, PUCHAR record, KeyBuffer& key) {
  UnmaskKey(extension, record + KEY_REQUEST_MASKED_KEY, KEY_BUFFER_BYTES, key);
  WipeMaskedKey(record + KEY_REQUEST_MASKED_KEY, KEY_BUFFER_BYTES);
  return AcceptKey(extension, key);
}

// Makes logical sector 0 of the layout about to open ready before the host can read it: the disk
// layout's relocated first sector, deciphered with the new key, and the floppy layout's synthetic
// boot sector (without it the host would read whatever the record held as sector 0).
NTSTATUS PrepareLogicalSectorZero(FilterExtension* extension, UCHAR lockedState) {
  if (lockedState == STATE_DISK_LOCKED) {
    NTSTATUS status = EnsureBlockSize(extension);
    if (NT_SUCCESS(status)) {
      status = ReadDecryptedSectors(extension, extension->Layout.Disk.DataStartSector, 1,
                                    extension->Layout.Disk.FirstDataSector, SECTOR_BYTES, true, 0);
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

// Writes zeros over sectors 0 to 31 with one WRITE(10), bypassing the sector cipher.
NTSTATUS ZeroFirstSectors(FilterExtension* extension) {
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

// Opens the medium in state newState. A lock that a fixed disk still had pending was asked for
// before this medium was opened and must not close it at the host's next write of sector 0.
void EnterOpenState(FilterExtension* extension, UCHAR newState) {
  extension->Flags2 = static_cast<UCHAR>(extension->Flags2 & ~FLAG2_LOCK_PENDING);
  SetDeviceState(extension, newState);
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
  return CompleteControlRequest(irp, STATUS_SUCCESS, 0);
}

NTSTATUS UnlockVolume(FilterExtension* extension, PIRP irp) {
  const UCHAR state = extension->State;
  if (!IsLockedState(state)) {
    return CompleteControlRequest(irp, STATUS_INVALID_DEVICE_STATE, 0);
  }
  PUCHAR record = KeyRequestRecord(irp);
  if (record == nullptr) {
    return CompleteControlRequest(irp, STATUS_INVALID_PARAMETER, 0);
  }
  {
    KeyBuffer key;
    const ULONG keyBits = AcceptRequestKey(extension, record, key);
    if (keyBits == 0) {
      return CompleteControlRequest(irp, STATUS_WRONG_PASSWORD, 0);
    }
    // Published whole: a read or write running meanwhile sees the old key or the new one.
    CipherInit(&extension->SectorCipher, keyBits, key.Bytes, static_cast<int32_t>(keyBits / 8));
  }
  const NTSTATUS status = PrepareLogicalSectorZero(extension, state);
  if (!NT_SUCCESS(status)) {
    return CompleteControlRequest(irp, status, 0);
  }
  EnterOpenState(extension, static_cast<UCHAR>(state + 1));
  return CompleteControlRequest(irp, STATUS_SUCCESS, 0);
}

NTSTATUS LockVolume(FilterExtension* extension, PIRP irp) {
  if ((extension->Flags & FLAG_REMOVABLE) == 0) {
    extension->Flags2 = static_cast<UCHAR>(extension->Flags2 | FLAG2_LOCK_PENDING);
    return CompleteControlRequest(irp, STATUS_SUCCESS, 0);
  }
  // The state goes first: from then on no read or write uses the key, and it can go.
  if (!RelockDevice(extension)) {
    return CompleteControlRequest(irp, STATUS_INVALID_DEVICE_STATE, 0);
  }
  CipherClear(&extension->SectorCipher);
  return CompleteControlRequest(irp, STATUS_SUCCESS, 0);
}

NTSTATUS EraseVolume(FilterExtension* extension, PIRP irp) {
  const UCHAR state = extension->State;
  if (IsLockedState(state) || IsUnlockedState(state)) {
    PUCHAR record = KeyRequestRecord(irp);
    if (record == nullptr) {
      return CompleteControlRequest(irp, STATUS_INVALID_PARAMETER, 0);
    }
    KeyBuffer key;
    if (AcceptRequestKey(extension, record, key) == 0) {
      return CompleteControlRequest(irp, STATUS_WRONG_PASSWORD, 0);
    }
  } else if (state != STATE_PLAIN) {
    return CompleteControlRequest(irp, STATUS_INVALID_DEVICE_STATE, 0);
  }
  const NTSTATUS status = ZeroFirstSectors(extension);
  if (!NT_SUCCESS(status)) {
    return CompleteControlRequest(irp, status, 0);
  }
  // The state goes first, so that no read or write in flight on an open medium finds it open
  // without its key.
  SetDeviceState(extension, STATE_PLAIN);
  CipherClear(&extension->SectorCipher);
  return CompleteControlRequest(irp, status, 0);
}

NTSTATUS CreateVolume(FilterExtension* extension, PIRP irp) {
  const UCHAR state = extension->State;
  if (state == STATE_UNDETERMINED) {
    return CompleteControlRequest(irp, STATUS_DEVICE_NOT_READY, 0);
  }
  if (state != STATE_PLAIN && !IsUnlockedState(state)) {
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
    UnmaskKey(extension, buffer.Data + CREATE_REQUEST_MASKED_KEY, keyBits / 8, key);
    WipeMaskedKey(buffer.Data + CREATE_REQUEST_MASKED_KEY, KEY_BUFFER_BYTES);
    CipherInit(&extension->SectorCipher, keyBits, key.Bytes, static_cast<int32_t>(keyBits / 8));
  }
  NTSTATUS status = STATUS_SUCCESS;
  if ((extension->Flags2 & FLAG2_CAPACITY_KNOWN) == 0) {
    status = ReadCapacity10(extension);
    if (!NT_SUCCESS(status)) {
      return CompleteControlRequest(irp, status, 0);
    }
  }
  UCHAR targetState = state;
  status = RunPreparation(extension, &targetState);
  if (!NT_SUCCESS(status)) {
    return CompleteControlRequest(irp, status, 0);
  }
  EnterOpenState(extension, targetState);
  return CompleteControlRequest(irp, status, 0);
}
