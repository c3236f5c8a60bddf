// The medium probe: a chain of the filter's own commands, sent on behalf of a request from above
// after a medium may have arrived or changed, that finds out which medium is present before the
// request is completed. Each step is a LowerRequest carrying a copy of the request's view; it
// builds the next step, sends it and frees its own record. The chain ends with the read of LBA 0
// (SectorZeroReadCompletion), or earlier when a step fails or finds no medium to verify.
#include "scsi/probe_sequence.h"

#include "device/device_state.h"
#include "format/byte_order.h"
#include "scsi/locked_view.h"
#include "scsi/lower_request.h"
#include "scsi/media_transfer.h"
#include "scsi/own_request_outcome.h"
#include "scsi/sector_zero_read.h"

namespace {

constexpr ULONG PROBE_DATA_BYTES = 8;
constexpr UCHAR EVENT_STATUS_CDB[10] = {SCSIOP_GET_EVENT_STATUS, 0x01, 0, 0, 0x10, 0, 0, 0, PROBE_DATA_BYTES, 0};
constexpr UCHAR CONFIGURATION_CDB[10] = {SCSIOP_GET_CONFIGURATION, 0x02, 0, 0, 0, 0, 0, 0, PROBE_DATA_BYTES, 0};
constexpr UCHAR READ_CAPACITY_CDB[10] = {SCSIOP_READ_CAPACITY, 0, 0, 0, 0, 0, 0, 0, 0, 0};
constexpr UCHAR TEST_UNIT_READY_CDB[6] = {SCSIOP_TEST_UNIT_READY, 0, 0, 0, 0, 0};
constexpr USHORT PROFILE_NONE = 0x0000;
constexpr USHORT PROFILE_DVD_RAM = 0x0012;
constexpr ULONG CONFIGURATION_PROFILE_OFFSET = 6;
constexpr ULONG CAPACITY_BLOCK_SIZE_OFFSET = 4;

NTSTATUS MediumRecheckCompletion(PDEVICE_OBJECT deviceObject, PIRP irp, PVOID context);
NTSTATUS EventFollowUpCompletion(PDEVICE_OBJECT deviceObject, PIRP irp, PVOID context);
NTSTATUS ConfigurationFollowUpCompletion(PDEVICE_OBJECT deviceObject, PIRP irp, PVOID context);
NTSTATUS CapacityFollowUpCompletion(PDEVICE_OBJECT deviceObject, PIRP irp, PVOID context);

// Builds and sends one step on behalf of upperIrp. False when it could not be built (nothing sent).
bool SendStep(FilterExtension* extension, PIRP upperIrp, const RequestView* view, const UCHAR* cdb,
              UCHAR cdbLength, ULONG transferLength, PIO_COMPLETION_ROUTINE completion,
              PSCSI_REQUEST_BLOCK previousSrb) {
  const ULONG flags = transferLength != 0 ? SRB_FLAGS_DATA_IN : 0;
  LowerRequest* next = BuildLowerRequest(extension, upperIrp, view, cdb, cdbLength, flags, transferLength,
                                         completion, 0, previousSrb);
  if (next == nullptr) {
    return false;
  }
  IoCallDriver(extension->LowerDevice, next->IrpToSend);
  return true;
}

// Ends the chain: the request from above is completed with the status it carries.
NTSTATUS FinishProbe(LowerRequest* request) {
  FilterExtension* extension = request->Extension;
  PIRP upperIrp = request->UpperIrp;
  ReleaseViewBuffer(&request->View);
  FreeLowerRequest(request);
  CompleteScsiRequest(extension, upperIrp, IO_NO_INCREMENT);
  return STATUS_MORE_PROCESSING_REQUIRED;
}

// Ends the chain after the filter's own command failed: the request from above takes its status.
NTSTATUS FailProbe(LowerRequest* request, NTSTATUS status) {
  FailWithOwnOutcome(request->UpperIrp, request, status);
  return FinishProbe(request);
}

// Continues the chain with the next step, or ends it when the step cannot be built: that failure
// is recorded on the filter's own request only, and the request from above keeps its status.
NTSTATUS ContinueProbe(LowerRequest* request, PIRP irp, const UCHAR* cdb, UCHAR cdbLength, ULONG transferLength,
                       PIO_COMPLETION_ROUTINE completion) {
  if (SendStep(request->Extension, request->UpperIrp, &request->View, cdb, cdbLength, transferLength, completion,
               &request->Srb)) {
    FreeLowerRequest(request);
    return STATUS_MORE_PROCESSING_REQUIRED;
  }
  irp->IoStatus.Status = STATUS_INSUFFICIENT_RESOURCES;
  return FinishProbe(request);
}

// Reads the capacity next (before LBA 0).
NTSTATUS ContinueWithCapacity(LowerRequest* request, PIRP irp) {
  return ContinueProbe(request, irp, READ_CAPACITY_CDB, sizeof(READ_CAPACITY_CDB), PROBE_DATA_BYTES,
                       CapacityFollowUpCompletion);
}

// The sense code of the filter's own command: SCSI status, with key, ASC and ASCQ when autosense
// data is valid and the status is a check condition.
ULONG StepSenseCode(const LowerRequest* request) {
  const SCSI_REQUEST_BLOCK& srb = request->Srb;
  ULONG code = static_cast<ULONG>(srb.ScsiStatus) << 24;
  if ((srb.SrbStatus & SRB_STATUS_AUTOSENSE_VALID) && srb.ScsiStatus > 1 && srb.ScsiStatus != 4 &&
      srb.ScsiStatus != 5) {
    code |= static_cast<ULONG>(request->Sense[2]) << 16 | static_cast<ULONG>(request->Sense[12]) << 8 |
            request->Sense[13];
  }
  return code;
}

// Bytes the filter's own command returned, within its buffer.
ULONG StepTransferred(const LowerRequest* request, ULONG requested) {
  const ULONG moved = request->Srb.DataTransferLength;
  return moved < requested ? moved : requested;
}

NTSTATUS MediumRecheckCompletion(PDEVICE_OBJECT deviceObject, PIRP irp, PVOID context) {
  (void)deviceObject;
  PropagatePending(irp);
  auto* request = static_cast<LowerRequest*>(context);
  const NTSTATUS status = irp->IoStatus.Status;
  // A medium that reports having changed is there: the probe goes on to find out which one.
  if (!NT_SUCCESS(status) && SenseCodeCondition(StepSenseCode(request)) != CONDITION_MEDIUM_CHANGED) {
    return FailProbe(request, status);
  }
  if (request->Extension->Flags & FLAG_OPTICAL) {
    return ContinueProbe(request, irp, EVENT_STATUS_CDB, sizeof(EVENT_STATUS_CDB), PROBE_DATA_BYTES,
                         EventFollowUpCompletion);
  }
  return ContinueWithCapacity(request, irp);
}

NTSTATUS EventFollowUpCompletion(PDEVICE_OBJECT deviceObject, PIRP irp, PVOID context) {
  (void)deviceObject;
  PropagatePending(irp);
  auto* request = static_cast<LowerRequest*>(context);
  FilterExtension* extension = request->Extension;
  if (!NT_SUCCESS(irp->IoStatus.Status)) {
    return FailProbe(request, irp->IoStatus.Status);
  }
  extension->Flags = static_cast<UCHAR>(extension->Flags | FLAG_EVENTS_SUPPORTED);
  if (extension->Flags & FLAG_OPTICAL) {
    return ContinueProbe(request, irp, CONFIGURATION_CDB, sizeof(CONFIGURATION_CDB), PROBE_DATA_BYTES,
                         ConfigurationFollowUpCompletion);
  }
  return ContinueWithCapacity(request, irp);
}

NTSTATUS ConfigurationFollowUpCompletion(PDEVICE_OBJECT deviceObject, PIRP irp, PVOID context) {
  (void)deviceObject;
  PropagatePending(irp);
  auto* request = static_cast<LowerRequest*>(context);
  FilterExtension* extension = request->Extension;
  if (!NT_SUCCESS(irp->IoStatus.Status)) {
    return FailProbe(request, irp->IoStatus.Status);
  }
  const auto* data = static_cast<const UCHAR*>(request->Buffer);
  ULONG valid = StepTransferred(request, PROBE_DATA_BYTES);
  if (valid >= 4) {
    const ULONGLONG declared = static_cast<ULONGLONG>(LoadBe32(data)) + 4;
    valid = declared < valid ? static_cast<ULONG>(declared) : valid;
  }
  if (valid < PROBE_DATA_BYTES) {
    return FinishProbe(request);
  }
  extension->CurrentProfile = LoadBe16(data + CONFIGURATION_PROFILE_OFFSET);
  if (extension->CurrentProfile == PROFILE_DVD_RAM) {
    return ContinueWithCapacity(request, irp);
  }
  // No medium, or one the filter does not encrypt.
  SetDeviceState(extension, extension->CurrentProfile == PROFILE_NONE ? STATE_UNDETERMINED : STATE_PLAIN);
  return FinishProbe(request);
}

NTSTATUS CapacityFollowUpCompletion(PDEVICE_OBJECT deviceObject, PIRP irp, PVOID context) {
  (void)deviceObject;
  PropagatePending(irp);
  auto* request = static_cast<LowerRequest*>(context);
  FilterExtension* extension = request->Extension;
  if (!NT_SUCCESS(irp->IoStatus.Status)) {
    return FailProbe(request, irp->IoStatus.Status);
  }
  if (StepTransferred(request, PROBE_DATA_BYTES) < PROBE_DATA_BYTES) {
    return FinishProbe(request);
  }
  const auto* data = static_cast<const UCHAR*>(request->Buffer);
  if (!RecordCapacity(extension, LoadBe32(data) + 1, LoadBe32(data + CAPACITY_BLOCK_SIZE_OFFSET))) {
    // No block size the ciphers can work in: the medium stays undetermined.
    return FinishProbe(request);
  }
  if (SendSectorZeroRead(extension, request->UpperIrp, &request->View, &request->Srb,
                         MediumBlockBytes(extension))) {
    FreeLowerRequest(request);
    return STATUS_MORE_PROCESSING_REQUIRED;
  }
  irp->IoStatus.Status = STATUS_INSUFFICIENT_RESOURCES;
  return FinishProbe(request);
}

// Starts a chain with its first step. False (the request from above carrying
// STATUS_INSUFFICIENT_RESOURCES) when that step cannot be built.
bool StartProbe(FilterExtension* extension, PIRP irp, RequestView* view, const UCHAR* cdb, UCHAR cdbLength,
                ULONG transferLength, PIO_COMPLETION_ROUTINE completion) {
  if (SendStep(extension, irp, view, cdb, cdbLength, transferLength, completion, view->Srb)) {
    return true;
  }
  irp->IoStatus.Status = STATUS_INSUFFICIENT_RESOURCES;
  irp->IoStatus.Information = 0;
  return false;
}

}  // namespace

bool StartEventFollowUp(FilterExtension* extension, PIRP irp, RequestView* view) {
  return StartProbe(extension, irp, view, EVENT_STATUS_CDB, sizeof(EVENT_STATUS_CDB), PROBE_DATA_BYTES,
                    EventFollowUpCompletion);
}

bool StartMediumRecheck(FilterExtension* extension, PIRP irp, RequestView* view) {
  return StartProbe(extension, irp, view, TEST_UNIT_READY_CDB, sizeof(TEST_UNIT_READY_CDB), 0,
                    MediumRecheckCompletion);
}
