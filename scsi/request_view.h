// RequestView: one uniform description of a SCSI request, whether it arrived as an SRB from the
// class driver or as a pass-through request through the control interface, and the few routines
// that finish a request the SCSI path has taken over.
//
// Ownership: a request taken over by the SCSI path (ClassifyScsiRequest did not return
// SCSI_NOT_HANDLED) carries one hold of the filter's remove lock, taken by the dispatch routine
// that received it. Whoever completes the request gives that hold back right after completing it,
// through CompleteScsiRequest, so removal never deletes the record under a request.
#pragma once

#include "device/filter_extension.h"
#include "platform/wdm.h"

// Returned by the routines of the SCSI path that leave a request alone (all 32 bits set); the
// caller then forwards the request unchanged.
constexpr NTSTATUS SCSI_NOT_HANDLED = -1;

// ViewFlags bits.
constexpr ULONG VIEW_IGNORE_NOT_READY = 0x1;  // exempt from every synthetic answer of the locked view
constexpr ULONG VIEW_PAGES_LOCKED = 0x2;      // Mdl's pages are locked (direct pass-through)
constexpr ULONG VIEW_PAGES_MAPPED = 0x4;      // Mdl is mapped at DataBuffer (direct pass-through)

struct RequestView {
  PSCSI_REQUEST_BLOCK Srb;                      // the SRB, or null for pass-through
  PSCSI_PASS_THROUGH PassThrough;               // buffered pass-through header, or null
  PSCSI_PASS_THROUGH_DIRECT PassThroughDirect;  // direct pass-through header, or null
  PMDL Mdl;                                     // MDL built for a direct pass-through buffer, or null
  PUCHAR Cdb;                                   // the command bytes
  ULONG CdbLength;
  PVOID DataBuffer;                             // the data (system address for pass-through)
  ULONG DataTransferLength;                     // data length as the request gave it
  PULONG TransferLengthSlot;                    // where the transferred length is reported
  PUCHAR ScsiStatusSlot;                        // where the SCSI status byte is reported
  PUCHAR SenseBuffer;                           // autosense buffer, or null
  ULONG SenseLength;
  ULONG OutputBufferLength;                     // pass-through: the request's output length
  ULONG ViewFlags;                              // VIEW_* bits
  ULONG KeyGeneration;                          // the device's key generation at classification
};

// Any IRQL. The view of an SRB of the class driver. Every field is named, so that the view is
// built with plain stores: a zeroing of the whole view first compiles to a string store, and the
// copies of the view that follow would then wait for it to leave the store buffer.
inline RequestView ViewOfSrb(PSCSI_REQUEST_BLOCK srb) {
  return RequestView{.Srb = srb,
                     .PassThrough = nullptr,
                     .PassThroughDirect = nullptr,
                     .Mdl = nullptr,
                     .Cdb = srb->Cdb,
                     .CdbLength = srb->CdbLength,
                     .DataBuffer = srb->DataBuffer,
                     .DataTransferLength = srb->DataTransferLength,
                     .TransferLengthSlot = &srb->DataTransferLength,
                     .ScsiStatusSlot = &srb->ScsiStatus,
                     .SenseBuffer = static_cast<PUCHAR>(srb->SenseInfoBuffer),
                     .SenseLength = srb->SenseInfoBufferLength,
                     .OutputBufferLength = 0,
                     .ViewFlags = 0,
                     .KeyGeneration = 0};
}

// Any IRQL. Operation code of the request (0 when the view has no CDB).
inline UCHAR ViewOpcode(const RequestView& view) {
  return (view.Cdb != nullptr && view.CdbLength != 0) ? view.Cdb[0] : 0;
}

// IRQL <= DISPATCH_LEVEL. The work of ReleaseViewBuffer for a view that has an Mdl.
void ReleaseViewMdl(RequestView* view);

// IRQL <= DISPATCH_LEVEL. Gives back the buffer description of a direct pass-through (unmaps,
// unlocks and frees Mdl as ViewFlags say) and clears Mdl. Does nothing for SRB requests. Called on
// every path that finishes a request, before it is completed.
inline void ReleaseViewBuffer(RequestView* view) {
  if (view->Mdl != nullptr) {
    ReleaseViewMdl(view);
  }
}

// IRQL <= DISPATCH_LEVEL. Completes irp, which the SCSI path has taken over, with the given
// priority boost and gives back its hold of the remove lock of extension. irp's IoStatus must be
// set. Nothing may touch irp or extension afterwards.
inline void CompleteScsiRequest(FilterExtension* extension, PIRP irp, KPRIORITY boost) {
  IoCompleteRequest(irp, boost);
  IoReleaseRemoveLock(&extension->RemoveLock, irp);
}

// IRQL <= DISPATCH_LEVEL. Releases the view's buffer, sets irp's status to status and its
// Information to 0, completes it with no boost and gives back its hold. Returns status.
NTSTATUS FailScsiRequest(FilterExtension* extension, PIRP irp, RequestView* view, NTSTATUS status);
