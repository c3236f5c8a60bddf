// The first reads of a medium whose state is not known yet: ReadUndetermined and its completion,
// and the filter's own read of LBA 0 that verifies the header when the caller's read did not
// cover it. The data of such a read is never deciphered.
#include "device/device_state.h"
#include "device/header_sector.h"
#include "scsi/buffer_mapping.h"
#include "scsi/locked_view.h"
#include "scsi/lower_request.h"
#include "scsi/media_paths.h"
#include "scsi/media_transfer.h"
#include "scsi/own_request_outcome.h"
#include "scsi/read_context.h"
#include "scsi/sector_zero_read.h"

namespace {

constexpr UCHAR SECTOR_ZERO_READ_CDB[10] = {SCSIOP_READ, 0, 0, 0, 0, 0, 0, 0, 1, 0};

// Size of the block to read at LBA 0. Before any capacity answer the record does not know the
// block size; the caller's own request tells how large its blocks are, and reading none at all
// would leave the header unread and take an encrypted medium for a plain one.
ULONG SectorZeroBytes(const FilterExtension* extension, const ReadContext& read) {
  if (extension->BlockSize != 0) {
    return extension->BlockSize;
  }
  const ULONG perBlock = read.View.DataTransferLength / read.Count;
  return perBlock > SECTOR_BYTES ? perBlock : SECTOR_BYTES;
}

// Verifies LBA 0 as it arrived in the caller's buffer. False when it cannot be mapped.
bool VerifyFromCallerData(FilterExtension* extension, PIRP irp, const RequestView* view) {
  BufferMapping mapping;
  if (!MapRequestBuffer(irp, view, &mapping)) {
    return false;
  }
  if (mapping.Address != nullptr) {
    VerifyHeaderSectorOf(extension, static_cast<const UCHAR*>(mapping.Address), view->KeyGeneration);
  }
  ReleaseBufferMapping(&mapping);
  return true;
}

// True when the caller's read brought in a whole header sector at LBA 0.
bool HoldsSectorZero(const ReadContext& read) {
  ULONG arrived = read.View.DataTransferLength;
  if (read.View.TransferLengthSlot != nullptr && *read.View.TransferLengthSlot < arrived) {
    arrived = *read.View.TransferLengthSlot;
  }
  return read.Lba == 0 && arrived >= SECTOR_BYTES;
}

NTSTATUS ReadUndeterminedCompletion(PDEVICE_OBJECT deviceObject, PIRP irp, PVOID context) {
  (void)deviceObject;
  ReadContext read;
  TakeReadContext(irp, context, &read);
  FilterExtension* extension = read.Extension;
  if (!ReadCompletedGood(extension, irp, &read.View)) {
    return FinishTakenRequest(extension, irp, &read.View, IO_NO_INCREMENT);
  }
  if (!HoldsSectorZero(read)) {
    if (SendSectorZeroRead(extension, irp, &read.View, read.View.Srb, SectorZeroBytes(extension, read))) {
      return STATUS_MORE_PROCESSING_REQUIRED;
    }
    irp->IoStatus.Status = STATUS_INSUFFICIENT_RESOURCES;
    irp->IoStatus.Information = 0;
    return FinishTakenRequest(extension, irp, &read.View, IO_NO_INCREMENT);
  }
  if (!VerifyFromCallerData(extension, irp, &read.View)) {
    FailScsiRequest(extension, irp, &read.View, STATUS_INSUFFICIENT_RESOURCES);
    return STATUS_MORE_PROCESSING_REQUIRED;
  }
  if (IsLockedState(extension->State)) {
    AnswerLockedAfterVerify(extension, irp, &read.View);
  }
  return FinishTakenRequest(extension, irp, &read.View, DATA_PATH_BOOST);
}

}  // namespace

NTSTATUS ReadUndetermined(FilterExtension* extension, PIRP irp, RequestView* view) {
  ReadContext* read = nullptr;
  const NTSTATUS status = StartRead(extension, irp, view, &read);
  if (status != STATUS_SUCCESS) {
    return status;
  }
  return ForwardWithRoutine(extension, irp, ReadUndeterminedCompletion, read);
}

bool SendSectorZeroRead(FilterExtension* extension, PIRP upperIrp, const RequestView* view,
                        PSCSI_REQUEST_BLOCK upperSrb, ULONG blockBytes) {
  LowerRequest* request =
      BuildLowerRequest(extension, upperIrp, view, SECTOR_ZERO_READ_CDB, sizeof(SECTOR_ZERO_READ_CDB),
                        SRB_FLAGS_DATA_IN, blockBytes, SectorZeroReadCompletion, 0, upperSrb);
  if (request == nullptr) {
    return false;
  }
  // The sector is read from now on: a medium forgotten before this point (by the request this read
  // follows, say) does not stop its verification, one forgotten afterwards does.
  request->View.KeyGeneration = ReadKeyGeneration(extension);
  IoCallDriver(extension->LowerDevice, request->IrpToSend);
  return true;
}

NTSTATUS SectorZeroReadCompletion(PDEVICE_OBJECT deviceObject, PIRP irp, PVOID context) {
  (void)deviceObject;
  PropagatePending(irp);
  auto* request = static_cast<LowerRequest*>(context);
  FilterExtension* extension = request->Extension;
  PIRP upperIrp = request->UpperIrp;
  const NTSTATUS status = irp->IoStatus.Status;
  KPRIORITY boost = IO_NO_INCREMENT;
  if (NT_SUCCESS(status)) {
    // A medium decided meanwhile (by another first read, say) is not verified again: that could
    // take an open medium back to its locked state. Nor is a sector read before the medium was
    // forgotten taken for the present medium's.
    VerifyHeaderSectorOf(extension, static_cast<const UCHAR*>(request->Buffer), request->View.KeyGeneration);
    if (IsLockedState(extension->State)) {
      AnswerLockedAfterVerify(extension, upperIrp, &request->View);
    } else {
      boost = DATA_PATH_BOOST;
    }
  } else {
    FailWithOwnOutcome(upperIrp, request, status);
  }
  ReleaseViewBuffer(&request->View);
  FreeLowerRequest(request);
  CompleteScsiRequest(extension, upperIrp, boost);
  return STATUS_MORE_PROCESSING_REQUIRED;
}
