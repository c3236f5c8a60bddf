// Fault injection: counts allocation attempts per kind and fails the ones the harness names.
#include <array>
#include <mutex>
#include <map>

#include "platform/src/internal.h"

namespace {

constexpr std::size_t KIND_COUNT = 6;

struct FaultState {
  std::array<unsigned, KIND_COUNT> Attempts{};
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
  faults.FailAt[IndexOf(kind)][n] = status;
}

unsigned AllocationCount(Allocation kind) {
  std::lock_guard lock(faultMutex);
  return faults.Attempts[IndexOf(kind)];
}

}  // namespace standin

namespace standin::internal {

bool AllocationShouldFail(Allocation kind) { return !NT_SUCCESS(InjectedFailure(kind)); }

NTSTATUS InjectedFailure(Allocation kind) {
  std::lock_guard lock(faultMutex);
  const unsigned attempt = ++faults.Attempts[IndexOf(kind)];
  auto& failAt = faults.FailAt[IndexOf(kind)];
  auto found = failAt.find(attempt);
  if (found == failAt.end()) return STATUS_SUCCESS;
  const NTSTATUS status = found->second;
  failAt.erase(found);
  return status;
}

void ResetFaults() {
  std::lock_guard lock(faultMutex);
  faults = FaultState{};
}

}  // namespace standin::internal
