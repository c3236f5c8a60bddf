// Spin locks. The lock word holds the address of a thread-local marker of the owning thread, so
// that a second acquisition by the owner and a release by another thread are caught. Also the
// contended wait of the stand-in's own table locks.
#include <thread>

#include "platform/harness.h"
#include "platform/src/table_lock.h"

namespace {

thread_local char ownerMarker STANDIN_THREAD_STATE;

ULONG_PTR CurrentOwner() { return reinterpret_cast<ULONG_PTR>(&ownerMarker); }

}  // namespace

void KeInitializeSpinLock(PKSPIN_LOCK lock) { __atomic_store_n(lock, ULONG_PTR{0}, __ATOMIC_RELEASE); }

void KeAcquireSpinLock(PKSPIN_LOCK lock, PKIRQL oldIrql) {
  const ULONG_PTR owner = CurrentOwner();
  if (__atomic_load_n(lock, __ATOMIC_RELAXED) == owner) {
    standin::BugCheck(SPIN_LOCK_ALREADY_OWNED, "spin lock acquired again by the thread that holds it");
  }
  KIRQL saved = PASSIVE_LEVEL;
  KeRaiseIrql(DISPATCH_LEVEL, &saved);
  ULONG_PTR expected = 0;
  while (!__atomic_compare_exchange_n(lock, &expected, owner, false, __ATOMIC_ACQUIRE, __ATOMIC_RELAXED)) {
    expected = 0;
    std::this_thread::yield();
  }
  *oldIrql = saved;
}

void KeReleaseSpinLock(PKSPIN_LOCK lock, KIRQL newIrql) {
  if (__atomic_load_n(lock, __ATOMIC_RELAXED) != CurrentOwner()) {
    standin::BugCheck(SPIN_LOCK_NOT_OWNED, "spin lock released by a thread that does not hold it");
  }
  __atomic_store_n(lock, ULONG_PTR{0}, __ATOMIC_RELEASE);
  KeLowerIrql(newIrql);
}

namespace standin::internal {

void AcquireHeldLockWord(LONG* word) {
  do {
    while (__atomic_load_n(word, __ATOMIC_RELAXED) != 0) std::this_thread::yield();
  } while (__atomic_exchange_n(word, 1, __ATOMIC_ACQUIRE) != 0);
}

}  // namespace standin::internal
