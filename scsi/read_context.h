// The record a read of the SCSI path carries from its read routine to its completion routine, and
// the steps the read routines share.
#pragma once

#include "device/filter_extension.h"
#include "device/request_records.h"
#include "platform/wdm.h"
#include "scsi/request_view.h"

// One read in flight (a request record of the device), freed by its completion routine.
struct ReadContext {
  FilterExtension* Extension;  // the device
  RequestView View;            // copy of the request's view
  ULONG Lba;                   // first block as the caller addressed it (logical)
  ULONG Count;                 // blocks as the caller asked (256 for a 6-byte count of 0)
  UCHAR StartsAtSectorZero;    // disk layout: the read starts at LBA 0
  UCHAR CoversHiddenSector;    // disk layout: the range holds DataStartSector, whose image is hidden
};

static_assert(sizeof(ReadContext) <= REQUEST_RECORD_BYTES);

// IRQL <= DISPATCH_LEVEL. Common start of the read routines. Returns SCSI_NOT_HANDLED when the
// request moves no data (it is then forwarded unchanged), STATUS_INSUFFICIENT_RESOURCES when the
// context cannot be allocated (irp completed), or STATUS_SUCCESS with *context filled in (view,
// logical Lba and Count).
NTSTATUS StartRead(FilterExtension* extension, PIRP irp, RequestView* view, ReadContext** context);

// IRQL <= DISPATCH_LEVEL. StartRead for a range the caller has already read with GetTransferRange:
// STATUS_INSUFFICIENT_RESOURCES (irp completed) or STATUS_SUCCESS with *context filled in.
NTSTATUS StartReadOfRange(FilterExtension* extension, PIRP irp, RequestView* view, ULONG lba, ULONG count,
                          ReadContext** context);

// IRQL <= DISPATCH_LEVEL, in a completion routine. Common completion start: propagates the pending
// flag, copies the context to *local and frees it.
void TakeReadContext(PIRP irp, PVOID context, ReadContext* local);

// IRQL <= DISPATCH_LEVEL. True when the device completed the read well: its status is not negative
// and the sense inspection (which may reset the medium state) found no sense code.
bool ReadCompletedGood(FilterExtension* extension, PIRP irp, RequestView* view);

// IRQL <= DISPATCH_LEVEL. ReadCompletedGood for a read of an open medium, which must also still be
// open: a medium locked or erased while the read was with the device has no key to decipher with,
// so the read is answered as the locked view answers instead of handing up undeciphered data as
// success (a read marked to ignore not-ready keeps the device's data and status).
bool OpenReadCompletedGood(FilterExtension* extension, PIRP irp, RequestView* view);
