// Handing the failure of one of the filter's own commands to the request from above on whose
// behalf it was sent.
#pragma once

#include "platform/wdm.h"
#include "scsi/lower_request.h"

// IRQL <= DISPATCH_LEVEL. Fails upperIrp with the status of the filter's own command `request`
// (Information 0). For an SRB request the SRB takes the command's SRB status, SCSI status and
// sense data as well: a class driver judges a request by its SRB, and an SRB still saying success
// would have the failure reported as success.
inline void FailWithOwnOutcome(PIRP upperIrp, const LowerRequest* request, NTSTATUS status) {
  upperIrp->IoStatus.Status = status;
  upperIrp->IoStatus.Information = 0;
  PSCSI_REQUEST_BLOCK srb = request->View.Srb;
  if (srb == nullptr) {
    return;
  }
  UCHAR srbStatus = static_cast<UCHAR>(request->Srb.SrbStatus & ~SRB_STATUS_AUTOSENSE_VALID);
  const ULONG senseBytes =
      request->View.SenseLength < LOWER_SENSE_BYTES ? request->View.SenseLength : LOWER_SENSE_BYTES;
  if ((request->Srb.SrbStatus & SRB_STATUS_AUTOSENSE_VALID) && request->View.SenseBuffer != nullptr &&
      senseBytes != 0) {
    RtlCopyMemory(request->View.SenseBuffer, request->Sense, senseBytes);
    srbStatus |= SRB_STATUS_AUTOSENSE_VALID;
  }
  // A command that failed without an SRB error of its own (a lost request, say) still fails.
  if (SRB_STATUS(srbStatus) == SRB_STATUS_SUCCESS || SRB_STATUS(srbStatus) == SRB_STATUS_PENDING) {
    srbStatus = static_cast<UCHAR>((srbStatus & ~0x3F) | SRB_STATUS_ERROR);
  }
  srb->SrbStatus = srbStatus;
  srb->ScsiStatus = request->Srb.ScsiStatus;
}
