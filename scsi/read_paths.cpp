// The decrypting read paths of an open medium: ReadDisk, ReadRemovable and ReadFloppy with their
// completion routines, and the steps every read routine shares. The class driver's own request
// goes to the device (its CDB moved where the layout shifts sectors) and its data is deciphered in
// place in the caller's buffer when it comes back, in one call over the run of sectors wherever
// the layout allows.
#include "crypto/sector_cipher.h"
#include "device/request_records.h"
#include "device/device_state.h"
#include "format/byte_order.h"
#include "scsi/buffer_mapping.h"
#include "scsi/locked_view.h"
#include "scsi/media_paths.h"
#include "scsi/media_transfer.h"
#include "scsi/read_context.h"

namespace {

constexpr UCHAR HIDDEN_SECTOR_FILLER = 0xDD;

// The data of a completed read at a system address, and how many of its bytes arrived.
struct ReadData {
  BufferMapping Mapping;
  PUCHAR Bytes;
  ULONG Length;
};

// Maps the data of a read that completed well. False when it cannot be mapped.
bool MapReadData(PIRP irp, const RequestView* view, ReadData* data) {
  if (!MapRequestBuffer(irp, view, &data->Mapping)) {
    return false;
  }
  data->Bytes = static_cast<PUCHAR>(data->Mapping.Address);
  ULONG length = view->DataTransferLength < data->Mapping.Length ? view->DataTransferLength
                                                                 : data->Mapping.Length;
  if (view->TransferLengthSlot != nullptr && *view->TransferLengthSlot < length) {
    length = *view->TransferLengthSlot;
  }
  data->Length = data->Bytes != nullptr ? length : 0;
  return true;
}

// Ends a completion routine whose request's data could not be mapped.
NTSTATUS FailUnmapped(FilterExtension* extension, PIRP irp, RequestView* view) {
  FailScsiRequest(extension, irp, view, STATUS_INSUFFICIENT_RESOURCES);
  return STATUS_MORE_PROCESSING_REQUIRED;
}

// Ends a completion routine after the data was deciphered with keyed set when the cipher had a
// key. Data deciphered with no key, or under another key generation than the read was dispatched
// under (a lock, a new key or a medium change came in between), is not the medium's plain data:
// it is wiped and the read is answered as the locked view answers.
NTSTATUS FinishRead(FilterExtension* extension, PIRP irp, RequestView* view, ReadData& data, bool keyed) {
  KPRIORITY boost = DATA_PATH_BOOST;
  if (!keyed || !KeyGenerationHolds(extension, view->KeyGeneration)) {
    if (data.Bytes != nullptr) {
      RtlZeroMemory(data.Bytes, data.Length);
    }
    AnswerWithoutKey(extension, irp, view);
    boost = IO_NO_INCREMENT;
  }
  ReleaseBufferMapping(&data.Mapping);
  return FinishTakenRequest(extension, irp, view, boost);
}

// Deciphers `sectors` blocks at `bytes` whose first logical number is firstSector. False when
// no key was loaded.
bool DecryptRun(FilterExtension* extension, PUCHAR bytes, ULONG firstSector, ULONG sectors) {
  return SectorDecrypt(&extension->SectorCipher, bytes, firstSector, sectors, MediumBlockBytes(extension));
}

// Copies up to `length` bytes of `source` over the data at offset (or fills them with the hidden
// sector's filler when source is null), within the data that arrived.
void OverlayBytes(const ReadData& data, ULONGLONG offset, const UCHAR* source, ULONG length) {
  if (offset >= data.Length) {
    return;
  }
  const ULONGLONG room = data.Length - offset;
  const ULONG bytes = static_cast<ULONG>(room < length ? room : length);
  if (source == nullptr) {
    RtlFillMemory(data.Bytes + offset, bytes, HIDDEN_SECTOR_FILLER);
  } else {
    RtlCopyMemory(data.Bytes + offset, source, bytes);
  }
}

NTSTATUS ReadDiskCompletion(PDEVICE_OBJECT deviceObject, PIRP irp, PVOID context) {
  (void)deviceObject;
  ReadContext read;
  TakeReadContext(irp, context, &read);
  FilterExtension* extension = read.Extension;
  if (!OpenReadCompletedGood(extension, irp, &read.View)) {
    return FinishTakenRequest(extension, irp, &read.View, IO_NO_INCREMENT);
  }
  ReadData data;
  if (!MapReadData(irp, &read.View, &data)) {
    return FailUnmapped(extension, irp, &read.View);
  }
  const ULONG blockBytes = MediumBlockBytes(extension);
  const bool keyed = DecryptRun(extension, data.Bytes, read.Lba, BlocksWithin(read.Count, blockBytes, data.Length));
  // The caller sees the plain partition sector, never the header stored at LBA 0, and never the
  // stored image of sector 0 at DataStartSector.
  // Both cover the whole block: on media with blocks larger than 512 bytes the rest of block 0
  // comes from FirstDataTail.
  if (read.StartsAtSectorZero) {
    OverlayBytes(data, 0, extension->Layout.Disk.FirstDataSector, SECTOR_BYTES);
    OverlayBytes(data, SECTOR_BYTES, extension->FirstDataTail, FirstDataTailBytes(extension));
  }
  if (read.CoversHiddenSector) {
    const ULONG index = extension->Layout.Disk.DataStartSector - read.Lba;
    OverlayBytes(data, BlockOffset(index, blockBytes), nullptr, blockBytes);
  }
  return FinishRead(extension, irp, &read.View, data, keyed);
}

NTSTATUS ReadRemovableCompletion(PDEVICE_OBJECT deviceObject, PIRP irp, PVOID context) {
  (void)deviceObject;
  ReadContext read;
  TakeReadContext(irp, context, &read);
  FilterExtension* extension = read.Extension;
  // The caller's CDB carries its own block address again, whatever the outcome.
  CdbSetRange(read.View.Cdb, read.Lba, read.Count);
  if (!OpenReadCompletedGood(extension, irp, &read.View)) {
    return FinishTakenRequest(extension, irp, &read.View, IO_NO_INCREMENT);
  }
  ReadData data;
  if (!MapReadData(irp, &read.View, &data)) {
    return FailUnmapped(extension, irp, &read.View);
  }
  const bool keyed =
      DecryptRun(extension, data.Bytes, read.Lba, BlocksWithin(read.Count, MediumBlockBytes(extension), data.Length));
  return FinishRead(extension, irp, &read.View, data, keyed);
}

NTSTATUS ReadFloppyCompletion(PDEVICE_OBJECT deviceObject, PIRP irp, PVOID context) {
  (void)deviceObject;
  ReadContext read;
  TakeReadContext(irp, context, &read);
  FilterExtension* extension = read.Extension;
  if (!OpenReadCompletedGood(extension, irp, &read.View)) {
    return FinishTakenRequest(extension, irp, &read.View, IO_NO_INCREMENT);
  }
  ReadData data;
  if (!MapReadData(irp, &read.View, &data)) {
    return FailUnmapped(extension, irp, &read.View);
  }
  const ULONG blockBytes = MediumBlockBytes(extension);
  const ULONG reserved = FloppyReservedSectors(extension);
  const ULONG sectors = BlocksWithin(read.Count, blockBytes, data.Length);
  // Sectors inside the reserved area carry no encrypted data: sector 0 shows the synthetic boot
  // sector, the others zeros. Everything from the first data sector on is one run.
  ULONG index = 0;
  for (; index < sectors && static_cast<ULONGLONG>(read.Lba) + index < reserved; ++index) {
    const ULONGLONG offset = BlockOffset(index, blockBytes);
    RtlZeroMemory(data.Bytes + offset, blockBytes);
    if (read.Lba + index == 0) {
      OverlayBytes(data, offset, extension->Layout.Floppy.BootSector, SECTOR_BYTES);
    }
  }
  bool keyed = true;
  if (index < sectors) {
    keyed = DecryptRun(extension, data.Bytes + BlockOffset(index, blockBytes), read.Lba + index, sectors - index);
  }
  return FinishRead(extension, irp, &read.View, data, keyed);
}

}  // namespace

