// Per-thread IRQL, events and waits.
//
// Events are plain data that may live in zeroed device extensions, so they carry no waiter list:
// every wait blocks on one condition variable shared by all events, and KeSetEvent wakes them all.
// The signal state is read, set and taken atomically, so a wait that finds its event signalled and
// a set while nobody sleeps take no lock (the usual case: a request completed before its sender
// waits for it). A waiter counts itself among the sleepers before it checks the event a last time
// and sleeps; a setter signals before it reads that count. Both in sequentially consistent order,
// so either the waiter sees the signal or the setter sees the sleeper and wakes it under the lock.
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string>

#include "platform/src/internal.h"
#include "platform/rtl_time.h"

namespace standin::internal {
constinit thread_local KIRQL currentIrql STANDIN_THREAD_STATE = PASSIVE_LEVEL;
}  // namespace standin::internal

namespace {

using standin::internal::currentIrql;

std::mutex eventMutex;
std::condition_variable eventSignalled;
std::atomic<unsigned> sleepers{0};

std::string IrqlText(KIRQL irql) { return std::to_string(static_cast<unsigned>(irql)); }

LONG SignalOf(const KEVENT* event) { return __atomic_load_n(&event->SignalState, __ATOMIC_ACQUIRE); }
void Signal(KEVENT* event, LONG state) { __atomic_store_n(&event->SignalState, state, __ATOMIC_RELEASE); }

// Satisfies a wait when the event is signalled: a synchronization event is reset by the one wait
// it satisfies, a notification event stays signalled.
bool TakeSignal(KEVENT* event) {
  LONG state = __atomic_load_n(&event->SignalState, __ATOMIC_SEQ_CST);
  if (event->Type != SynchronizationEvent) return state != 0;
  while (state != 0) {
    if (__atomic_compare_exchange_n(&event->SignalState, &state, 0, false, __ATOMIC_SEQ_CST, __ATOMIC_SEQ_CST)) {
      return true;
    }
  }
  return false;
}

// Counts the caller among the sleepers while it waits under the lock.
class Sleeper {
 public:
  Sleeper() { sleepers.fetch_add(1, std::memory_order_seq_cst); }
  ~Sleeper() { sleepers.fetch_sub(1, std::memory_order_seq_cst); }
  Sleeper(const Sleeper&) = delete;
  Sleeper& operator=(const Sleeper&) = delete;
};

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

namespace standin::internal {

void RaisedBelowCurrentIrql(KIRQL newIrql) {
  standin::BugCheck(IRQL_NOT_GREATER_OR_EQUAL,
                    "KeRaiseIrql to " + IrqlText(newIrql) + " below the current IRQL " + IrqlText(currentIrql));
}

void LoweredAboveCurrentIrql(KIRQL newIrql) {
  standin::BugCheck(IRQL_NOT_LESS_OR_EQUAL,
                    "KeLowerIrql to " + IrqlText(newIrql) + " above the current IRQL " + IrqlText(currentIrql));
}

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
  const LONG previous = __atomic_exchange_n(&event->SignalState, 1, __ATOMIC_SEQ_CST);
  if (sleepers.load(std::memory_order_seq_cst) != 0) {
    // A sleeper checked the event under the lock and sleeps or is about to; taking the lock
    // waits until it sleeps, so the wake-up reaches it.
    { std::lock_guard lock(eventMutex); }
    eventSignalled.notify_all();
  }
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
  if (TakeSignal(event)) return STATUS_SUCCESS;
  if (testOnly) return STATUS_TIMEOUT;
  std::unique_lock lock(eventMutex);
  Sleeper sleeper;
  if (!timeout) {
    eventSignalled.wait(lock, [event] { return TakeSignal(event); });
    return STATUS_SUCCESS;
  }
  return eventSignalled.wait_for(lock, TimeoutDuration(*timeout), [event] { return TakeSignal(event); })
             ? STATUS_SUCCESS
             : STATUS_TIMEOUT;
}
