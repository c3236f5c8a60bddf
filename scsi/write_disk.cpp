// The encrypting write path of the disk layout: WriteDisk, its completion routine and the
// filter's own write of the relocated sector 0.
//
// The disk layout keeps three things equal: FirstDataSector (the cache) holds the plain sector 0
// that the medium holds, DataStartSector on the medium holds it enciphered as sector 0, and LBA 0
// on the medium (the header) is never written by the host. A write that brings a new sector 0
// sends it to DataStartSector and updates the cache only once the medium has it, so a failed
// write never leaves the cache showing data that is not stored.
#include "crypto/sector_cipher.h"
#include "device/device_state.h"
#include "format/byte_order.h"
#include "scsi/locked_view.h"
#include "scsi/lower_request.h"
#include "scsi/media_paths.h"
#include "scsi/media_transfer.h"
#include "scsi/own_request_outcome.h"
#include "scsi/write_context.h"

namespace {

constexpr ULONG DEFERRED_LOCK_BLANK_READS = 3;
constexpr ULONG WRITE10_LBA_OFFSET = 2;

// Stores the plain block 0 the medium now holds: its first 512 bytes, and the rest of a larger
// block (tail, FirstDataTailBytes long) in FirstDataTail. The valid byte is read by every read of
// the layout on other processors without a lock, so it is written only when it changes.
void CacheSectorZero(FilterExtension* extension, const UCHAR* sector, const UCHAR* tail) {
  RtlCopyMemory(extension->Layout.Disk.FirstDataSector, sector, SECTOR_BYTES);
  const ULONG tailBytes = FirstDataTailBytes(extension);
  if (tailBytes != 0 && tail != nullptr) {
    RtlCopyMemory(extension->FirstDataTail, tail, tailBytes);
  }
  if (extension->FirstDataSectorValid != 1) {
    extension->FirstDataSectorValid = 1;
  }
}

// Adds bytes to the length the request from above reports as transferred.
void AddTransferred(PIRP irp, const RequestView* view, ULONG bytes) {
  if (view->TransferLengthSlot != nullptr) {
    *view->TransferLengthSlot += bytes;
  }
  if (view->Srb != nullptr) {
    irp->IoStatus.Information += bytes;
  }
}

// A lock requested on a fixed disk takes effect at the host's next write of sector 0 alone, which
// is swallowed with success: the medium is locked, the key is gone, and the next reads see zeros.
// A longer write from sector 0 brings other blocks too and goes out as any write does.
NTSTATUS AnswerDeferredLock(FilterExtension* extension, PIRP irp, RequestView* view) {
  view->Srb->SrbStatus = SRB_STATUS_SUCCESS;
  view->Srb->ScsiStatus = SCSISTAT_GOOD;
  irp->IoStatus.Status = STATUS_SUCCESS;
  irp->IoStatus.Information = view->DataTransferLength;
  ReleaseViewBuffer(view);
  CompleteScsiRequest(extension, irp, DATA_PATH_BOOST);
  return STATUS_SUCCESS;
}

// Places the plain block 0 made of sector (512 bytes) and tail (the rest of a larger block, or
// null for zeros) at block, blockBytes long.
void AssembleBlockZero(const FilterExtension* extension, PUCHAR block, ULONG blockBytes, const UCHAR* sector,
                       const UCHAR* tail) {
  RtlCopyMemory(block, sector, SECTOR_BYTES);
  if (blockBytes <= SECTOR_BYTES) {
    return;
  }
  const ULONG tailBytes = FirstDataTailBytes(extension);
  RtlZeroMemory(block + SECTOR_BYTES, blockBytes - SECTOR_BYTES);
  if (tail != nullptr && tailBytes != 0) {
    RtlCopyMemory(block + SECTOR_BYTES, tail, tailBytes < blockBytes - SECTOR_BYTES ? tailBytes : blockBytes - SECTOR_BYTES);
  }
}

// Completion of the filter's own write of block 0 at DataStartSector. Its buffer holds the
// enciphered block followed by the plain block, which is cached once the write succeeded.
NTSTATUS SectorZeroWriteCompletion(PDEVICE_OBJECT deviceObject, PIRP irp, PVOID context) {
  (void)deviceObject;
  PropagatePending(irp);
  auto* request = static_cast<LowerRequest*>(context);
  FilterExtension* extension = request->Extension;
  PIRP upperIrp = request->UpperIrp;
  const NTSTATUS status = irp->IoStatus.Status;
  KPRIORITY boost = IO_NO_INCREMENT;
  if (NT_SUCCESS(status)) {
    // The medium holds the sector now; the cache takes it only while the medium it describes is
    // still the one open under the key the sector was enciphered with.
    const ULONG blockBytes = MediumBlockBytes(extension);
    if (KeyGenerationHolds(extension, request->View.KeyGeneration)) {
      const UCHAR* plain = static_cast<const UCHAR*>(request->Buffer) + blockBytes;
      CacheSectorZero(extension, plain, plain + SECTOR_BYTES);
    }
    AddTransferred(upperIrp, &request->View, request->Srb.DataTransferLength);
    boost = DATA_PATH_BOOST;
  } else {
    FailWithOwnOutcome(upperIrp, request, status);
  }
  ReleaseViewBuffer(&request->View);
  FreeLowerRequest(request);
  CompleteScsiRequest(extension, upperIrp, boost);
  return STATUS_MORE_PROCESSING_REQUIRED;
}

// Writes the image of sector 0 to DataStartSector after the rest of a write that started at LBA 0
// went out without it, enciphered under the key the write was dispatched under. Returns
// STATUS_PENDING once it is sent, STATUS_INSUFFICIENT_RESOURCES when it could not be built, or
// STATUS_DEVICE_NOT_READY when that key is gone (nothing sent).
NTSTATUS SendSectorZeroWrite(FilterExtension* extension, PIRP irp, const WriteContext* write) {
  const ULONG blockBytes = MediumBlockBytes(extension);
  UCHAR cdb[10] = {SCSIOP_WRITE, 0, 0, 0, 0, 0, 0, 0, 1, 0};
  StoreBe32(cdb + WRITE10_LBA_OFFSET, extension->Layout.Disk.DataStartSector);
  // One buffer: the block sent, then the plain block kept for the cache.
  LowerRequest* request = BuildLowerRequest(extension, irp, &write->View, cdb, sizeof(cdb), SRB_FLAGS_DATA_OUT,
                                            2 * blockBytes, SectorZeroWriteCompletion, 0, write->View.Srb);
  if (request == nullptr) {
    return STATUS_INSUFFICIENT_RESOURCES;
  }
  auto* buffer = static_cast<UCHAR*>(request->Buffer);
  request->Srb.DataTransferLength = blockBytes;
  AssembleBlockZero(extension, buffer + blockBytes, blockBytes, write->NewFirstDataSector, write->NewFirstDataTail);
  const bool keyed = SectorEncrypt(&extension->SectorCipher, buffer, buffer + blockBytes, 0, 1, blockBytes);
  if (!WriteStillKeyed(extension, write, keyed)) {
    RtlZeroMemory(buffer, 2 * blockBytes);
    FreeLowerRequest(request);
    return STATUS_DEVICE_NOT_READY;
  }
  IoCallDriver(extension->LowerDevice, request->IrpToSend);
  return STATUS_PENDING;
}

// True when the block that carries the image of sector 0 reached the medium: the device moved
// the bytes up to its end (all of them when the write went well, the leading ones when it failed
// part way).
bool ImageReachedMedium(const FilterExtension* extension, const WriteContext* write) {
  if (!write->OnlySectorZero && !write->CoversHiddenSector) {
    return false;
  }
  const ULONG blockBytes = MediumBlockBytes(extension);
  // The request's range starts at LBA 1 unless sector 0 was written alone.
  const ULONG index = write->OnlySectorZero ? 0 : extension->Layout.Disk.DataStartSector - 1;
  const ULONG moved = write->View.TransferLengthSlot != nullptr ? *write->View.TransferLengthSlot : 0;
  return moved >= BlockOffset(index + 1, blockBytes);
}

NTSTATUS WriteDiskCompletion(PDEVICE_OBJECT deviceObject, PIRP irp, PVOID context) {
  (void)deviceObject;
  auto* write = static_cast<WriteContext*>(context);
  FilterExtension* extension = write->Extension;
  RestoreCallerRequest(irp, write);
  const ULONG code = InspectCompletionSense(extension, irp, &write->View);
  const bool good = NT_SUCCESS(irp->IoStatus.Status) && code == 0;
  // A lock or medium change since dispatch: the cache no longer describes the medium the write
  // went to, and the rest of the write has no key to be enciphered with.
  const bool sameKey = KeyGenerationHolds(extension, write->View.KeyGeneration);
  if (write->StartsAtSectorZero && sameKey && ImageReachedMedium(extension, write)) {
    CacheSectorZero(extension, write->NewFirstDataSector, write->NewFirstDataTail);
  }
  if (!good) {
    return FinishWrite(irp, write, IO_NO_INCREMENT);
  }
  if (write->StartsAtSectorZero && !write->OnlySectorZero && !write->CoversHiddenSector) {
    const NTSTATUS sent = SendSectorZeroWrite(extension, irp, write);
    if (sent == STATUS_PENDING) {
      FreeWriteContext(write);
      return STATUS_MORE_PROCESSING_REQUIRED;
    }
    if (sent == STATUS_DEVICE_NOT_READY) {
      AnswerWithoutKey(extension, irp, &write->View);
    } else {
      irp->IoStatus.Status = sent;
      irp->IoStatus.Information = 0;
    }
    return FinishWrite(irp, write, IO_NO_INCREMENT);
  }
  if (write->StartsAtSectorZero && write->CoversHiddenSector) {
    // The skipped block went out inside this write as the image of sector 0.
    AddTransferred(irp, &write->View, MediumBlockBytes(extension));
  }
  return FinishWrite(irp, write, DATA_PATH_BOOST);
}

// Where a write of the disk layout goes: LBA 0 alone is sent to DataStartSector; a longer write
// from LBA 0 skips its first block, whose image then goes to DataStartSector inside the write
// (when the range holds it) or in a write of its own. Any range sent that holds DataStartSector
// carries the image of sector 0 there in place of the caller's block, so no write of the host
// ever replaces it.
WritePlan PlanDiskWrite(const FilterExtension* extension, WriteContext* write, ULONG lba, ULONG count) {
  WritePlan plan{lba, count, 0, write->View.DataTransferLength, lba == 0};
  if (lba == 0) {
    write->StartsAtSectorZero = 1;
    write->OnlySectorZero = count == 1;
  }
  if (write->OnlySectorZero) {
    return plan;
  }
  if (lba == 0) {
    const ULONG blockBytes = MediumBlockBytes(extension);
    plan.Lba = 1;
    plan.Count = count - 1;
    plan.SourceOffset = blockBytes;
    plan.Length -= blockBytes;
  }
  const ULONG dataStart = extension->Layout.Disk.DataStartSector;
  write->CoversHiddenSector = dataStart >= plan.Lba && dataStart - plan.Lba < plan.Count;
  return plan;
}

}  // namespace

