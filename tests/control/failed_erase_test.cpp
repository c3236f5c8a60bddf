// An erase writes zeros over sectors 0 to 31 in one command. When the device fails that write
// part-way, the sectors before the failing one are zero already, header included: the medium is
// plain now, and the device must say so and pass the host's blocks through unchanged, not go on
// enciphering them under a key the medium no longer carries.
#include "tests/control/open_medium.h"

namespace controltest {
namespace {

class FailedEraseTest : public OpenMediumTest, public ::testing::WithParamInterface<LayoutCase> {};

TEST_P(FailedEraseTest, AWriteFailingAfterTheHeaderLeavesTheDevicePlainLikeTheMedium) {
  for (bool locked : {false, true}) {
    SCOPED_TRACE(locked ? "locked medium" : "open medium");
    BuildOpen(GetParam());
    if (locked) {
      Rebuild();
      HostMeetsMedium();
    }
    constexpr ULONG FAILING_BLOCK = 5;
    Device().InjectBlockFault(FAILING_BLOCK, 1, sim::Fault::Check(sim::SENSE_WRITE_ERROR), sim::DataDirection::Out);
    EXPECT_NE(Management().Erase(Key128(KEY_A)), STATUS_SUCCESS);
    Device().ClearFaults();
    ASSERT_EQ(Stored(0, FAILING_BLOCK), Bytes(FAILING_BLOCK * 512, 0)) << "the blocks before the failing one are zero";

    EXPECT_EQ(Management().GetInfo().State, STATE_PLAIN);
    ConsumeAnnouncement();
    Bytes data = Pattern(2, 31);
    const sim::ScsiResult written = HostWrite(40, 2, data);
    ASSERT_EQ(written.Status, STATUS_SUCCESS);
    EXPECT_EQ(Stored(40, 2), Pattern(2, 31)) << "a plain medium holds what the host wrote";
  }
}

TEST_P(FailedEraseTest, AWriteFailingAtTheHeaderKeepsTheOpenMedium) {
  BuildOpen(GetParam());
  const Bytes header = Stored(0, 1);
  Device().InjectBlockFault(0, 1, sim::Fault::Check(sim::SENSE_WRITE_ERROR), sim::DataDirection::Out);
  EXPECT_NE(Management().Erase(Key128(KEY_A)), STATUS_SUCCESS);
  Device().ClearFaults();
  ASSERT_EQ(Stored(0, 1), header);
  Bytes data = Pattern(2, 32);
  ASSERT_EQ(HostWrite(40, 2, data).Status, STATUS_SUCCESS);
  ASSERT_EQ(ReopenWithKey(), STATUS_SUCCESS);
  ASSERT_EQ(HostRead(40, 2, data).Status, STATUS_SUCCESS);
  EXPECT_EQ(data, Pattern(2, 32));
}

INSTANTIATE_TEST_SUITE_P(Layouts, FailedEraseTest, ::testing::ValuesIn(LAYOUT_CASES), LayoutCaseName);

}  // namespace
}  // namespace controltest
