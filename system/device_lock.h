// The lock of one simulated device. Every SCSI request takes it once; a free lock is taken with
// one compare-exchange and let go with one exchange, both inline, and only a contended lock goes
// to the kernel (a futex), where waiters sleep: the holder may keep it across a store's write.
#pragma once

#include <atomic>
#include <cstdint>

namespace sim {

class DeviceLock {
 public:
  DeviceLock() = default;
  DeviceLock(const DeviceLock&) = delete;
  DeviceLock& operator=(const DeviceLock&) = delete;

  void lock() {
    BeforeLock();
    std::uint32_t expected = FREE;
    if (!word_.compare_exchange_strong(expected, HELD, std::memory_order_acquire, std::memory_order_relaxed))
        [[unlikely]] {
      LockContended();
    }
    AfterLock();
  }

  void unlock() {
    BeforeUnlock();
    if (word_.exchange(FREE, std::memory_order_release) == CONTENDED) [[unlikely]] WakeOne();
    AfterUnlock();
  }

 private:
  static constexpr std::uint32_t FREE = 0;
  static constexpr std::uint32_t HELD = 1;       // held, nobody sleeps on it
  static constexpr std::uint32_t CONTENDED = 2;  // held, and someone may sleep on it

  // Marks the lock contended and sleeps until it is free; a thread that takes it this way leaves it
  // marked contended, since others may still sleep, so its unlock wakes one of them.
  void LockContended();
  void WakeOne();

  // The thread sanitizer is told that this is a lock, so that it reports lock-order and
  // unlock-without-lock faults on it as on a mutex.
#if defined(__SANITIZE_THREAD__)
  void BeforeLock();
  void AfterLock();
  void BeforeUnlock();
  void AfterUnlock();
#else
  void BeforeLock() {}
  void AfterLock() {}
  void BeforeUnlock() {}
  void AfterUnlock() {}
#endif

  std::atomic<std::uint32_t> word_{FREE};
};

}  // namespace sim
