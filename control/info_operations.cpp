// GetVolumeInfo, GetDeviceName, ReadNote and WriteNote.
#include "control/info_operations.h"

#include "control/control_codes.h"
#include "control/control_request.h"
#include "control/medium_block_size.h"
#include "crypto/buffer_cipher.h"
#include "crypto/cipher_context.h"
#include "crypto/secure_wipe.h"
#include "device/device_state.h"
#include "device/header_sector.h"
#include "medium/medium_io.h"

namespace {

// The 64-byte CRYPTVOL_INFO record of the device as it stands.
void BuildInfoRecord(const FilterExtension* extension, UCHAR* info) {
  RtlZeroMemory(info, INFO_BYTES);
  StoreRecordLe32(info + INFO_SIZE, INFO_BYTES);
  StoreRecordLe32(info + INFO_DRIVER_VERSION, DRIVER_VERSION);
  RtlCopyMemory(info + INFO_SIGNATURE, INFO_SIGNATURE_TEXT, sizeof INFO_SIGNATURE_TEXT);
  info[INFO_REVISION] = INFO_REVISION_VALUE;
  const UCHAR state = extension->State;
  info[INFO_STATE] = state;
  info[INFO_KEY_SIZE] = extension->SectorCipher.KeySize;
  StoreRecordLe32(info + INFO_MAX_KEY_BITS, MAX_KEY_BITS);
  const ULONG dataStart = extension->Layout.Disk.DataStartSector;
  if (state == STATE_REMOVABLE_UNLOCKED && dataStart < extension->SectorCount) {
    StoreRecordLe32(info + INFO_DATA_START_SECTOR, dataStart);
  }
  RtlCopyMemory(info + INFO_INQUIRY_DATA, extension->InquiryData, INQUIRY_DATA_LENGTH);
}

// Characters of the short name before its terminating zero.
ULONG NameCharacters(const FilterExtension* extension) {
  ULONG count = 0;
  while (count < FILTER_NAME_UNITS - 1 && extension->DeviceName[count] != 0) {
    ++count;
  }
  return count;
}

// Where the encrypted note block lies in a header sector: its place depends on the layout of the
// state.
ULONG NoteOffset(UCHAR state) {
  const bool diskLayout = state == STATE_DISK_LOCKED || state == STATE_DISK_UNLOCKED;
  return diskLayout ? DISK_HEADER_NOTE : BOOT_HEADER_NOTE;
}

PUCHAR NoteBlock(FilterExtension* extension) { return extension->HeaderSector + NoteOffset(extension->State); }

bool HasHeader(UCHAR state) { return IsLockedState(state) || IsUnlockedState(state); }

bool AllZero(const UCHAR* bytes, ULONG length) {
  for (ULONG i = 0; i < length; ++i) {
    if (bytes[i] != 0) {
      return false;
    }
  }
  return true;
}

// Keys the fixed-key context for the note. Every medium with a header (states 2 to 7) passed the
// verification, which accepts only the header format whose fixed key is the magic text, so the
// key is set up from the state rather than from HeaderFormat: a lock or a medium change clears
// HeaderFormat, and the note must still be read and written with the fixed key then.
void SetupNoteCipher(FilterExtension* extension) {
  CipherInit(&extension->FixedCipher, 128, HEADER_MAGIC, static_cast<int32_t>(HEADER_MAGIC_BYTES));
}

}  // namespace

NTSTATUS GetVolumeInfo(FilterExtension* extension, PIRP irp) {
  const ControlBuffer buffer = GetControlBuffer(irp);
  if (!InputHolds(buffer, INFO_REQUEST_BYTES)) {
    return CompleteControlRequest(irp, STATUS_INVALID_PARAMETER, 0);
  }
  const ULONG wanted = LoadRecordLe32(buffer.Data);
  const ULONG count = wanted < INFO_BYTES ? wanted : INFO_BYTES;
  if (!OutputHolds(buffer, count)) {
    return CompleteControlRequest(irp, STATUS_INVALID_PARAMETER, 0);
  }
  UCHAR info[INFO_BYTES];
  BuildInfoRecord(extension, info);
  RtlCopyMemory(buffer.Data, info, count);
  return CompleteControlRequest(irp, STATUS_SUCCESS, count);
}

