// The contended side of a simulated device's lock: sleeping on its word and waking a sleeper.
#include "system/device_lock.h"

#include <linux/futex.h>
#include <sys/syscall.h>
#include <unistd.h>

#if defined(__SANITIZE_THREAD__)
#include <sanitizer/tsan_interface.h>
#endif

namespace sim {
namespace {

static_assert(sizeof(std::atomic<std::uint32_t>) == sizeof(std::uint32_t) &&
                  std::atomic<std::uint32_t>::is_always_lock_free,
              "the lock word is waited on as a plain 32-bit futex word");

std::uint32_t* FutexWord(std::atomic<std::uint32_t>& word) { return reinterpret_cast<std::uint32_t*>(&word); }

}  // namespace

void DeviceLock::LockContended() {
  while (word_.exchange(CONTENDED, std::memory_order_acquire) != FREE) {
    // Returns at once when the word is no longer CONTENDED (it was let go meanwhile), or on a wake.
    syscall(SYS_futex, FutexWord(word_), FUTEX_WAIT_PRIVATE, CONTENDED, nullptr, nullptr, 0);
  }
}

void DeviceLock::WakeOne() { syscall(SYS_futex, FutexWord(word_), FUTEX_WAKE_PRIVATE, 1, nullptr, nullptr, 0); }

#if defined(__SANITIZE_THREAD__)
void DeviceLock::BeforeLock() { __tsan_mutex_pre_lock(this, 0); }
void DeviceLock::AfterLock() { __tsan_mutex_post_lock(this, 0, 0); }
void DeviceLock::BeforeUnlock() { __tsan_mutex_pre_unlock(this, 0); }
void DeviceLock::AfterUnlock() { __tsan_mutex_post_unlock(this, 0); }
#endif

}  // namespace sim
