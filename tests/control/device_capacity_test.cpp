// Capacity answers come from the device and are not trusted blindly. A block size the ciphers
// cannot work in is never taken as the cipher's unit, and a block size or block count that
// changes under an open medium is a medium change: the medium is closed and probed again, never
// enciphered in a new unit under the old key.
#include "tests/control/open_medium.h"

namespace controltest {
namespace {

Bytes CapacityAnswer(ULONG blocks, ULONG blockSize) {
  Bytes answer(8);
  for (int i = 0; i < 4; ++i) {
    answer[static_cast<std::size_t>(i)] = static_cast<UCHAR>((blocks - 1) >> (24 - 8 * i));
    answer[static_cast<std::size_t>(4 + i)] = static_cast<UCHAR>(blockSize >> (24 - 8 * i));
  }
  return answer;
}

struct CapacityCase {
  const char* Name;
  ULONG Blocks;
  ULONG BlockSize;
};

const CapacityCase CHANGED_CAPACITIES[] = {
    {"BlockSize8", 2048, 8},
    {"BlockSize0", 2048, 0},
    {"BlockSize1000", 2048, 1000},
    {"BlockSizeHuge", 2048, 0x01000000},
    {"BlockSize1024", 1024, 1024},
    {"FewerBlocks", 1024, 512},
};

TEST_F(OpenMediumTest, CapacityChangeUnderAnOpenMediumClosesItAndNothingIsWrittenInAnotherUnit) {
  for (const CapacityCase& capacity : CHANGED_CAPACITIES) {
    SCOPED_TRACE(capacity.Name);
    BuildOpen(LAYOUT_CASES[1]);
    const Bytes before = WholeMedium();
    Device().OverrideAnswer(SCSIOP_READ_CAPACITY, CapacityAnswer(capacity.Blocks, capacity.BlockSize));
    Bytes answer(8);
    Host(sim::cdb::ReadCapacity10(), sim::DataDirection::In, answer);
    EXPECT_NE(Ext().State, STATE_REMOVABLE_UNLOCKED) << "the medium no longer counts as open";
    EXPECT_EQ(Ext().SectorCipher.KeySize, 0) << "its key went with it";
    EXPECT_TRUE(Ext().BlockSize % 512 == 0 && Ext().BlockSize != 0) << "the cipher's unit is " << Ext().BlockSize;

    // The host writes one block in the unit it was told; none of it reaches the medium in plain
    // or under the old key in another unit.
    Bytes data = Pattern(1, 60);
    data.resize(capacity.BlockSize && capacity.BlockSize <= 4096 ? capacity.BlockSize : 512);
    Host(sim::cdb::Write(sim::CdbSize::Ten, 3, 1), sim::DataDirection::Out, data);
    EXPECT_TRUE(WholeMedium() == before);
    Device().ClearAnswerOverride(SCSIOP_READ_CAPACITY);
  }
}

TEST_F(OpenMediumTest, UnchangedCapacityAnswersLeaveTheMediumOpen) {
  BuildOpen(LAYOUT_CASES[1]);
  for (int i = 0; i < 3; ++i) {
    Bytes answer(8);
    ASSERT_EQ(Host(sim::cdb::ReadCapacity10(), sim::DataDirection::In, answer).Status, STATUS_SUCCESS);
  }
  EXPECT_EQ(Ext().State, STATE_REMOVABLE_UNLOCKED);
  Bytes data = Pattern(2, 61);
  ASSERT_EQ(HostWrite(7, 2, data).Status, STATUS_SUCCESS);
  Bytes back;
  ASSERT_EQ(HostRead(7, 2, back).Status, STATUS_SUCCESS);
  EXPECT_TRUE(back == Pattern(2, 61));
}

}  // namespace
}  // namespace controltest
