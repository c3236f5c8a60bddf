// The steps every write routine shares: the context, the bounce buffer and its substitution in
// the request, the encryption, and putting the caller's request back together on completion.
#include "crypto/sector_cipher.h"
#include "device/device_state.h"
#include "scsi/buffer_mapping.h"
#include "scsi/locked_view.h"
#include "scsi/media_transfer.h"
#include "scsi/write_context.h"

namespace {

// A bounce buffer behind the record goes with the record.
void FreeBounce(WriteContext* context) {
  if (context->Bounce != nullptr && !BounceInRecord(context)) {
    FreeLargeBounce(context->Bounce);
    context->Bounce = nullptr;
  }
}

// Fails a write whose preparation ran out of resources: nothing was sent and the request is the
// caller's as it came.
PUCHAR FailPreparation(FilterExtension* extension, PIRP irp, WriteContext* context, BufferMapping* mapping) {
  if (mapping != nullptr) {
    ReleaseBufferMapping(mapping);
  }
  RequestView view = context->View;
  FreeWriteContext(context);
  FailScsiRequest(extension, irp, &view, STATUS_INSUFFICIENT_RESOURCES);
  return nullptr;
}

// The caller's plain data: the mapped request buffer for an SRB, the copy saved in Bounce for a
// pass-through request (whose own buffer takes the ciphertext). Null when not all of it is
// addressable.
const UCHAR* PlainSource(const WriteContext* context, const BufferMapping* mapping) {
  if (context->View.Srb == nullptr) {
    return static_cast<const UCHAR*>(context->Bounce);
  }
  if (mapping->Address == nullptr || mapping->Length < context->View.DataTransferLength) {
    return nullptr;
  }
  return static_cast<const UCHAR*>(mapping->Address);
}

// The caller's CDB, its bytes past the CDB's length zero.
void SaveCdb(WriteContext* write, const RequestView& view) {
  const ULONG cdbBytes = view.CdbLength < SAVED_CDB_BYTES ? view.CdbLength : SAVED_CDB_BYTES;
  RtlZeroMemory(write->SavedCdb, SAVED_CDB_BYTES);
  RtlCopyMemory(write->SavedCdb, view.Cdb, cdbBytes);
}

}  // namespace

WriteContext* StartWrite(FilterExtension* extension, PIRP irp, RequestView* view, ULONG count, NTSTATUS* answer) {
  // Only data that is there is enciphered: a request naming more blocks than it carries would
  // otherwise have the cipher read past the caller's buffer and write past the bounce buffer.
  if (BlockOffset(count, MediumBlockBytes(extension)) > view->DataTransferLength) {
    *answer = RefuseWrite(extension, irp, view, SENSE_CODE_INVALID_FIELD, STATUS_IO_DEVICE_ERROR);
    return nullptr;
  }
  const ULONG dataLength = view->DataTransferLength;
  const ULONG bounceBytes = dataLength > BOUNCE_MIN_BYTES ? dataLength : BOUNCE_MIN_BYTES;
  const bool bounceInRecord = bounceBytes <= BOUNCE_LIST_BYTES;
  auto* write = static_cast<WriteContext*>(bounceInRecord ? AllocateWriteRecord(extension)
                                                          : AllocateRequestRecord(extension));
  if (write == nullptr) {
    *answer = FailScsiRequest(extension, irp, view, STATUS_INSUFFICIENT_RESOURCES);
    return nullptr;
  }
  // Field by field rather than one block zeroing: for a record this small the stores cost less
  // than a string instruction's start-up, and this runs for every write.
  write->Extension = extension;
  write->View = *view;
  write->SavedMdl = irp->MdlAddress;
  write->BounceMdl = nullptr;
  write->CdbChanged = 0;
  SaveCdb(write, *view);
  write->StartsAtSectorZero = 0;
  write->OnlySectorZero = 0;
  write->CoversHiddenSector = 0;
  write->Bounce = bounceInRecord ? WriteRecordBounce(write) : nullptr;
  write->BounceBytes = bounceBytes;
  write->NewFirstDataTail = nullptr;
  *answer = STATUS_SUCCESS;
  return write;
}

