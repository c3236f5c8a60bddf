// Fault injection: counts allocation attempts per kind and fails the ones the harness names.
//
// Every request allocates several times, so the count is kept per thread: an allocation adds to
// its own thread's counter with a plain store, no locked instruction and no shared cache line.
// The count of a kind is the sum over the threads (those that ended leave theirs behind) less what
// it was at the last reset. While a fault of a kind is armed, its allocations count and compare
// under the lock instead, so that the n-th attempt is exactly one allocation. The common case
// (counters registered, nothing armed) is inline in internal.h; this file has the rest.
#include <array>
#include <atomic>
#include <cstddef>
#include <map>
#include <mutex>

#include "platform/src/internal.h"

namespace {

constexpr std::size_t KIND_COUNT = standin::internal::ALLOCATION_KINDS;
static_assert(KIND_COUNT == static_cast<std::size_t>(standin::Allocation::Mapping) + 1);

using Counts = std::array<unsigned, KIND_COUNT>;

struct ThreadCounts;

struct FaultState {
  ThreadCounts* Threads = nullptr;  // every live thread that has allocated
  Counts Ended{};                   // what threads that have ended counted
  Counts AtReset{};                 // the sum at the last reset
  std::array<std::map<unsigned, NTSTATUS>, KIND_COUNT> FailAt;  // attempt number -> status it fails with
};

std::mutex faultMutex;
FaultState faults;

// One thread's attempts. Only the thread writes them; the sum reads them relaxed.
struct ThreadCounts {
  std::array<std::atomic<unsigned>, KIND_COUNT> Attempts{};
  ThreadCounts* Next = nullptr;

  ThreadCounts() {
    std::lock_guard lock(faultMutex);
    Next = faults.Threads;
    faults.Threads = this;
  }
  ~ThreadCounts() {
    std::lock_guard lock(faultMutex);
    for (std::size_t index = 0; index < KIND_COUNT; ++index) faults.Ended[index] += Attempts[index].load();
    ThreadCounts** link = &faults.Threads;
    while (*link != this) link = &(*link)->Next;
    *link = Next;
  }
  ThreadCounts(const ThreadCounts&) = delete;
  ThreadCounts& operator=(const ThreadCounts&) = delete;

  void Add(std::size_t index) {
    Attempts[index].store(Attempts[index].load(std::memory_order_relaxed) + 1, std::memory_order_relaxed);
  }
};

[[gnu::noinline]] ThreadCounts& RegisterThread() {
  thread_local ThreadCounts counts;
  standin::internal::threadAttempts = counts.Attempts.data();
  return counts;
}

// The calling thread's counts, registered on its first attempt.
ThreadCounts& ThreadCountsOfCaller() {
  std::atomic<unsigned>* attempts = standin::internal::threadAttempts;
  if (!attempts) return RegisterThread();
  return *reinterpret_cast<ThreadCounts*>(reinterpret_cast<char*>(attempts) - offsetof(ThreadCounts, Attempts));
}

std::size_t IndexOf(standin::Allocation kind) { return static_cast<std::size_t>(kind); }

// All attempts of a kind ever counted (under the lock).
unsigned Total(std::size_t index) {
  unsigned total = faults.Ended[index];
  for (const ThreadCounts* counts = faults.Threads; counts; counts = counts->Next) {
    total += counts->Attempts[index].load(std::memory_order_relaxed);
  }
  return total;
}

}  // namespace

namespace standin {

void StartScenario() { internal::ResetFaults(); }

void FailNthAllocation(Allocation kind, unsigned n, NTSTATUS status) {
  std::lock_guard lock(faultMutex);
  auto& failAt = faults.FailAt[IndexOf(kind)];
  failAt[n] = status;
  standin::internal::armedFaults[IndexOf(kind)] = static_cast<unsigned>(failAt.size());
}

unsigned AllocationCount(Allocation kind) {
  std::lock_guard lock(faultMutex);
  return Total(IndexOf(kind)) - faults.AtReset[IndexOf(kind)];
}

}  // namespace standin

namespace standin::internal {

constinit thread_local std::atomic<unsigned>* threadAttempts STANDIN_THREAD_STATE = nullptr;
std::atomic<unsigned> armedFaults[ALLOCATION_KINDS]{};

NTSTATUS CountAttemptSlowly(std::size_t index) {
  ThreadCounts& counts = ThreadCountsOfCaller();
  if (armedFaults[index].load(std::memory_order_acquire) == 0) {
    counts.Add(index);
    return STATUS_SUCCESS;
  }
  std::lock_guard lock(faultMutex);
  counts.Add(index);
  const unsigned attempt = Total(index) - faults.AtReset[index];
  auto& failAt = faults.FailAt[index];
  auto found = failAt.find(attempt);
  if (found == failAt.end()) return STATUS_SUCCESS;
  const NTSTATUS status = found->second;
  failAt.erase(found);
  armedFaults[index] = static_cast<unsigned>(failAt.size());
  return status;
}

void ResetFaults() {
  std::lock_guard lock(faultMutex);
  for (std::size_t index = 0; index < KIND_COUNT; ++index) {
    faults.AtReset[index] = Total(index);
    standin::internal::armedFaults[index] = 0;
    faults.FailAt[index].clear();
  }
}

}  // namespace standin::internal
