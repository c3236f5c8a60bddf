// Processor level (IRQL), events, waits and the bug check of the kernel stand-in.
#pragma once

#include "platform/nt.h"

using KIRQL = UCHAR;
using PKIRQL = KIRQL*;
constexpr KIRQL PASSIVE_LEVEL = 0;
constexpr KIRQL APC_LEVEL = 1;
constexpr KIRQL DISPATCH_LEVEL = 2;

// IRQL is per thread. Raising must go up, lowering must go down; both are checked.
//
// Every request reads and changes it several times, so the common case is inline: a thread-local
// byte and a compare. A wrong direction stops in the stand-in's out-of-line bug check.
namespace standin::internal {
// The calling thread's IRQL; the stand-in's own checks read it directly.
extern constinit thread_local KIRQL currentIrql STANDIN_THREAD_STATE;
[[noreturn, gnu::cold]] void RaisedBelowCurrentIrql(KIRQL newIrql);
[[noreturn, gnu::cold]] void LoweredAboveCurrentIrql(KIRQL newIrql);
}  // namespace standin::internal

inline KIRQL KeGetCurrentIrql() { return standin::internal::currentIrql; }
inline void KeRaiseIrql(KIRQL newIrql, PKIRQL oldIrql) {
  const KIRQL current = standin::internal::currentIrql;
  if (newIrql < current) [[unlikely]] standin::internal::RaisedBelowCurrentIrql(newIrql);
  *oldIrql = current;
  standin::internal::currentIrql = newIrql;
}
inline void KeLowerIrql(KIRQL newIrql) {
  if (newIrql > standin::internal::currentIrql) [[unlikely]] standin::internal::LoweredAboveCurrentIrql(newIrql);
  standin::internal::currentIrql = newIrql;
}

enum EVENT_TYPE { NotificationEvent, SynchronizationEvent };
enum KWAIT_REASON { Executive = 0 };
enum KPROCESSOR_MODE : char { KernelMode = 0, UserMode = 1 };
using KPRIORITY = LONG;
constexpr KPRIORITY IO_NO_INCREMENT = 0;

// An event is plain data (it may live in a zeroed device extension); waiters block on a
// condition shared by all events of the stand-in.
struct KEVENT {
  LONG SignalState;
  UCHAR Type;  // EVENT_TYPE
};
using PKEVENT = KEVENT*;

void KeInitializeEvent(PKEVENT event, EVENT_TYPE type, BOOLEAN state);
// IRQL <= DISPATCH_LEVEL with wait FALSE, <= APC_LEVEL with wait TRUE.
LONG KeSetEvent(PKEVENT event, KPRIORITY increment, BOOLEAN wait, STANDIN_CALLER);
void KeClearEvent(PKEVENT event, STANDIN_CALLER);
LONG KeReadStateEvent(PKEVENT event, STANDIN_CALLER);
// Waits for an event. A wait with a time-out other than zero (a null timeout included) runs at
// PASSIVE_LEVEL only; a timeout of zero only tests the state (STATUS_TIMEOUT if unsignalled) and
// is allowed up to DISPATCH_LEVEL. A null timeout waits forever.
NTSTATUS KeWaitForSingleObject(PVOID object, KWAIT_REASON reason, KPROCESSOR_MODE mode, BOOLEAN alertable,
                               PLARGE_INTEGER timeout, STANDIN_CALLER);
constexpr NTSTATUS STATUS_TIMEOUT = 0x00000102;

// Spin locks. Acquiring raises the IRQL to DISPATCH_LEVEL and spins until the lock is free;
// releasing gives the lock back and returns to the IRQL that acquisition saved. A lock is plain
// data (zero is free). Acquiring a lock this thread already holds, or releasing one it does not
// hold, is a bug check (on the real system the first would hang the processor).
using KSPIN_LOCK = ULONG_PTR;
using PKSPIN_LOCK = KSPIN_LOCK*;
void KeInitializeSpinLock(PKSPIN_LOCK lock);
void KeAcquireSpinLock(PKSPIN_LOCK lock, PKIRQL oldIrql);
void KeReleaseSpinLock(PKSPIN_LOCK lock, KIRQL newIrql);

// Bug check codes used by the stand-in's checks.
constexpr ULONG IRQL_NOT_GREATER_OR_EQUAL = 0x09;
constexpr ULONG IRQL_NOT_LESS_OR_EQUAL = 0x0A;
constexpr ULONG SPIN_LOCK_ALREADY_OWNED = 0x0F;
constexpr ULONG SPIN_LOCK_NOT_OWNED = 0x10;
constexpr ULONG NO_MORE_IRP_STACK_LOCATIONS = 0x35;
constexpr ULONG MULTIPLE_IRP_COMPLETE_REQUESTS = 0x44;
constexpr ULONG PFN_LIST_CORRUPT = 0x4E;
constexpr ULONG KMODE_EXCEPTION_NOT_HANDLED = 0x1E;
constexpr ULONG BAD_POOL_CALLER = 0xC2;
constexpr ULONG DRIVER_VERIFIER_IOMANAGER_VIOLATION = 0xC9;
constexpr ULONG DRIVER_LEFT_LOCKED_PAGES_IN_PROCESS = 0xCB;

// Stops the system: the stand-in reports the code and a readable explanation, then aborts the
// process (tests observe it as a death).
[[noreturn]] void KeBugCheckEx(ULONG code, ULONG_PTR p1, ULONG_PTR p2, ULONG_PTR p3, ULONG_PTR p4);
