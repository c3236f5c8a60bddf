// Fault injection: counts allocation attempts per kind and fails the ones the harness names.
#include <array>
#include <mutex>
#include <set>

#include "platform/src/internal.h"

namespace {

constexpr std::size_t KIND_COUNT = 3;

struct FaultState {
  std::array<unsigned, KIND_COUNT> Attempts{};
  std::array<std::set<unsigned>, KIND_COUNT> FailAt;
};

std::mutex faultMutex;
FaultState faults;

std::size_t IndexOf(standin::Allocation kind) { return static_cast<std::size_t>(kind); }

}  // namespace

namespace standin {

void StartScenario() { internal::ResetFaults(); }

void FailNthAllocation(Allocation kind, unsigned n) {
  std::lock_guard lock(faultMutex);
  faults.FailAt[IndexOf(kind)].insert(n);
}

unsigned AllocationCount(Allocation kind) {
  std::lock_guard lock(faultMutex);
  return faults.Attempts[IndexOf(kind)];
}

}  // namespace standin

namespace standin::internal {

bool AllocationShouldFail(Allocation kind) {
  std::lock_guard lock(faultMutex);
  const unsigned attempt = ++faults.Attempts[IndexOf(kind)];
  return faults.FailAt[IndexOf(kind)].erase(attempt) != 0;
}

void ResetFaults() {
  std::lock_guard lock(faultMutex);
  faults = FaultState{};
}

}  // namespace standin::internal