NTSTATUS WriteDisk(FilterExtension* extension, PIRP irp, RequestView* view) {
  ULONG lba = 0;
  ULONG count = 0;
  if (!GetTransferRange(*view, &lba, &count)) {
    return SCSI_NOT_HANDLED;
  }
  if ((extension->Flags2 & FLAG2_LOCK_PENDING) && view->Srb != nullptr && lba == 0 && count == 1 &&
      CarryOutDeferredLock(extension, DEFERRED_LOCK_BLANK_READS)) {
    return AnswerDeferredLock(extension, irp, view);
  }
  NTSTATUS answer = STATUS_SUCCESS;
  WriteContext* write = StartWrite(extension, irp, view, count, &answer);
  if (write == nullptr) {
    return answer;
  }
  const WritePlan plan = PlanDiskWrite(extension, write, lba, count);
  PUCHAR output = EncipherIntoBounce(extension, irp, write, plan, &answer);
  if (output == nullptr) {
    return answer;
  }
  const ULONG dataStart = extension->Layout.Disk.DataStartSector;
  if (write->CoversHiddenSector) {
    // The block 0 this write brings, or else the one the medium holds now, whole.
    const bool brought = write->StartsAtSectorZero != 0;
    const ULONG blockBytes = MediumBlockBytes(extension);
    PUCHAR image = output + BlockOffset(dataStart - plan.Lba, blockBytes);
    AssembleBlockZero(extension, image, blockBytes,
                      brought ? write->NewFirstDataSector : extension->Layout.Disk.FirstDataSector,
                      brought ? write->NewFirstDataTail : extension->FirstDataTail);
    const bool keyed = SectorEncrypt(&extension->SectorCipher, image, image, 0, 1, blockBytes);
    if (!WriteStillKeyed(extension, write, keyed)) {
      return AbandonUnkeyedWrite(extension, irp, write);
    }
  }
  if (write->StartsAtSectorZero) {
    // LBA 0 of the medium, the header, is never written through this path.
    CdbSetRange(view->Cdb, write->OnlySectorZero ? dataStart : plan.Lba, plan.Count);
    write->CdbChanged = 1;
  }
  return ForwardWithRoutine(extension, irp, WriteDiskCompletion, write);
}
