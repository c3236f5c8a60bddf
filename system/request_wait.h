// How the callers above the driver stack (class driver, I/O manager, Plug and Play manager) wait
// for a request they sent: only when the dispatch routine returned STATUS_PENDING, as the real
// ones do. Any other status means the request is complete, with that status.
#pragma once

#include <atomic>
#include <cstdint>

#include "platform/wdm.h"

namespace sim {

// The completion of one request, told by its completion routine to the thread that sent it. The
// event is set, and slept on, only when the sender has to sleep: a request that completed before
// the sender looked costs no event operation.
class RequestCompletion {
 public:
  RequestCompletion() = default;
  RequestCompletion(const RequestCompletion&) = delete;
  RequestCompletion& operator=(const RequestCompletion&) = delete;

  // From the completion routine (up to DISPATCH_LEVEL). The sender may go on, and free this,
  // as soon as it is marked complete, so nothing is touched after that but an event a sleeping
  // sender still waits for.
  void Complete() {
    if (phase_.exchange(COMPLETE, std::memory_order_acq_rel) == SLEEPING) {
      KeSetEvent(&event_, IO_NO_INCREMENT, FALSE);
    }
  }
  bool IsComplete() const { return phase_.load(std::memory_order_acquire) == COMPLETE; }
  // PASSIVE_LEVEL: returns once Complete() ran.
  void Wait() {
    if (IsComplete()) return;
    // The event is made ready before the sender says it sleeps: Complete() sets it only after
    // seeing that.
    KeInitializeEvent(&event_, NotificationEvent, FALSE);
    std::uint8_t expected = IN_FLIGHT;
    if (phase_.compare_exchange_strong(expected, SLEEPING, std::memory_order_acq_rel)) {
      KeWaitForSingleObject(&event_, Executive, KernelMode, FALSE, nullptr);
    }
  }

 private:
  static constexpr std::uint8_t IN_FLIGHT = 0;
  static constexpr std::uint8_t SLEEPING = 1;  // the sender waits on the event
  static constexpr std::uint8_t COMPLETE = 2;
  std::atomic<std::uint8_t> phase_{IN_FLIGHT};
  KEVENT event_{};
};

// PASSIVE_LEVEL when returned is STATUS_PENDING. `done` is the event the caller's completion
// routine sets; `irp` the request, not freed yet. When returned is not STATUS_PENDING, the
// request must have completed already with the very status returned: otherwise a real caller
// would go on with a request still in progress, so the stand-in stops with a bug check naming
// `caller`.
void WaitForRequest(NTSTATUS returned, PKEVENT done, PIRP irp, const char* caller);
// The same wait for a request whose completion routine calls done.Complete(). A caller above
// PASSIVE_LEVEL is stopped whenever the request pends, complete or not yet, since it is the
// caller that may not sleep.
void WaitForRequestOrStop(NTSTATUS returned, RequestCompletion& done, PIRP irp, const char* caller);
// The same, with the usual answers taken inline: pended and complete already for a caller that may
// wait, or complete inside the call with the status it returned.
inline void WaitForRequest(NTSTATUS returned, RequestCompletion& done, PIRP irp, const char* caller) {
  const bool usual = done.IsComplete() && (returned == STATUS_PENDING ? KeGetCurrentIrql() == PASSIVE_LEVEL
                                                                      : irp->IoStatus.Status == returned);
  if (usual) [[likely]] return;
  WaitForRequestOrStop(returned, done, irp, caller);
}

}  // namespace sim
