// Waiting for a sent request only when it pends, with the checks a non-pending answer allows.
#include "system/request_wait.h"

#include <cstdio>
#include <string>

#include "platform/harness.h"

namespace sim {
namespace {

// Sixteen characters fit "0x", eight hex digits and the terminator.
std::string Hex(NTSTATUS status) {
  char text[16];
  std::snprintf(text, sizeof text, "0x%08X", static_cast<unsigned>(status));
  return text;
}

// A request that did not pend must be complete, with the status its dispatch routine returned.
void CheckFinalAnswer(NTSTATUS returned, bool complete, PIRP irp, const char* caller) {
  if (!complete) {
    standin::BugCheck(DRIVER_VERIFIER_IOMANAGER_VIOLATION,
                      std::string(caller) + ": the request came back with " + Hex(returned) +
                          ", not STATUS_PENDING, before it was complete; the caller would not wait for it");
  }
  if (irp->IoStatus.Status != returned) {
    standin::BugCheck(DRIVER_VERIFIER_IOMANAGER_VIOLATION,
                      std::string(caller) + ": the request came back with " + Hex(returned) +
                          " but its final status is " + Hex(irp->IoStatus.Status));
  }
}

}  // namespace

// A pending request is waited for without timeout; no checks apply, since its status is final only
// on completion.
void WaitForRequest(NTSTATUS returned, PKEVENT done, PIRP irp, const char* caller) {
  if (returned == STATUS_PENDING) {
    KeWaitForSingleObject(done, Executive, KernelMode, FALSE, nullptr);
    return;
  }
  // A set event means the completion routine has already run.
  CheckFinalAnswer(returned, KeReadStateEvent(done) != 0, irp, caller);
}

// Same as WaitForRequest but through RequestCompletion. The IRQL check applies only to pending
// requests, so a request answered at once may come from any IRQL.
void WaitForRequestOrStop(NTSTATUS returned, RequestCompletion& done, PIRP irp, const char* caller) {
  if (returned != STATUS_PENDING) {
    CheckFinalAnswer(returned, done.IsComplete(), irp, caller);
    return;
  }
  const KIRQL irql = KeGetCurrentIrql();
  if (irql != PASSIVE_LEVEL) {
    standin::BugCheck(IRQL_NOT_LESS_OR_EQUAL, std::string(caller) + ": waits for a pending request at IRQL " +
                                                  std::to_string(static_cast<unsigned>(irql)) +
                                                  " (PASSIVE_LEVEL only)");
  }
  // Blocks until the request completes; nothing here bounds the wait.
  done.Wait();
}

}  // namespace sim
