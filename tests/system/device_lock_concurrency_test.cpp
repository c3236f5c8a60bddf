// A simulated device's lock under contention: it excludes, its sleepers wake, and a condition
// waits on it.
#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>
#include <vector>

#include "system/device_lock.h"

namespace {

// Holders that sometimes keep the lock across a sleep make the others sleep on it, so both the
// free path and the contended one (mark, sleep, wake) run; a lost wake-up hangs the test, a
// broken exclusion loses increments.
TEST(DeviceLockTest, ExcludesAndWakesItsSleepersUnderContention) {
  constexpr int THREADS = 4;
  constexpr int ROUNDS = 2000;
  sim::DeviceLock lock;
  long counter = 0;  // plain: only the lock keeps the increments apart
  std::vector<std::thread> threads;
  for (int t = 0; t < THREADS; ++t) {
    threads.emplace_back([&, t] {
      for (int round = 0; round < ROUNDS; ++round) {
        std::lock_guard hold(lock);
        const long seen = counter;
        if ((round + t) % 250 == 0) std::this_thread::sleep_for(std::chrono::microseconds(200));
        counter = seen + 1;
      }
    });
  }
  for (std::thread& thread : threads) thread.join();
  EXPECT_EQ(counter, THREADS * ROUNDS);
}

// The device's condition waits with the lock let go and wakes with it held again.
TEST(DeviceLockTest, ConditionWaitsWithTheLockLetGo) {
  sim::DeviceLock lock;
  std::condition_variable_any changed;
  int stage = 0;
  std::thread other([&] {
    std::unique_lock hold(lock);
    changed.wait(hold, [&] { return stage == 1; });
    stage = 2;
    changed.notify_all();
  });
  {
    std::lock_guard hold(lock);
    stage = 1;
    changed.notify_all();
  }
  std::unique_lock hold(lock);
  changed.wait(hold, [&] { return stage == 2; });
  hold.unlock();
  other.join();
  EXPECT_EQ(stage, 2);
}

}  // namespace