PUCHAR EncipherIntoBounce(FilterExtension* extension, PIRP irp, WriteContext* context, const WritePlan& plan,
                          NTSTATUS* answer) {
  *answer = STATUS_INSUFFICIENT_RESOURCES;
  const ULONG dataLength = context->View.DataTransferLength;
  if (context->Bounce == nullptr) {
    context->Bounce = AllocateLargeBounce(context->BounceBytes);
    if (context->Bounce == nullptr) {
      return FailPreparation(extension, irp, context, nullptr);
    }
  }
  const ULONG tailBytes = plan.CaptureSectorZero ? FirstDataTailBytes(extension) : 0;
  if (tailBytes != 0) {
    context->NewFirstDataTail = static_cast<PUCHAR>(ExAllocatePoolWithTag(NonPagedPool, tailBytes, EncP));
    if (context->NewFirstDataTail == nullptr) {
      return FailPreparation(extension, irp, context, nullptr);
    }
  }
  BufferMapping mapping;
  if (!MapRequestBuffer(irp, &context->View, &mapping)) {
    return FailPreparation(extension, irp, context, nullptr);
  }
  PUCHAR output = SubstituteWriteBuffer(extension, context, irp, plan.Length);
  if (output == nullptr) {
    return FailPreparation(extension, irp, context, &mapping);
  }
  const UCHAR* plain = PlainSource(context, &mapping);
  if (plain == nullptr) {
    RestoreWriteBuffer(context, irp);
    return FailPreparation(extension, irp, context, &mapping);
  }
  if (plan.CaptureSectorZero) {
    const ULONG bytes = dataLength < SECTOR_BYTES ? dataLength : SECTOR_BYTES;
    RtlZeroMemory(context->NewFirstDataSector + bytes, SECTOR_BYTES - bytes);
    RtlCopyMemory(context->NewFirstDataSector, plain, bytes);
    // StartWrite saw data for whole blocks, so a block 0 larger than 512 bytes is all there.
    if (tailBytes != 0) {
      RtlZeroMemory(context->NewFirstDataTail, tailBytes);
      const ULONG rest = dataLength - bytes;
      RtlCopyMemory(context->NewFirstDataTail, plain + bytes, rest < tailBytes ? rest : tailBytes);
    }
  }
  const ULONG blockBytes = MediumBlockBytes(extension);
  const bool keyed =
      SectorEncrypt(&extension->SectorCipher, output, plain + plan.SourceOffset, plan.Lba, plan.Count, blockBytes);
  ReleaseBufferMapping(&mapping);
  if (!WriteStillKeyed(extension, context, keyed)) {
    *answer = AbandonUnkeyedWrite(extension, irp, context);
    return nullptr;
  }
  // Bytes past the last whole block never carry plain data or stale pool to the medium.
  const ULONGLONG enciphered = BlockOffset(plan.Count, blockBytes);
  if (enciphered < plan.Length) {
    RtlZeroMemory(output + enciphered, static_cast<SIZE_T>(plan.Length - enciphered));
  }
  *answer = STATUS_SUCCESS;
  return output;
}

void FreeWriteContext(WriteContext* context) {
  FreeBounce(context);
  if (context->NewFirstDataTail != nullptr) {
    ExFreePoolWithTag(context->NewFirstDataTail, EncP);
  }
  if (BounceInRecord(context)) {
    FreeWriteRecord(context->Extension, context);
  } else {
    FreeRequestRecord(context->Extension, context);
  }
}

bool WriteStillKeyed(FilterExtension* extension, const WriteContext* context, bool keyed) {
  return keyed && KeyGenerationHolds(extension, context->View.KeyGeneration);
}

NTSTATUS AbandonUnkeyedWrite(FilterExtension* extension, PIRP irp, WriteContext* context) {
  RestoreWriteBuffer(context, irp);
  RequestView view = context->View;
  FreeWriteContext(context);
  const NTSTATUS answer = AnswerWithoutKey(extension, irp, &view);
  ReleaseViewBuffer(&view);
  CompleteScsiRequest(extension, irp, IO_NO_INCREMENT);
  return answer;
}

PUCHAR SubstituteWriteBuffer(FilterExtension* extension, WriteContext* context, PIRP irp, ULONG length) {
  (void)extension;
  const RequestView& view = context->View;
  if (view.Srb != nullptr) {
    PMDL mdl;
    if (BounceInRecord(context)) {
      // The record carries the room for its bounce buffer's MDL.
      mdl = WriteRecordMdl(context);
      MmInitializeMdl(mdl, context->Bounce, length);
    } else {
      mdl = IoAllocateMdl(context->Bounce, length, FALSE, FALSE, nullptr);
      if (mdl == nullptr) {
        return nullptr;
      }
    }
    MmBuildMdlForNonPagedPool(mdl);
    context->BounceMdl = mdl;
    irp->MdlAddress = mdl;
    view.Srb->DataBuffer = context->Bounce;
    view.Srb->DataTransferLength = length;
    return static_cast<PUCHAR>(context->Bounce);
  }
  if (view.PassThrough != nullptr || view.PassThroughDirect != nullptr) {
    RtlCopyMemory(context->Bounce, view.DataBuffer, view.DataTransferLength);
    *view.TransferLengthSlot = length;
    return static_cast<PUCHAR>(view.DataBuffer);
  }
  return nullptr;
}

void RestoreWriteBuffer(WriteContext* context, PIRP irp) {
  const RequestView& view = context->View;
  if (view.Srb != nullptr) {
    view.Srb->DataBuffer = view.DataBuffer;
    irp->MdlAddress = context->SavedMdl;
    if (context->BounceMdl != nullptr && !BounceInRecord(context)) {
      IoFreeMdl(context->BounceMdl);
    }
    context->BounceMdl = nullptr;
    return;
  }
  RtlCopyMemory(view.DataBuffer, context->Bounce, view.DataTransferLength);
}

void RestoreCallerRequest(PIRP irp, WriteContext* context) {
  PropagatePending(irp);
  RestoreWriteBuffer(context, irp);
  FreeBounce(context);
  if (context->CdbChanged) {
    RtlCopyMemory(context->View.Cdb, context->SavedCdb,
                  context->View.CdbLength < SAVED_CDB_BYTES ? context->View.CdbLength : SAVED_CDB_BYTES);
  }
}

NTSTATUS FinishWrite(PIRP irp, WriteContext* context, KPRIORITY boost) {
  FilterExtension* extension = context->Extension;
  RequestView view = context->View;
  FreeWriteContext(context);
  return FinishTakenRequest(extension, irp, &view, boost);
}

NTSTATUS RefuseWrite(FilterExtension* extension, PIRP irp, RequestView* view, ULONG senseCode, NTSTATUS status) {
  const NTSTATUS answer = CompleteWithSense(extension, irp, view, senseCode, status);
  ReleaseViewBuffer(view);
  CompleteScsiRequest(extension, irp, IO_NO_INCREMENT);
  return answer;
}
