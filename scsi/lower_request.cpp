// SendSrbSynchronous, BuildLowerRequest with its queue flush, FreeLowerRequest.
#include "scsi/lower_request.h"

namespace {

constexpr ULONG SRB_DEFAULT_FLAGS = SRB_FLAGS_PORT_DRIVER_ALLOCSENSE | SRB_FLAGS_NO_QUEUE_FREEZE |
                                    SRB_FLAGS_DISABLE_SYNCH_TRANSFER;  // 0x00200108
constexpr ULONG SRB_TIMEOUT_SECONDS = 10;
constexpr UCHAR MAX_CDB_BYTES = 16;
constexpr UCHAR SENSE_ASC_OFFSET = 12;
constexpr UCHAR SENSE_ASCQ_OFFSET = 13;

// Record of one synchronous send (pool tag EncS).
struct SrbBlock {
  SCSI_REQUEST_BLOCK Srb;
  FilterExtension* Owner;
  UCHAR Sense[LOWER_SENSE_BYTES];
};

// Fills an SRB with the defaults of every command the filter builds.
void FillSrbDefaults(PSCSI_REQUEST_BLOCK srb, const UCHAR* cdb, UCHAR cdbLength, ULONG requestFlags, PVOID buffer,
                     ULONG length, PUCHAR sense) {
  const UCHAR cdbBytes = cdbLength < MAX_CDB_BYTES ? cdbLength : MAX_CDB_BYTES;
  srb->Length = SCSI_REQUEST_BLOCK_SIZE;
  srb->Function = SRB_FUNCTION_EXECUTE_SCSI;
  srb->QueueAction = SRB_SIMPLE_TAG_REQUEST;
  srb->SrbFlags = requestFlags | SRB_DEFAULT_FLAGS;
  srb->TimeOutValue = SRB_TIMEOUT_SECONDS;
  srb->SenseInfoBuffer = sense;
  srb->SenseInfoBufferLength = LOWER_SENSE_BYTES;
  srb->CdbLength = cdbBytes;
  RtlCopyMemory(srb->Cdb, cdb, cdbBytes);
  srb->DataBuffer = buffer;
  srb->DataTransferLength = length;
}

// A request with one location more than the lower device needs, zeroed and initialised.
PIRP AllocateLowerIrp(FilterExtension* extension) {
  const CHAR stackSize = static_cast<CHAR>(extension->LowerDevice->StackSize + 1);
  PIRP irp = IoAllocateIrp(stackSize, FALSE);
  if (irp != nullptr) {
    IoInitializeIrp(irp, IoSizeOfIrp(stackSize), stackSize);
  }
  return irp;
}

// Points the request's first location at the SRB and installs the completion routine.
void PrepareScsiLocation(PIRP irp, PSCSI_REQUEST_BLOCK srb, PIO_COMPLETION_ROUTINE completion, PVOID context) {
  PIO_STACK_LOCATION next = IoGetNextIrpStackLocation(irp);
  next->MajorFunction = IRP_MJ_SCSI;
  next->MinorFunction = 0;
  next->Parameters.Scsi.Srb = srb;
  srb->OriginalRequest = irp;
  IoSetCompletionRoutine(irp, completion, context, TRUE, TRUE, TRUE);
}

// The request's data MDL, unlocked and freed.
void FreeRequestMdl(PIRP irp) {
  PMDL mdl = irp->MdlAddress;
  if (mdl == nullptr) {
    return;
  }
  if (mdl->MdlFlags & MDL_PAGES_LOCKED) {
    MmUnlockPages(mdl);
  }
  IoFreeMdl(mdl);
  irp->MdlAddress = nullptr;
}

// The status a synchronous command reports, from its SRB: a failed SRB is a device error, or the
// more precise write-protect or medium-change status when its sense data says so.
NTSTATUS SynchronousOutcome(const SrbBlock& block, NTSTATUS status) {
  const SCSI_REQUEST_BLOCK& srb = block.Srb;
  if (SRB_STATUS(srb.SrbStatus) == SRB_STATUS_SUCCESS) {
    return status;
  }
  status = STATUS_IO_DEVICE_ERROR;
  const ULONG senseBytes = srb.SenseInfoBufferLength < LOWER_SENSE_BYTES ? srb.SenseInfoBufferLength
                                                                          : LOWER_SENSE_BYTES;
  if ((srb.SrbStatus & SRB_STATUS_AUTOSENSE_VALID) && senseBytes > SENSE_ASCQ_OFFSET) {
    const UCHAR asc = block.Sense[SENSE_ASC_OFFSET];
    const UCHAR ascq = block.Sense[SENSE_ASCQ_OFFSET];
    if (asc == SCSI_ADSENSE_WRITE_PROTECT && ascq == 0) {
      status = STATUS_MEDIA_WRITE_PROTECTED;
    } else if (asc == SCSI_ADSENSE_MEDIUM_CHANGED && ascq == 0) {
      status = STATUS_VERIFY_REQUIRED;
    }
  }
  return status;
}

// Completion of a synchronous send: hands the outcome to the waiter. The request and its MDL are
// freed before the waiter is woken, so nothing of the send is outstanding once it returns.
NTSTATUS SyncSrbCompletion(PDEVICE_OBJECT deviceObject, PIRP irp, PVOID context) {
  (void)deviceObject;
  (void)context;
  *irp->UserIosb = irp->IoStatus;
  PKEVENT event = irp->UserEvent;
  FreeRequestMdl(irp);
  IoFreeIrp(irp);
  KeSetEvent(event, IO_NO_INCREMENT, FALSE);
  return STATUS_MORE_PROCESSING_REQUIRED;
}

// Completion of the queue flush sent ahead of a LowerRequest: sends the main request, or, when the
// flush failed, fails the upper request with the flush's status and frees the unsent main request.
NTSTATUS QueueFlushCompletion(PDEVICE_OBJECT deviceObject, PIRP irp, PVOID context) {
  (void)deviceObject;
  auto* request = static_cast<LowerRequest*>(context);
  const NTSTATUS status = irp->IoStatus.Status;
  IoFreeIrp(irp);
  request->FlushIrp = nullptr;
  request->IrpToSend = request->MainIrp;
  if (NT_SUCCESS(status)) {
    IoCallDriver(request->Extension->LowerDevice, request->IrpToSend);
    return STATUS_MORE_PROCESSING_REQUIRED;
  }
  FailScsiRequest(request->Extension, request->UpperIrp, &request->View, status);
  FreeLowerRequest(request);
  return STATUS_MORE_PROCESSING_REQUIRED;
}

// Builds the queue flush that must run before the main request. False when no request is left.
bool BuildQueueFlush(LowerRequest* request) {
  PIRP flush = AllocateLowerIrp(request->Extension);
  if (flush == nullptr) {
    return false;
  }
  request->FlushSrb.Length = SCSI_REQUEST_BLOCK_SIZE;
  request->FlushSrb.Function = SRB_FUNCTION_FLUSH_QUEUE;
  PrepareScsiLocation(flush, &request->FlushSrb, QueueFlushCompletion, request);
  request->MainIrp = request->IrpToSend;
  request->FlushIrp = flush;
  request->IrpToSend = flush;
  return true;
}

// Allocates the data buffer of a LowerRequest. False when pool is exhausted.
bool AllocateLowerBuffer(LowerRequest* request, ULONG transferLength) {
  if (transferLength == 0) {
    return true;
  }
  const ULONG bytes = transferLength > LOWER_MIN_BUFFER_BYTES ? transferLength : LOWER_MIN_BUFFER_BYTES;
  request->Buffer = ExAllocatePoolWithTag(NonPagedPool, bytes, EncP);
  if (request->Buffer == nullptr) {
    return false;
  }
  RtlZeroMemory(request->Buffer, transferLength);
  return true;
}

// Allocates the main request, with an MDL over the data buffer when there is a data phase.
bool BuildMainIrp(LowerRequest* request, ULONG transferLength, PIO_COMPLETION_ROUTINE completion) {
  PIRP irp = AllocateLowerIrp(request->Extension);
  if (irp == nullptr) {
    return false;
  }
  request->IrpToSend = irp;
  if (transferLength != 0) {
    PMDL mdl = IoAllocateMdl(request->Buffer, transferLength, FALSE, FALSE, irp);
    if (mdl == nullptr) {
      return false;
    }
    MmProbeAndLockPages(mdl, KernelMode, IoWriteAccess);
  }
  PrepareScsiLocation(irp, &request->Srb, completion, request);
  return true;
}

}  // namespace

