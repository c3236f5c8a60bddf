// The post-processing of every request the SCSI path passes to the device unchanged: sense
// inspection, capacity bookkeeping, media events and profiles of optical media, and the locked
// view's rewriting of answers.
#pragma once

#include "device/filter_extension.h"
#include "device/request_records.h"
#include "platform/wdm.h"
#include "scsi/request_view.h"

// Context of OnPassedRequestComplete (a request record of the device), allocated by
// ForwardWithCompletion and freed by the completion routine.
struct PassedRequest {
  FilterExtension* Extension;
  RequestView View;  // the view as the request was dispatched
};
static_assert(sizeof(PassedRequest) <= REQUEST_RECORD_BYTES);

// Completion routine (IRQL <= DISPATCH_LEVEL) of a request forwarded by ForwardWithCompletion;
// context is its PassedRequest. Inspects and rewrites the answer, then completes the request and
// gives back its remove-lock hold, or hands it to a follow-up that does so. Returns
// STATUS_MORE_PROCESSING_REQUIRED.
NTSTATUS OnPassedRequestComplete(PDEVICE_OBJECT deviceObject, PIRP irp, PVOID context);

// Data hooks. data is the request's returned data at a system address, valid its transferred
// length; nothing past valid is read or written.

// Any IRQL. READ CAPACITY(10): records SectorCount and BlockSize; an open removable-layout medium
// reports only its encrypted data area.
void OnReadCapacityData(FilterExtension* extension, PUCHAR data, ULONG valid);

// Any IRQL. READ FORMAT CAPACITIES: records a formatted capacity (building the floppy boot sector
// for floppy units), hides the data start of an open optical medium, and reports "no medium"
// in a locked state unless view carries the ignore-not-ready mark.
void OnFormatCapacitiesData(FilterExtension* extension, const RequestView* view, PUCHAR data, ULONG valid);

// Any IRQL. GET CONFIGURATION of an optical device: records the current profile and selects the
// state it implies; hides the profile in a locked state. True when the medium must be probed
// (a DVD-RAM medium while the state is undetermined).
bool OnConfigurationData(FilterExtension* extension, const RequestView* view, PUCHAR data, ULONG valid);

// Any IRQL. GET EVENT STATUS NOTIFICATION data from the device: a medium event resets the state;
// other answers are rewritten to the events the host is owed. True when the medium must be probed
// (a new-media event).
bool OnEventStatusData(FilterExtension* extension, const RequestView* view, PUCHAR data, ULONG valid);