NTSTATUS GetDeviceName(FilterExtension* extension, PIRP irp) {
  const ControlBuffer buffer = GetControlBuffer(irp);
  const ULONG nameBytes = (NameCharacters(extension) + 1) * sizeof(WCHAR);
  const ULONG length = buffer.Data == nullptr ? 0 : (buffer.OutputLength < nameBytes ? buffer.OutputLength : nameBytes);
  if (length != 0) {
    RtlCopyMemory(buffer.Data, extension->DeviceName, length);
  }
  return CompleteControlRequest(irp, STATUS_SUCCESS, length);
}

NTSTATUS ReadNote(FilterExtension* extension, PIRP irp) {
  if (!HasHeader(extension->State)) {
    return CompleteControlRequest(irp, STATUS_INVALID_DEVICE_STATE, 0);
  }
  const PUCHAR stored = NoteBlock(extension);
  if (AllZero(stored, NOTE_BLOCK_BYTES)) {
    return CompleteControlRequest(irp, STATUS_INVALID_DEVICE_REQUEST, 0);
  }
  const ControlBuffer buffer = GetControlBuffer(irp);
  if (!InputHolds(buffer, NOTE_BUFFER_HEADER_BYTES)) {
    return CompleteControlRequest(irp, STATUS_INVALID_PARAMETER, 0);
  }
  const ULONG wanted = LoadRecordLe32(buffer.Data + NOTE_BUFFER_LENGTH);
  if (wanted == 0) {
    return CompleteControlRequest(irp, STATUS_SUCCESS, 0);
  }
  const ULONG length = wanted < NOTE_MAX_BYTES ? wanted : NOTE_MAX_BYTES;
  if (!OutputHolds(buffer, NOTE_BUFFER_DATA + length)) {
    return CompleteControlRequest(irp, STATUS_INVALID_PARAMETER, 0);
  }
  UCHAR plain[NOTE_BLOCK_BYTES];
  SetupNoteCipher(extension);
  BufferDecrypt(&extension->FixedCipher, plain, stored, NOTE_BLOCK_BYTES);
  RtlCopyMemory(buffer.Data + NOTE_BUFFER_DATA, plain, length);
  SecureWipe(plain, sizeof plain);
  return CompleteControlRequest(irp, STATUS_SUCCESS, NOTE_BUFFER_DATA + length);
}

NTSTATUS WriteNote(FilterExtension* extension, PIRP irp) {
  const StateSnapshot seen = TakeStateSnapshot(extension);
  if (!HasHeader(seen.State)) {
    return CompleteControlRequest(irp, STATUS_INVALID_DEVICE_STATE, 0);
  }
  const ControlBuffer buffer = GetControlBuffer(irp);
  if (!InputHolds(buffer, NOTE_BUFFER_HEADER_BYTES)) {
    return CompleteControlRequest(irp, STATUS_INVALID_PARAMETER, 0);
  }
  const ULONG length = LoadRecordLe32(buffer.Data + NOTE_BUFFER_LENGTH);
  if (length > NOTE_MAX_BYTES || !InputHolds(buffer, NOTE_BUFFER_DATA + length)) {
    return CompleteControlRequest(irp, STATUS_INVALID_PARAMETER, 0);
  }
  UCHAR plain[NOTE_BLOCK_BYTES];
  RtlZeroMemory(plain, sizeof plain);
  RtlCopyMemory(plain, buffer.Data + NOTE_BUFFER_DATA, length);
  SetupNoteCipher(extension);
  UCHAR block[NOTE_BLOCK_BYTES];
  BufferEncrypt(&extension->FixedCipher, block, plain, NOTE_BLOCK_BYTES);
  SecureWipe(plain, sizeof plain);
  // The sector written is a copy taken together with the note's update: a medium forgotten at the
  // same moment never has its zeroed header copy written over the header of the medium.
  UCHAR header[SECTOR_BYTES];
  NTSTATUS status = UpdateHeaderSector(extension, seen, NoteOffset(seen.State), block, NOTE_BLOCK_BYTES, header);
  if (NT_SUCCESS(status)) {
    status = EnsureBlockSize(extension);
  }
  if (NT_SUCCESS(status)) {
    status = WriteEncryptedSectors(extension, 0, 1, header, SECTOR_BYTES, false, 0);
  }
  return CompleteControlRequest(irp, status, 0);
}
