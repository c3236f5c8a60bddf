// The disk layout keeps logical block 0 enciphered at DataStartSector and hides that block from
// the host. Whatever range a host write covers, the image of block 0 at DataStartSector survives,
// whole also on media with blocks larger than 512 bytes: the medium holds it enciphered as
// logical block 0, and a fresh driver instance that unlocks the medium reads back block 0 and
// every written block.
#include "crypto/sector_cipher.h"
#include "tests/control/open_medium.h"

namespace controltest {
namespace {

constexpr UCHAR HIDDEN_SECTOR_FILLER = 0xDD;

struct WriteRange {
  ULONG BlockSize;
  ULONG DataStart;
  ULONG Lba;
  ULONG Count;
};

void PrintTo(const WriteRange& range, std::ostream* out) {
  *out << range.BlockSize << "-byte blocks, data start " << range.DataStart << ", write of " << range.Count << " at "
       << range.Lba;
}

std::string RangeName(const ::testing::TestParamInfo<WriteRange>& info) {
  return "Block" + std::to_string(info.param.BlockSize) + "Start" + std::to_string(info.param.DataStart) + "Lba" + std::to_string(info.param.Lba) + "Count" +
         std::to_string(info.param.Count);
}

std::vector<WriteRange> Ranges() {
  std::vector<WriteRange> ranges;
  for (ULONG block : {512U, 1024U, 4096U}) {
    for (ULONG start : {2U, 63U}) {
      const WriteRange table[] = {
          {block, start, 0, 1},         {block, start, 0, 4},         {block, start, 0, start + 2},
          {block, start, 1, 2},         {block, start, 1, start},     {block, start, 1, start + 3},
          {block, start, start, 1},     {block, start, start, 3},     {block, start, start - 1, 3},
          {block, start, start + 1, 2},
      };
      for (const WriteRange& range : table) {
        const bool seen = std::any_of(ranges.begin(), ranges.end(), [&](const WriteRange& other) {
          return other.BlockSize == range.BlockSize && other.DataStart == range.DataStart && other.Lba == range.Lba &&
                 other.Count == range.Count;
        });
        if (!seen) ranges.push_back(range);
      }
    }
  }
  return ranges;
}

class DiskSectorZeroTest : public OpenMediumTest, public ::testing::WithParamInterface<WriteRange> {
 protected:
  // plain (one block) enciphered under KEY_A as logical block 0, as the medium must hold it.
  Bytes EncipheredBlockZero(const Bytes& plain) const {
    CipherContext cipher{};
    const Key key = Key128(KEY_A);
    CipherInit(&cipher, 128, key.data(), 16);
    Bytes out(plain.size());
    SectorEncrypt(&cipher, out.data(), plain.data(), 0, 1, static_cast<ULONG>(plain.size()));
    CipherClear(&cipher);
    return out;
  }
};

TEST_P(DiskSectorZeroTest, WrittenRangeAndSectorZeroReadBackAfterReopening) {
  const WriteRange range = GetParam();
  BuildOpen({"Disk", sim::Personality::FixedDisk, 2048, range.BlockSize});
  const ULONG block = BlockSize();
  ASSERT_EQ(block, range.BlockSize);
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
  EXPECT_EQ(result.DataTransferLength, range.Count * block) << "the host is told all it asked for went out";
  const Bytes expectedZero = range.Lba == 0 ? Bytes(written.begin(), written.begin() + block) : Pattern(1, 40);
  EXPECT_TRUE(Stored(range.DataStart, 1) == EncipheredBlockZero(expectedZero))
      << "the medium holds block 0 whole, enciphered as logical block 0, at DataStartSector";

  ASSERT_EQ(ReopenWithKey(), STATUS_SUCCESS);
  Bytes data;
  ASSERT_EQ(HostRead(0, 1, data).Status, STATUS_SUCCESS);
  EXPECT_TRUE(data == expectedZero) << "block 0 reads back what was last written to it";
  ASSERT_EQ(HostRead(range.Lba, range.Count, data).Status, STATUS_SUCCESS);
  for (ULONG i = 0; i < range.Count; ++i) {
    const ULONG lba = range.Lba + i;
    const auto at = static_cast<std::ptrdiff_t>(std::size_t{i} * block);
    const Bytes got(data.begin() + at, data.begin() + at + block);
    if (lba == range.DataStart) {
      EXPECT_TRUE(got == Bytes(block, HIDDEN_SECTOR_FILLER)) << "block " << lba << " stays hidden";
    } else {
      EXPECT_TRUE(got == Bytes(written.begin() + at, written.begin() + at + block)) << "block " << lba;
    }
  }
}

INSTANTIATE_TEST_SUITE_P(Ranges, DiskSectorZeroTest, ::testing::ValuesIn(Ranges()), RangeName);

}  // namespace
}  // namespace controltest
