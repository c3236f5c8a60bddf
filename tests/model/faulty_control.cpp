// Create, erase and note writes with a fault armed: a device error on a chosen block (write or
// read, once or on every access) or a short write, or a failing pool allocation. When the
// operation still succeeds the ordinary checks apply; when it fails, a fresh driver instance tells
// what the medium holds, and that must be the old medium or (for a create) the new one, with the
// failing driver's own state agreeing with it.
#include <algorithm>

#include "platform/harness.h"
#include "tests/model/model_keys.h"
#include "tests/model/stack_under_test.h"

namespace model {

void StackUnderTest::ArmFault(const Op& op) {
  standin::StartScenario();
  sim::SimulatedDevice& device = stack_->Device();
  const std::uint32_t places[] = {0, 1, DISK_DATA_START, FLOPPY_RESERVED, REMOVABLE_DATA_START, 31,
                                  op.D % model_.MediumBlocks};
  const std::uint32_t lba = std::min(places[(op.D >> 8) % 7], model_.MediumBlocks - 1);
  const unsigned times = (op.D >> 16) % 3;  // 0: every access to the block until disarmed
  switch ((op.C / 3) % 4) {
    case 0:
      device.InjectBlockFault(lba, 1, sim::Fault::Check(sim::SENSE_WRITE_ERROR, times), sim::DataDirection::Out);
      break;
    case 1:
      device.InjectBlockFault(lba, 1, sim::Fault::Check(sim::SENSE_UNRECOVERED_READ_ERROR, times),
                              sim::DataDirection::In);
      break;
    case 2: standin::FailNthAllocation(standin::Allocation::Pool, 1 + op.D % 8); break;
    default: device.InjectCommandFault(SCSIOP_WRITE, sim::Fault::Short((op.D >> 24) * 64, 1)); break;
  }
}

bool StackUnderTest::NoteReads(const std::string& text) {
  const sim::ControlResult read = tool_->ReadNote(256);
  std::string wanted = text;
  wanted.resize(256, '\0');
  return NT_SUCCESS(read.Status) && controltest::NoteText(read) == wanted;
}

void StackUnderTest::DisarmFaults() {
  stack_->Device().ClearFaults();
  standin::StartScenario();
}

bool StackUnderTest::DoFaultyControl(const Op& op) {
  armedBefore_ = model_;
  ArmFault(op);
  bool ok = true;
  switch (op.C % 3) {
    case 0: ok = DoCreate(op); break;
    case 1: ok = DoErase(op); break;
    default: ok = DoWriteNote(op); break;
  }
  DisarmFaults();
  armedBefore_.reset();
  return ok;
}

bool StackUnderTest::JudgeFailedOperation(const std::string& what,
                                          std::optional<std::pair<std::uint32_t, std::uint32_t>> createdKey,
                                          std::optional<std::string> newNote) {
  const ReferenceModel before = *armedBefore_;
  Count(what + " failed under a fault");
  stack_->Device().WaitUntilIdle();
  if (standin::OutstandingIrps() != 0) return Fail("a request is still outstanding after a failed " + what);
  const controltest::Info current = tool_->GetInfo();
  if (current.Status != STATUS_SUCCESS) return Fail("info after a failed " + what + " gave " + Hex(current.Status));

  // What a fresh driver instance finds on the medium now.
  if (!Finish()) return false;
  Build();
  const controltest::Info fresh = tool_->GetInfo();
  if (fresh.Status != STATUS_SUCCESS) return Fail("info of a fresh driver after a failed " + what + " gave " + Hex(fresh.Status));
  model_ = before;
  model_.Forgotten();
  bool openedWithOldKey = false;
  if (fresh.State == 1) {
    if (before.State != Medium::Plain && what != "erase") return Fail("a failed " + what + " left an encrypted medium plain");
    model_.State = Medium::Plain;
    model_.Note.reset();
    model_.Blocks.clear();
  } else {
    openedWithOldKey =
        before.State != Medium::Plain && tool_->Unlock(KeyForSize(before.KeyIndex, before.KeyBits)) == STATUS_SUCCESS;
    const bool openedWithNewKey = !openedWithOldKey && createdKey &&
                                  tool_->Unlock(KeyForSize(createdKey->first, createdKey->second)) == STATUS_SUCCESS;
    if (!openedWithOldKey && !openedWithNewKey)
      return Fail("a failed " + what + " left a medium that neither the old nor a new key opens (state " +
                  std::to_string(fresh.State) + ")");
    // Which header the medium holds: the key that opened it, and the key size it was opened as
    // (a 128-bit header also opens with the 256-bit key that begins with it), tell; a create
    // under the very key and size of the old medium cannot be told from it.
    const std::uint32_t openedBits = tool_->GetInfo().KeySize == 2 ? 256 : 128;
    const bool sameKey = createdKey && createdKey->first == before.KeyIndex;
    const bool isNew = openedWithNewKey || (sameKey && openedBits == createdKey->second && openedBits != before.KeyBits);
    const bool either = openedWithOldKey && sameKey && createdKey->second == before.KeyBits;
    model_.State = Medium::Unlocked;
    if (isNew || either) {
      // A failed preparation promises nothing about the sectors it had still to write.
      model_.Created(createdKey->first, createdKey->second);
      for (HostBlock& block : model_.Blocks)
        if (block.Knowledge == BlockKnowledge::Known) block.Knowledge = BlockKnowledge::Unknown;
      // Under the same key the old medium, note and all, may still be there.
      if (either && before.Note && NoteReads(*before.Note)) model_.Note = before.Note;
    }
    Settle();
  }

  // The failing driver's own view agrees with the medium: the state found there, the old medium
  // still open, or undetermined (its next access finds out).
  const bool agrees = current.State == fresh.State || current.State == 0 ||
                      (openedWithOldKey && before.State == Medium::Unlocked && current.State == fresh.State + 1);
  if (!agrees)
    return Fail("after a failed " + what + " the device showed state " + std::to_string(current.State) +
                " where the medium holds state " + std::to_string(fresh.State));

  if (newNote && model_.State == Medium::Unlocked) {
    // A note write is one sector: the note is the old one or the new one.
    if (NoteReads(*newNote)) model_.Note = *newNote;
    if (!DoReadNote()) return false;
  }
  return VerifyAll();
}

}  // namespace model
