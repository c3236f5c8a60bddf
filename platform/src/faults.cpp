// Fault injection: counts allocation attempts per kind and fails the ones the harness names.
#include <array>
#include <atomic>
#include <mutex>
#include <map>

#include "platform/src/internal.h"

namespace {

constexpr std::size_t KIND_COUNT = 6;

// Attempts are counted with atomics, so an allocation takes the lock only while a fault of its
// kind is armed; the count stays exact either way.
struct FaultState {
  std::array<std::atomic<unsigned>, KIND_COUNT> Attempts{};
  std::array<std::atomic<unsigned>, KIND_COUNT> Armed{};       // faults waiting in FailAt
  std::array<std::map<unsigned, NTSTATUS>, KIND_COUNT> FailAt;  // attempt number -> status it fails with
};

std::mutex faultMutex;
FaultState faults;

std::size_t IndexOf(standin::Allocation kind) { return static_cast<std::size_t>(kind); }

}  // namespace

namespace standin {

void StartScenario() { internal::ResetFaults(); }

void FailNthAllocation(Allocation kind, unsigned n, NTSTATUS status) {
  std::lock_guard lock(faultMutex);
  auto& failAt = faults.FailAt[IndexOf(kind)];
  failAt[n] = status;
  faults.Armed[IndexOf(kind)] = static_cast<unsigned>(failAt.size());
}

unsigned AllocationCount(Allocation kind) { return faults.Attempts[IndexOf(kind)].load(); }

}  // namespace standin

namespace standin::internal {

bool AllocationShouldFail(Allocation kind) { return !NT_SUCCESS(InjectedFailure(kind)); }

NTSTATUS InjectedFailure(Allocation kind) {
  const std::size_t index = IndexOf(kind);
  if (faults.Armed[index].load(std::memory_order_acquire) == 0) {
    faults.Attempts[index].fetch_add(1, std::memory_order_relaxed);
    return STATUS_SUCCESS;
  }
  std::lock_guard lock(faultMutex);
  const unsigned attempt = ++faults.Attempts[index];
  auto& failAt = faults.FailAt[index];
  auto found = failAt.find(attempt);
  if (found == failAt.end()) return STATUS_SUCCESS;
  const NTSTATUS status = found->second;
  failAt.erase(found);
  faults.Armed[index] = static_cast<unsigned>(failAt.size());
  return status;
}

void ResetFaults() {
  std::lock_guard lock(faultMutex);
  for (std::size_t index = 0; index < KIND_COUNT; ++index) {
    faults.Attempts[index] = 0;
    faults.Armed[index] = 0;
    faults.FailAt[index].clear();
  }
}

}  // namespace standin::internal