NTSTATUS StartRead(FilterExtension* extension, PIRP irp, RequestView* view, ReadContext** context) {
  ULONG lba = 0;
  ULONG count = 0;
  if (!GetTransferRange(*view, &lba, &count)) {
    return SCSI_NOT_HANDLED;
  }
  return StartReadOfRange(extension, irp, view, lba, count, context);
}

NTSTATUS StartReadOfRange(FilterExtension* extension, PIRP irp, RequestView* view, ULONG lba, ULONG count,
                          ReadContext** context) {
  auto* read = static_cast<ReadContext*>(AllocateRequestRecord(extension));
  if (read == nullptr) {
    return FailScsiRequest(extension, irp, view, STATUS_INSUFFICIENT_RESOURCES);
  }
  *read = ReadContext{extension, *view, lba, count, 0, 0};
  *context = read;
  return STATUS_SUCCESS;
}

void TakeReadContext(PIRP irp, PVOID context, ReadContext* local) {
  PropagatePending(irp);
  auto* read = static_cast<ReadContext*>(context);
  *local = *read;
  FreeRequestRecord(read->Extension, read);
}

bool ReadCompletedGood(FilterExtension* extension, PIRP irp, RequestView* view) {
  // The sense inspection runs for every completion: it is what notices a medium change.
  const ULONG code = InspectCompletionSense(extension, irp, view);
  return NT_SUCCESS(irp->IoStatus.Status) && code == 0;
}