NTSTATUS SendSrbSynchronous(FilterExtension* extension, const UCHAR* cdb, UCHAR cdbLength, ULONG requestFlags,
                            PVOID buffer, ULONG length) {
  auto* block = static_cast<SrbBlock*>(ExAllocatePoolWithTag(NonPagedPool, sizeof(SrbBlock), EncS));
  if (block == nullptr) {
    return STATUS_INSUFFICIENT_RESOURCES;
  }
  RtlZeroMemory(block, sizeof(SrbBlock));
  block->Owner = extension;
  FillSrbDefaults(&block->Srb, cdb, cdbLength, requestFlags, buffer, length, block->Sense);
  KEVENT event;
  KeInitializeEvent(&event, NotificationEvent, FALSE);
  IO_STATUS_BLOCK ioStatus{STATUS_PENDING, 0};
  PIRP irp = AllocateLowerIrp(extension);
  if (irp == nullptr) {
    ExFreePoolWithTag(block, EncS);
    return STATUS_INSUFFICIENT_RESOURCES;
  }
  PrepareScsiLocation(irp, &block->Srb, SyncSrbCompletion, block);
  irp->UserEvent = &event;
  irp->UserIosb = &ioStatus;
  if (buffer != nullptr && length != 0) {
    PMDL mdl = IoAllocateMdl(buffer, length, FALSE, FALSE, irp);
    if (mdl == nullptr) {
      IoFreeIrp(irp);
      ExFreePoolWithTag(block, EncS);
      return STATUS_INSUFFICIENT_RESOURCES;
    }
    MmProbeAndLockPages(mdl, KernelMode, IoModifyAccess);
  }
  if (IoCallDriver(extension->LowerDevice, irp) == STATUS_PENDING) {
    KeWaitForSingleObject(&event, Executive, KernelMode, FALSE, nullptr);
  }
  // The completion routine copied the request's own status: a request that completed later with
  // a failure must not be reported as the wait's success.
  const NTSTATUS status = SynchronousOutcome(*block, ioStatus.Status);
  ExFreePoolWithTag(block, EncS);
  return status;
}

