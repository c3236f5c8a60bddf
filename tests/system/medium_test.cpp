// A medium that is taken out, put in and changed, as the device reports it: NOT READY while
// absent, one UNIT ATTENTION after a change, then normal; START STOP UNIT and PREVENT ALLOW.
#include "tests/system/system_test_support.h"

namespace sim::testing {
namespace {

// One removable personality to run the medium tests against; Name labels the case and Kind is what
// Build is given.
struct RemovableCase {
  const char* Name;
  Personality Kind;
};

// Each test builds its own stack from the case's Kind, so state such as a pending unit attention
// never carries over between cases.
class MediumChangeTest : public StackTest, public ::testing::WithParamInterface<RemovableCase> {
 protected:
  // The sense triple a command ends with (all zero on success).
  SenseTriple Outcome(DiskStack& stack, const Cdb& command) {
    // Sized to one block so a data-in command has room for its answer; when BlockSize reports zero
    // the buffer falls back to 2048 bytes rather than an empty span.
    std::vector<UCHAR> buffer(stack.Device().BlockSize() ? stack.Device().BlockSize() : 2048);
    // Only TEST UNIT READY goes without data; every other command, START STOP UNIT included, is
    // sent data-in with the buffer.
    const bool dataIn = command.Opcode() != SCSIOP_TEST_UNIT_READY;
    const ScsiResult result = stack.Class().Command(command, dataIn ? DataDirection::In : DataDirection::None,
                                                    dataIn ? std::span<UCHAR>(buffer) : std::span<UCHAR>());
    // Success maps to the empty triple, so a test compares one value whether the command passed or
    // failed.
    return NT_SUCCESS(result.Status) ? SenseTriple{} : result.SenseData();
  }
};

TEST_P(MediumChangeTest, AbsentMediumIsNotReadyAndANewOneIsAnnouncedOnce) {
  auto stack = Build(GetParam().Kind);
  // Kept only for its size, so the replacement medium matches the removed one.
  auto first = stack->Device().Store();
  stack->Device().RemoveMedium();
  // Each medium-access command fails the same way while nothing is inserted; the opcode is
  // streamed into the failure message to tell the three apart.
  for (const Cdb& command : {cdb::TestUnitReady(), cdb::Read(CdbSize::Ten, 0, 1), cdb::ReadCapacity10()}) {
    EXPECT_EQ(Outcome(*stack, command), SENSE_NO_MEDIUM) << int{command.Opcode()};
  }
  // INQUIRY still answers when no medium is inserted.
  EXPECT_EQ(Outcome(*stack, cdb::Inquiry(36)), SenseTriple{});

  auto second = std::make_shared<MemoryStore>(first->Size());
  // A 4096-byte marker when the store is larger than that, otherwise 512 bytes. A 2048-byte block,
  // for example, is compared against the first half of the 4096-byte marker, so the marker must be
  // at least one block long.
  std::vector<UCHAR> marker = Pattern(second->Size() > 4096 ? 4096 : 512, 0x5A);
  ASSERT_TRUE(second->Write(0, marker));
  stack->Device().InsertMedium(second);
  EXPECT_EQ(Outcome(*stack, cdb::Inquiry(36)), SenseTriple{});  // INQUIRY neither reports nor clears it
  // The first TEST UNIT READY after insertion reports the change and clears it, so the second one
  // passes.
  EXPECT_EQ(Outcome(*stack, cdb::TestUnitReady()), SENSE_MEDIUM_CHANGED);
  EXPECT_EQ(Outcome(*stack, cdb::TestUnitReady()), SenseTriple{});
  const ULONG blockSize = stack->Device().BlockSize();
  std::vector<UCHAR> block(blockSize);
  // Reading block 0 through the class driver proves that the new store is the one in use.
  ASSERT_EQ(stack->Class().Read(0, 1, block).Status, STATUS_SUCCESS);
  EXPECT_TRUE(std::equal(block.begin(), block.end(), marker.begin()));
}

// ChangeMedium swaps stores with no command in between, yet the next command, here a READ, still
// gets exactly one unit attention.
TEST_P(MediumChangeTest, ChangeWithoutAnyCommandBetweenStillGivesOneUnitAttention) {
  auto stack = Build(GetParam().Kind);
  stack->Device().ChangeMedium(std::make_shared<MemoryStore>(stack->Device().Store()->Size()));
  EXPECT_EQ(Outcome(*stack, cdb::Read(CdbSize::Ten, 0, 1)), SENSE_MEDIUM_CHANGED);
  EXPECT_EQ(Outcome(*stack, cdb::Read(CdbSize::Ten, 0, 1)), SenseTriple{});
}

TEST_P(MediumChangeTest, RequestSenseReturnsThePendingAttentionAndClearsIt) {
  auto stack = Build(GetParam().Kind);
  stack->Device().ChangeMedium(std::make_shared<MemoryStore>(stack->Device().Store()->Size()));
  // 18 bytes cover fixed-format sense through byte 12. Byte 0 is the response code, byte 2 the
  // sense key and byte 12 the additional sense code.
  std::vector<UCHAR> sense(18);
  const ScsiResult result = DataInCommand(*stack, cdb::RequestSense(18), sense);
  ASSERT_EQ(result.Status, STATUS_SUCCESS);
  EXPECT_EQ(sense[0], 0x70);
  EXPECT_EQ(sense[2], SCSI_SENSE_UNIT_ATTENTION);
  EXPECT_EQ(sense[12], 0x28);
  // The REQUEST SENSE consumed the attention, so no unit attention is left for this command.
  EXPECT_EQ(Outcome(*stack, cdb::TestUnitReady()), SenseTriple{});
}

TEST_P(MediumChangeTest, EjectIsRefusedWhilePreventedAndLoadBringsTheMediumBack) {
  auto stack = Build(GetParam().Kind);
  ASSERT_EQ(NoDataCommand(*stack, cdb::PreventAllowMediumRemoval(true)).Status, STATUS_SUCCESS);
  // StartStopUnit(false, true) is the eject form used here; while removal is prevented it fails
  // and the medium stays.
  EXPECT_EQ(Outcome(*stack, cdb::StartStopUnit(false, true)), SENSE_REMOVAL_PREVENTED);
  EXPECT_TRUE(stack->Device().MediumPresent());

  ASSERT_EQ(NoDataCommand(*stack, cdb::PreventAllowMediumRemoval(false)).Status, STATUS_SUCCESS);
  EXPECT_EQ(Outcome(*stack, cdb::StartStopUnit(false, true)), SenseTriple{});
  EXPECT_FALSE(stack->Device().MediumPresent());
  EXPECT_EQ(Outcome(*stack, cdb::TestUnitReady()), SENSE_NO_MEDIUM);

  // The load form brings the medium back, which counts as a change: one unit attention, then
  // normal.
  EXPECT_EQ(Outcome(*stack, cdb::StartStopUnit(true, true)), SenseTriple{});
  EXPECT_EQ(Outcome(*stack, cdb::TestUnitReady()), SENSE_MEDIUM_CHANGED);
  EXPECT_EQ(Outcome(*stack, cdb::TestUnitReady()), SenseTriple{});
}

// Each test above runs once for each of these three removable personalities.
INSTANTIATE_TEST_SUITE_P(Removable, MediumChangeTest,
                         ::testing::Values(RemovableCase{"RemovableDisk", Personality::RemovableDisk},
                                           RemovableCase{"UsbFloppy", Personality::UsbFloppy},
                                           RemovableCase{"DvdRam", Personality::DvdRam}),
                         CaseName());

// A fixed disk accepts the eject command with success but keeps its medium.
TEST_F(StackTest, FixedDiskIgnoresEject) {
  auto stack = Build(Personality::FixedDisk);
  EXPECT_EQ(NoDataCommand(*stack, cdb::StartStopUnit(false, true)).Status, STATUS_SUCCESS);
  EXPECT_TRUE(stack->Device().MediumPresent());
}

TEST_F(StackTest, RaisedUnitAttentionIsReportedOnce) {
  auto stack = Build(Personality::FixedDisk);
  // A raised attention is reported by the next command only; the one after it succeeds.
  stack->Device().RaiseUnitAttention(SENSE_POWER_ON_RESET);
  EXPECT_EQ(NoDataCommand(*stack, cdb::TestUnitReady()).SenseData(), SENSE_POWER_ON_RESET);
  EXPECT_EQ(NoDataCommand(*stack, cdb::TestUnitReady()).Status, STATUS_SUCCESS);
}

}  // namespace
}  // namespace sim::testing
