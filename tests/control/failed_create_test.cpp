// A create that fails part-way may leave the new header on the medium, the old one, or neither.
// Afterwards the device's state agrees with what the medium holds: the state a fresh driver
// instance finds there, or undetermined so that the next access finds out, and never an open
// medium under a key its header does not carry.
#include <optional>

#include "tests/control/open_medium.h"

namespace controltest {
namespace {

using sim::DataDirection;

struct BlockRange {
  ULONG Lba;
  ULONG Count;
};

// The block ranges a create writes on a fresh stack of this kind, in order.
std::vector<BlockRange> CreateWrites(sim::DiskStack& stack) {
  std::vector<BlockRange> writes;
  for (const sim::CommandRecord& command : stack.Device().Commands()) {
    const auto& b = command.Command.Bytes;
    if (command.Function != SRB_FUNCTION_EXECUTE_SCSI || b[0] != SCSIOP_WRITE) continue;
    writes.push_back({ULONG{b[2]} << 24 | ULONG{b[3]} << 16 | ULONG{b[4]} << 8 | b[5], ULONG{b[7]} << 8 | b[8]});
  }
  return writes;
}

// A block of writes[index] that no earlier write touches, so that a fault there hits that write.
std::optional<ULONG> FirstOwnBlock(const std::vector<BlockRange>& writes, std::size_t index) {
  for (ULONG lba = writes[index].Lba; lba < writes[index].Lba + writes[index].Count; ++lba) {
    const bool earlier = std::any_of(writes.begin(), writes.begin() + static_cast<std::ptrdiff_t>(index),
                                     [lba](const BlockRange& w) { return lba >= w.Lba && lba < w.Lba + w.Count; });
    if (!earlier) return lba;
  }
  return std::nullopt;
}

class FailedCreateTest : public OpenMediumTest, public ::testing::WithParamInterface<LayoutCase> {
 protected:
  // A stack whose medium is plain, or already open under KEY_B.
  void BuildStart(bool reopening) {
    Build({GetParam().Kind, GetParam().Blocks, GetParam().BlockSize});
    HostMeetsMedium();
    if (reopening) {
      ASSERT_EQ(Management().Create(Key128(KEY_B), 128), STATUS_SUCCESS);
      ConsumeAnnouncement();
    }
    Device().ClearLog();
  }
};

TEST_P(FailedCreateTest, StateAgreesWithTheMediumAfterAFaultAtEachWrite) {
  for (bool reopening : {false, true}) {
    SCOPED_TRACE(reopening ? "over an open medium" : "over a plain medium");
    BuildStart(reopening);
    ASSERT_EQ(Management().Create(Key128(KEY_A), 128), STATUS_SUCCESS);
    const std::vector<BlockRange> writes = CreateWrites(Stack());
    ASSERT_FALSE(writes.empty());

    for (std::size_t index = 0; index < writes.size(); ++index) {
      const std::optional<ULONG> block = FirstOwnBlock(writes, index);
      if (!block) continue;
      SCOPED_TRACE("fault at write " + std::to_string(index) + ", block " + std::to_string(*block));
      BuildStart(reopening);
      Device().InjectBlockFault(*block, 1, sim::Fault::Check(sim::SENSE_WRITE_ERROR), DataDirection::Out);
      EXPECT_NE(Management().Create(Key128(KEY_A), 128), STATUS_SUCCESS);
      Device().ClearFaults();
      const UCHAR state = Ext().State;
      const bool keyLoaded = Ext().SectorCipher.KeySize != 0;

      Rebuild();
      HostMeetsMedium();
      const UCHAR found = Ext().State;
      EXPECT_TRUE(state == found || state == STATE_UNDETERMINED)
          << "the device was left in state " << int(state) << ", the medium reads as state " << int(found);
      if (state != STATE_PLAIN && state != STATE_UNDETERMINED) {
        EXPECT_FALSE(keyLoaded) << "a medium that reads as locked has no key loaded";
      }
    }
  }
}

INSTANTIATE_TEST_SUITE_P(Layouts, FailedCreateTest, ::testing::ValuesIn(LAYOUT_CASES), LayoutCaseName);

}  // namespace
}  // namespace controltest
