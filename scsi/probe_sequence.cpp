// The medium probe is not wired in yet: every completed request is finished as it stands.
#include "scsi/probe_sequence.h"

bool StartEventFollowUp(FilterExtension* extension, PIRP irp, RequestView* view) {
  (void)extension;
  (void)irp;
  (void)view;
  return false;
}

bool StartMediumRecheck(FilterExtension* extension, PIRP irp, RequestView* view) {
  (void)extension;
  (void)irp;
  (void)view;
  return false;
}
