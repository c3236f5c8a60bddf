// Filling a RequestView from an SRB, releasing its buffer, and finishing taken-over requests.
#include "scsi/request_view.h"

void FillViewFromSrb(RequestView* view, PSCSI_REQUEST_BLOCK srb) {
  view->Srb = srb;
  view->Cdb = srb->Cdb;
  view->CdbLength = srb->CdbLength;
  view->DataBuffer = srb->DataBuffer;
  view->DataTransferLength = srb->DataTransferLength;
  view->TransferLengthSlot = &srb->DataTransferLength;
  view->ScsiStatusSlot = &srb->ScsiStatus;
  view->SenseBuffer = static_cast<PUCHAR>(srb->SenseInfoBuffer);
  view->SenseLength = srb->SenseInfoBufferLength;
}

void ReleaseViewBuffer(RequestView* view) {
  if (view->Mdl == nullptr) {
    return;
  }
  if (view->ViewFlags & VIEW_PAGES_MAPPED) {
    // A buffer that was already in system space was used as it stood and has no mapping to undo.
    if (view->Mdl->MdlFlags & MDL_MAPPED_TO_SYSTEM_VA) {
      MmUnmapLockedPages(view->DataBuffer, view->Mdl);
    }
    view->ViewFlags &= ~VIEW_PAGES_MAPPED;
  }
  if (view->ViewFlags & VIEW_PAGES_LOCKED) {
    MmUnlockPages(view->Mdl);
    view->ViewFlags &= ~VIEW_PAGES_LOCKED;
  }
  IoFreeMdl(view->Mdl);
  view->Mdl = nullptr;
}

void CompleteScsiRequest(FilterExtension* extension, PIRP irp, KPRIORITY boost) {
  IoCompleteRequest(irp, boost);
  IoReleaseRemoveLock(&extension->RemoveLock, irp);
}

NTSTATUS FailScsiRequest(FilterExtension* extension, PIRP irp, RequestView* view, NTSTATUS status) {
  ReleaseViewBuffer(view);
  irp->IoStatus.Status = status;
  irp->IoStatus.Information = 0;
  CompleteScsiRequest(extension, irp, IO_NO_INCREMENT);
  return status;
}
