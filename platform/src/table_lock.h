// The short lock of the stand-in's bookkeeping tables (pool blocks, IRPs, MDLs, dispatch frames).
//
// Every request takes these locks a dozen times for a few dozen instructions each; a mutex costs
// two atomic read-modify-writes and a call per pass, this lock one exchange and a store. Held
// only around table lookups, never across a wait, so a waiter yields rather than sleeps.
#pragma once

#include <atomic>
#include <thread>

namespace standin::internal {

class TableLock {
 public:
  void lock() {
    while (held_.exchange(true, std::memory_order_acquire)) {
      while (held_.load(std::memory_order_relaxed)) std::this_thread::yield();
    }
  }
  void unlock() { held_.store(false, std::memory_order_release); }

 private:
  std::atomic<bool> held_{false};
};

}  // namespace standin::internal
