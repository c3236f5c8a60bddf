// The disk layout keeps logical sector 0 enciphered at DataStartSector and hides that block from
// the host. Whatever range a host write covers, the image of sector 0 at DataStartSector survives:
// a fresh driver instance that unlocks the medium reads back block 0 and every written block.
#include "tests/control/open_medium.h"

namespace controltest {
namespace {

constexpr UCHAR HIDDEN_SECTOR_FILLER = 0xDD;

struct WriteRange {
  ULONG DataStart;
  ULONG Lba;
  ULONG Count;
};

std::string RangeName(const ::testing::TestParamInfo<WriteRange>& info) {
  return "Start" + std::to_string(info.param.DataStart) + "Lba" + std::to_string(info.param.Lba) + "Count" +
         std::to_string(info.param.Count);
}

std::vector<WriteRange> Ranges() {
  std::vector<WriteRange> ranges;
  for (ULONG start : {2U, 63U}) {
    const WriteRange table[] = {
        {start, 0, 1},          {start, 0, 4},         {start, 0, start + 2}, {start, 1, 2},
        {start, 1, start},      {start, 1, start + 3}, {start, start, 1},     {start, start, 3},
        {start, start - 1, 3},  {start, start + 1, 2},
    };
    for (const WriteRange& range : table) {
      const bool seen = std::any_of(ranges.begin(), ranges.end(), [&](const WriteRange& other) {
        return other.DataStart == range.DataStart && other.Lba == range.Lba && other.Count == range.Count;
      });
      if (!seen) ranges.push_back(range);
    }
  }
  return ranges;
}

class DiskSectorZeroTest : public OpenMediumTest, public ::testing::WithParamInterface<WriteRange> {};

TEST_P(DiskSectorZeroTest, WrittenRangeAndSectorZeroReadBackAfterReopening) {
  const WriteRange range = GetParam();
  BuildOpen(LAYOUT_CASES[0]);
  ASSERT_EQ(Ext().State, STATE_DISK_UNLOCKED);
  if (range.DataStart != Ext().Layout.Disk.DataStartSector) {
    // A medium whose data area starts elsewhere: the image of sector 0 moves along with the field.
    const ULONG created = Ext().Layout.Disk.DataStartSector;
    const Bytes image = Stored(created, 1);
    RewriteStoredDataStart(DISK_HEADER_KEY_CHECK, range.DataStart);
    Device().WriteBlocks(range.DataStart, image);
    ASSERT_EQ(ReopenWithKey(), STATUS_SUCCESS);
    ASSERT_EQ(Ext().Layout.Disk.DataStartSector, range.DataStart);
  }

  Bytes sectorZero = Pattern(1, 40);
  ASSERT_EQ(HostWrite(0, 1, sectorZero).Status, STATUS_SUCCESS);
  Bytes written = Pattern(range.Count, 41);
  const sim::ScsiResult result = HostWrite(range.Lba, range.Count, written);
  ASSERT_EQ(result.Status, STATUS_SUCCESS);
  EXPECT_EQ(result.DataTransferLength, range.Count * 512) << "the host is told all it asked for went out";
  const Bytes expectedZero = range.Lba == 0 ? Bytes(written.begin(), written.begin() + 512) : Pattern(1, 40);

  ASSERT_EQ(ReopenWithKey(), STATUS_SUCCESS);
  Bytes data;
  ASSERT_EQ(HostRead(0, 1, data).Status, STATUS_SUCCESS);
  EXPECT_TRUE(data == expectedZero) << "block 0 reads back what was last written to it";
  ASSERT_EQ(HostRead(range.Lba, range.Count, data).Status, STATUS_SUCCESS);
  for (ULONG i = 0; i < range.Count; ++i) {
    const ULONG lba = range.Lba + i;
    const auto at = static_cast<std::ptrdiff_t>(std::size_t{i} * 512);
    const Bytes block(data.begin() + at, data.begin() + at + 512);
    if (lba == range.DataStart) {
      EXPECT_TRUE(block == Bytes(512, HIDDEN_SECTOR_FILLER)) << "block " << lba << " stays hidden";
    } else {
      EXPECT_TRUE(block == Bytes(written.begin() + at, written.begin() + at + 512)) << "block " << lba;
    }
  }
}

INSTANTIATE_TEST_SUITE_P(Ranges, DiskSectorZeroTest, ::testing::ValuesIn(Ranges()), RangeName);

}  // namespace
}  // namespace controltest
