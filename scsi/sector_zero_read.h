// The filter's own read of LBA 0 on behalf of a request from above, whose data decides the state
// of a medium not known yet: the end of the first-read path and of the medium probe.
#pragma once

#include "device/filter_extension.h"
#include "platform/wdm.h"
#include "scsi/request_view.h"

// IRQL <= DISPATCH_LEVEL. Sends a one-block READ(10) of LBA 0 (blockBytes of data) on behalf of
// upperIrp, whose view is copied; SectorZeroReadCompletion then verifies the header and completes
// upperIrp. upperSrb is the SRB of the step that came before: when it left the device queue
// frozen, a queue flush goes first. False when the read could not be built: nothing was sent and
// upperIrp is still the caller's.
bool SendSectorZeroRead(FilterExtension* extension, PIRP upperIrp, const RequestView* view,
                        PSCSI_REQUEST_BLOCK upperSrb, ULONG blockBytes);

// Completion routine (IRQL <= DISPATCH_LEVEL) of that read; context is its LowerRequest. Verifies
// the header when the read succeeded and the state is still undetermined; when the medium is
// locked, the request from above gets the locked view's answer. A failed read fails the request
// from above with its status. Completes the request from above, frees the LowerRequest and
// returns STATUS_MORE_PROCESSING_REQUIRED.
NTSTATUS SectorZeroReadCompletion(PDEVICE_OBJECT deviceObject, PIRP irp, PVOID context);
