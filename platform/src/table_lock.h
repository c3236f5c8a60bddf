// The short spin lock of the stand-in's bookkeeping (the pool, IRP, MDL and dispatch-frame tables,
// the entries of a lookaside list).
//
// Every request takes these locks a dozen times for a few dozen instructions each; a mutex costs
// two atomic read-modify-writes and a call per pass, this lock one exchange and a store. Held
// only around table lookups, never across a wait, so a waiter yields rather than sleeps.
#pragma once

#include "platform/nt.h"

namespace standin::internal {

// The wait for a lock word another thread holds (spin_lock.cpp), out of line: the routines that
// take a table lock then need no registers kept across a call on their usual path.
[[gnu::cold, gnu::noinline]] void AcquireHeldLockWord(LONG* word);

// A lock word: 0 free, 1 held. Platform structures (a lookaside list) carry one as a plain LONG.
inline void AcquireLockWord(LONG* word) {
  if (__atomic_exchange_n(word, 1, __ATOMIC_ACQUIRE) != 0) [[unlikely]] AcquireHeldLockWord(word);
}

inline void ReleaseLockWord(LONG* word) { __atomic_store_n(word, 0, __ATOMIC_RELEASE); }

class TableLock {
 public:
  void lock() { AcquireLockWord(&word_); }
  void unlock() { ReleaseLockWord(&word_); }

 private:
  LONG word_ = 0;
};

}  // namespace standin::internal
