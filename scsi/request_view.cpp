// Releasing a view's buffer description, and failing taken-over requests.
#include "scsi/request_view.h"

void ReleaseViewMdl(RequestView* view) {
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

NTSTATUS FailScsiRequest(FilterExtension* extension, PIRP irp, RequestView* view, NTSTATUS status) {
  ReleaseViewBuffer(view);
  irp->IoStatus.Status = status;
  irp->IoStatus.Information = 0;
  CompleteScsiRequest(extension, irp, IO_NO_INCREMENT);
  return status;
}
