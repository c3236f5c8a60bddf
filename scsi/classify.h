// Classification of SCSI requests: the INQUIRY capture, the medium-change reporting of the locked
// view, and routing by medium state and opcode class.
#pragma once

#include "device/filter_extension.h"
#include "platform/wdm.h"
#include "scsi/request_view.h"

// IRQL <= DISPATCH_LEVEL. Classifies one SCSI request described by view (an SRB from the class
// driver or a pass-through request); irp holds a hold of extension's remove lock. Returns
// SCSI_NOT_HANDLED with irp untouched (the caller forwards it and keeps the hold's fate), or the
// request's status once the request has been taken over: completed, or forwarded with a completion
// routine; the hold then goes with the request and is given back when it completes. At
// PASSIVE_LEVEL the first request fetches the device's INQUIRY data with commands of the filter's
// own.
NTSTATUS ClassifyScsiRequest(FilterExtension* extension, PIRP irp, RequestView* view);

// IRQL <= DISPATCH_LEVEL. Sends irp to the lower device with OnPassedRequestComplete attached, which
// inspects and rewrites the answer and completes the request. Returns the lower driver's status,
// or STATUS_INSUFFICIENT_RESOURCES (request completed) when the context cannot be allocated.
NTSTATUS ForwardWithCompletion(FilterExtension* extension, PIRP irp, RequestView* view);
