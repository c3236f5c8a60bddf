// Per-thread IRQL, events and waits.
//
// Events are plain data that may live in zeroed device extensions, so they carry no waiter list:
// every wait blocks on one condition variable shared by all events, and KeSetEvent wakes them all.
// The signal state is read and written atomically, so initialising and reading an event need no
// lock; setting one still takes the lock, so that a waiter cannot miss the wake-up between its
// check and its sleep.
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string>

#include "platform/src/internal.h"
#include "platform/rtl_time.h"

namespace standin::internal {
constinit thread_local KIRQL currentIrql = PASSIVE_LEVEL;
}  // namespace standin::internal

namespace {

using standin::internal::currentIrql;

std::mutex eventMutex;
std::condition_variable eventSignalled;

std::string IrqlText(KIRQL irql) { return std::to_string(static_cast<unsigned>(irql)); }

LONG SignalOf(const KEVENT* event) { return __atomic_load_n(&event->SignalState, __ATOMIC_ACQUIRE); }
void Signal(KEVENT* event, LONG state) { __atomic_store_n(&event->SignalState, state, __ATOMIC_RELEASE); }

// Consumes the signal of a satisfied wait (under the lock): synchronization events reset,
// notification events stay.
bool TakeSignal(KEVENT* event) {
  if (SignalOf(event) == 0) return false;
  if (event->Type == SynchronizationEvent) Signal(event, 0);
  return true;
}

// Turns a wait timeout (negative: relative, positive: absolute system time; 100-ns units) into a
// host duration from now.
std::chrono::nanoseconds TimeoutDuration(const LARGE_INTEGER& timeout) {
  LONGLONG relative = timeout.QuadPart;
  if (relative > 0) {
    LARGE_INTEGER now;
    KeQuerySystemTime(&now);
    relative = now.QuadPart - relative;  // negative while the deadline lies ahead
    if (relative > 0) relative = 0;
  }
  return std::chrono::nanoseconds(-relative * 100);
}

}  // namespace

KIRQL KeGetCurrentIrql() { return currentIrql; }

void KeRaiseIrql(KIRQL newIrql, PKIRQL oldIrql) {
  if (newIrql < currentIrql) {
    standin::BugCheck(IRQL_NOT_GREATER_OR_EQUAL,
                      "KeRaiseIrql to " + IrqlText(newIrql) + " below the current IRQL " + IrqlText(currentIrql));
  }
  *oldIrql = currentIrql;
  currentIrql = newIrql;
}

void KeLowerIrql(KIRQL newIrql) {
  if (newIrql > currentIrql) {
    standin::BugCheck(IRQL_NOT_LESS_OR_EQUAL,
                      "KeLowerIrql to " + IrqlText(newIrql) + " above the current IRQL " + IrqlText(currentIrql));
  }
  currentIrql = newIrql;
}

namespace standin::internal {
// Lets ResetWorld put the calling thread back at PASSIVE_LEVEL.
void ResetCurrentIrql() { currentIrql = PASSIVE_LEVEL; }
}  // namespace standin::internal

void KeInitializeEvent(PKEVENT event, EVENT_TYPE type, BOOLEAN state) {
  event->Type = static_cast<UCHAR>(type);
  Signal(event, state ? 1 : 0);
}

LONG KeSetEvent(PKEVENT event, KPRIORITY, BOOLEAN wait, CallSite where) {
  standin::internal::RequireIrql(wait ? APC_LEVEL : DISPATCH_LEVEL, wait ? "KeSetEvent (wait TRUE)" : "KeSetEvent",
                                 where);
  LONG previous;
  {
    std::lock_guard lock(eventMutex);
    previous = SignalOf(event);
    Signal(event, 1);
  }
  eventSignalled.notify_all();
  return previous;
}

void KeClearEvent(PKEVENT event, CallSite where) {
  standin::internal::RequireIrql(DISPATCH_LEVEL, "KeClearEvent", where);
  Signal(event, 0);
}

LONG KeReadStateEvent(PKEVENT event, CallSite where) {
  standin::internal::RequireIrql(DISPATCH_LEVEL, "KeReadStateEvent", where);
  return SignalOf(event);
}

NTSTATUS KeWaitForSingleObject(PVOID object, KWAIT_REASON, KPROCESSOR_MODE, BOOLEAN, PLARGE_INTEGER timeout,
                               CallSite where) {
  const bool testOnly = timeout && timeout->QuadPart == 0;
  if (testOnly) {
    standin::internal::RequireIrql(DISPATCH_LEVEL, "KeWaitForSingleObject (timeout zero)", where);
  } else {
    standin::internal::RequireIrql(PASSIVE_LEVEL, "KeWaitForSingleObject (a wait that can block)", where);
  }
  auto* event = static_cast<KEVENT*>(object);
  std::unique_lock lock(eventMutex);
  if (testOnly) return TakeSignal(event) ? STATUS_SUCCESS : STATUS_TIMEOUT;
  if (!timeout) {
    eventSignalled.wait(lock, [event] { return SignalOf(event) != 0; });
    TakeSignal(event);
    return STATUS_SUCCESS;
  }
  const bool signalled =
      eventSignalled.wait_for(lock, TimeoutDuration(*timeout), [event] { return SignalOf(event) != 0; });
  if (!signalled) return STATUS_TIMEOUT;
  TakeSignal(event);
  return STATUS_SUCCESS;
}