bool OpenReadCompletedGood(FilterExtension* extension, PIRP irp, RequestView* view) {
  if (!ReadCompletedGood(extension, irp, view)) {
    return false;
  }
  if (IsUnlockedState(extension->State)) {
    return true;
  }
  FailNotReady(extension, irp, view);
  return false;
}

NTSTATUS ReadDisk(FilterExtension* extension, PIRP irp, RequestView* view) {
  ReadContext* read = nullptr;
  const NTSTATUS status = StartRead(extension, irp, view, &read);
  if (status != STATUS_SUCCESS) {
    return status;
  }
  const ULONG dataStart = extension->Layout.Disk.DataStartSector;
  read->StartsAtSectorZero = read->Lba == 0;
  read->CoversHiddenSector = extension->FirstDataSectorValid != 0 && read->Lba <= dataStart &&
                             dataStart - read->Lba < read->Count;
  return ForwardWithRoutine(extension, irp, ReadDiskCompletion, read);
}

NTSTATUS ReadRemovable(FilterExtension* extension, PIRP irp, RequestView* view) {
  ULONG lba = 0;
  ULONG count = 0;
  if (!GetTransferRange(*view, &lba, &count)) {
    return SCSI_NOT_HANDLED;
  }
  if (!ShiftedRangeFits(extension, view, lba, count)) {
    // Refused before anything reaches the device: past the end of the data area, or a start that
    // the caller's CDB form cannot carry once shifted.
    const NTSTATUS answer =
        CompleteWithSense(extension, irp, view, SENSE_CODE_LBA_OUT_OF_RANGE, STATUS_IO_DEVICE_ERROR);
    ReleaseViewBuffer(view);
    CompleteScsiRequest(extension, irp, IO_NO_INCREMENT);
    return answer;
  }
  ReadContext* read = nullptr;
  const NTSTATUS status = StartReadOfRange(extension, irp, view, lba, count, &read);
  if (status != STATUS_SUCCESS) {
    return status;
  }
  CdbSetRange(view->Cdb, lba + extension->Layout.Disk.DataStartSector, count);
  return ForwardWithRoutine(extension, irp, ReadRemovableCompletion, read);
}

NTSTATUS ReadFloppy(FilterExtension* extension, PIRP irp, RequestView* view) {
  ReadContext* read = nullptr;
  const NTSTATUS status = StartRead(extension, irp, view, &read);
  if (status != STATUS_SUCCESS) {
    return status;
  }
  return ForwardWithRoutine(extension, irp, ReadFloppyCompletion, read);
}
