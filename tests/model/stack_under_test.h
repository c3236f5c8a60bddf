// Runs operations against the real stack (simulated device, filter driver, class driver, control
// caller) and checks after every step that it agrees with the reference model and that the
// invariants every state must keep hold at the medium's bytes.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "system/disk_stack.h"
#include "tests/model/operations.h"
#include "tests/model/reference_model.h"

namespace controltest {
class Tool;
}

namespace model {

class StackUnderTest {
 public:
  explicit StackUnderTest(const RunConfig& config);
  ~StackUnderTest();
  StackUnderTest(const StackUnderTest&) = delete;
  StackUnderTest& operator=(const StackUnderTest&) = delete;

  // Runs one operation and checks the invariants; false (with Failure() set) on a disagreement.
  bool Step(std::size_t index, const Op& op);
  // Tears the stack down and checks that nothing is left outstanding.
  bool Finish();
  const std::string& Failure() const { return failure_; }
  // How often each kind of outcome was seen (for judging what a set of seeds covers).
  const std::map<std::string, std::size_t>& Coverage() const { return coverage_; }

 private:
  void Build();
  void TearDown();
  bool Fail(const std::string& what);
  void Count(const std::string& what);

  // The host's side.
  void Settle();
  std::uint32_t ResolveLba(std::uint32_t selector, std::uint32_t random) const;
  std::uint32_t ResolveCount(std::uint32_t selector) const;
  std::vector<std::uint8_t> HostData(std::size_t step, std::uint32_t lba, std::uint32_t count) const;
  bool DoWrite(std::size_t step, const Op& op, bool passThrough, bool faultExpected);
  bool DoRead(const Op& op, bool passThrough, bool faultExpected);
  bool CheckReadData(std::uint32_t lba, std::uint32_t count, const std::vector<std::uint8_t>& data);
  bool VerifyWindow(std::uint32_t lba, std::uint32_t count);
  bool VerifyAll();

  // Control operations.
  std::pair<std::uint32_t, std::uint32_t> ChooseKey(const Op& op) const;
  bool DoCreate(const Op& op);
  bool DoUnlock(const Op& op);
  bool DoLock();
  bool DoErase(const Op& op);
  bool DoWriteNote(const Op& op);
  bool DoReadNote();
  bool DoInfo();

  // Control operations under a fault (faulty_control.cpp).
  bool DoFaultyControl(const Op& op);
  void ArmFault(const Op& op);
  void DisarmFaults();
  // Whether the medium's note reads as `text` now.
  bool NoteReads(const std::string& text);
  // After a create, erase or note write failed under an armed fault: the device agrees with what
  // the medium holds, and the medium is the old one, or the new one where the operation makes one.
  bool JudgeFailedOperation(const std::string& what, std::optional<std::pair<std::uint32_t, std::uint32_t>> createdKey,
                            std::optional<std::string> newNote);

  // Invariants at the medium's bytes.
  bool CheckMediumHoldsNoPlainSecret();
  std::vector<std::uint8_t> Physical(std::uint32_t lba, std::uint32_t count) const;

  RunConfig config_;
  ReferenceModel model_;
  std::optional<ReferenceModel> armedBefore_;  // the model before an operation with a fault armed
  std::shared_ptr<sim::BackingStore> store_;
  std::unique_ptr<sim::DiskStack> stack_;
  std::unique_ptr<controltest::Tool> tool_;
  bool asynchronous_ = false;
  std::string failure_;
  std::map<std::string, std::size_t> coverage_;
};

}  // namespace model
