// Follow-up commands that find out which medium is present after a completed request reported
// that a medium may have arrived or changed. Each is sent on behalf of the request from above,
// which the follow-up chain then completes.
//
// Contract of both entry points: true when the chain has taken irp over (it releases the view's
// buffer, completes irp and gives back its remove-lock hold when the probe ends); false when the
// caller must complete irp now, with the status it carries (STATUS_INSUFFICIENT_RESOURCES when the
// follow-up could not be built).
#pragma once

#include "device/filter_extension.h"
#include "platform/wdm.h"
#include "scsi/request_view.h"

// IRQL <= DISPATCH_LEVEL. After a medium change reported by an optical device: asks the device for
// its media events, then the current profile, the capacity and LBA 0. view is the completed
// request's view (its buffer goes with the chain when it is taken over).
bool StartEventFollowUp(FilterExtension* extension, PIRP irp, RequestView* view);

// IRQL <= DISPATCH_LEVEL. After a new-media event or a DVD-RAM profile on an undetermined medium:
// TEST UNIT READY, then the capacity and LBA 0.
bool StartMediumRecheck(FilterExtension* extension, PIRP irp, RequestView* view);