LowerRequest* BuildLowerRequest(FilterExtension* extension, PIRP upperIrp, const RequestView* view, const UCHAR* cdb,
                                UCHAR cdbLength, ULONG requestFlags, ULONG transferLength,
                                PIO_COMPLETION_ROUTINE completion, ULONG userContext, PSCSI_REQUEST_BLOCK upperSrb) {
  auto* request = static_cast<LowerRequest*>(ExAllocatePoolWithTag(NonPagedPool, sizeof(LowerRequest), EncS));
  if (request == nullptr) {
    return nullptr;
  }
  RtlZeroMemory(request, sizeof(LowerRequest));
  request->Extension = extension;
  request->UpperIrp = upperIrp;
  request->View = *view;
  request->UserContext = userContext;
  if (transferLength == 0) {
    requestFlags &= ~SRB_FLAGS_UNSPECIFIED_DIRECTION;
  }
  bool built = AllocateLowerBuffer(request, transferLength);
  if (built) {
    FillSrbDefaults(&request->Srb, cdb, cdbLength, requestFlags, request->Buffer, transferLength, request->Sense);
    request->Owner = extension;
    built = BuildMainIrp(request, transferLength, completion);
  }
  if (built && upperSrb != nullptr && (upperSrb->SrbStatus & SRB_STATUS_QUEUE_FROZEN)) {
    built = BuildQueueFlush(request);
  }
  if (!built) {
    FreeLowerRequest(request);
    return nullptr;
  }
  return request;
}

void FreeLowerRequest(LowerRequest* request) {
  if (request->FlushIrp != nullptr) {
    IoFreeIrp(request->FlushIrp);
  }
  PIRP main = request->MainIrp != nullptr ? request->MainIrp : request->IrpToSend;
  if (main != nullptr && main != request->FlushIrp) {
    FreeRequestMdl(main);
    IoFreeIrp(main);
  }
  if (request->Buffer != nullptr) {
    ExFreePoolWithTag(request->Buffer, EncP);
  }
  ExFreePoolWithTag(request, EncS);
}
