// How the callers above the driver stack (class driver, I/O manager, Plug and Play manager) wait
// for a request they sent: only when the dispatch routine returned STATUS_PENDING, as the real
// ones do. Any other status means the request is complete, with that status.
#pragma once

#include "platform/wdm.h"

namespace sim {

// PASSIVE_LEVEL when returned is STATUS_PENDING. `done` is the event the caller's completion
// routine sets; `irp` the request, not freed yet. When returned is not STATUS_PENDING, the
// request must have completed already with the very status returned: otherwise a real caller
// would go on with a request still in progress, so the stand-in stops with a bug check naming
// `caller`.
void WaitForRequest(NTSTATUS returned, PKEVENT done, PIRP irp, const char* caller);

}  // namespace sim
