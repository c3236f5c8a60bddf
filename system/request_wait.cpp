// Waiting for a sent request only when it pends, with the checks a non-pending answer allows.
#include "system/request_wait.h"

#include <cstdio>
#include <string>

#include "platform/harness.h"

namespace sim {
namespace {

std::string Hex(NTSTATUS status) {
  char text[16];
  std::snprintf(text, sizeof text, "0x%08X", static_cast<unsigned>(status));
  return text;
}

}  // namespace

void WaitForRequest(NTSTATUS returned, PKEVENT done, PIRP irp, const char* caller) {
  if (returned == STATUS_PENDING) {
    KeWaitForSingleObject(done, Executive, KernelMode, FALSE, nullptr);
    return;
  }
  if (KeReadStateEvent(done) == 0) {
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

}  // namespace sim
