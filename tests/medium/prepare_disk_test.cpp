// Preparing the disk layout: the header inside a master boot record, its partition entry, and the
// encrypted empty master boot record the open medium shows as its sector 0.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "device/header_sector.h"
#include "device/key_check.h"
#include "medium/prepare_medium.h"
#include "tests/medium/medium_fixture.h"

namespace {

using volumetest::MediumTest;
using volumetest::OLD_CONTENT;
using volumetest::TEST_KEY;

class PrepareDiskTest : public MediumTest {
 protected:
  // Makes READ CAPACITY report `blocks` blocks of 512 bytes, whatever the medium holds.
  void ReportBlocks(ULONG blocks) {
    const ULONG last = blocks - 1;
    Device().OverrideAnswer(0x25, {static_cast<UCHAR>(last >> 24), static_cast<UCHAR>(last >> 16),
                                   static_cast<UCHAR>(last >> 8), static_cast<UCHAR>(last), 0, 0, 2, 0});
    Ext().Flags2 = 0;
  }

  // Reads the header back as a freshly inserted medium would be: verified from the stored sector 0,
  // then the key tested against it.
  void ExpectMediumUnlocksWith(ULONG keyBits) {
    const std::vector<UCHAR> sector0 = Stored(0, 1);
    CipherClear(&Ext().SectorCipher);
    Ext().State = STATE_UNDETERMINED;
    Ext().InquiryData[0] = 0;  // a direct-access device
    Ext().Layout.Disk.DataStartSector = 0;
    VerifyHeaderSector(&Ext(), sector0.data());
    EXPECT_EQ(Ext().State, STATE_DISK_LOCKED);
    EXPECT_TRUE(TestKey(&Ext(), keyBits, TEST_KEY.data()));
    EXPECT_EQ(Ext().Layout.Disk.DataStartSector, 2U);
  }
};

TEST_F(PrepareDiskTest, PartitionEntryDescribesTheWholeDiskBehindTheFirstTrack) {
  struct Case {
    ULONG Blocks;
    std::vector<UCHAR> Entry;
  };
  const std::vector<Case> cases = {
      // End head 3F, end sector 20 with cylinder 496's high bits (40), cylinder low byte F0.
      {1000000, {0x00, 0x01, 0x01, 0x00, 0x1D, 0x3F, 0x60, 0xF0, 0x20, 0x00, 0x00, 0x00, 0x20, 0x42, 0x0F, 0x00}},
      {2097151, {0x00, 0x01, 0x01, 0x00, 0x1D, 0x3F, 0xE0, 0xFF, 0x20, 0x00, 0x00, 0x00, 0xDF, 0xFF, 0x1F, 0x00}},
      {2097152, {0x00, 0x01, 0x01, 0x00, 0x1D, 0xFE, 0x3F, 0x83, 0x3F, 0x00, 0x00, 0x00, 0xC1, 0xFF, 0x1F, 0x00}},
      {4000000, {0x00, 0x01, 0x01, 0x00, 0x1D, 0xFE, 0x3F, 0xF9, 0x3F, 0x00, 0x00, 0x00, 0xC1, 0x08, 0x3D, 0x00}},
      // The end cylinder saturates at 1023.
      {16386048, {0x00, 0x01, 0x01, 0x00, 0x1D, 0xFE, 0xFF, 0xFF, 0x3F, 0x00, 0x00, 0x00, 0xC1, 0x07, 0xFA, 0x00}},
      {0xFFFFFFFF, {0x00, 0x01, 0x01, 0x00, 0x1D, 0xFE, 0xFF, 0xFF, 0x3F, 0x00, 0x00, 0x00, 0xC0, 0xFF, 0xFF, 0xFF}},
  };
  Build(sim::Personality::FixedDisk, 128);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.Blocks);
    ReportBlocks(c.Blocks);
    ReadyForCreate();
    ASSERT_EQ(PrepareDiskMedium(&Ext()), STATUS_SUCCESS);
    const std::vector<UCHAR> sector0 = Stored(0, 1);
    EXPECT_EQ(std::vector<UCHAR>(sector0.begin() + 446, sector0.begin() + 462), c.Entry);
    EXPECT_TRUE(std::all_of(sector0.begin() + 462, sector0.begin() + 510, [](UCHAR b) { return b == 0; }));
  }
}

TEST_F(PrepareDiskTest, HeaderAndEmptyBootRecordAreWrittenAndReadBack) {
  for (ULONG keyBits : {128U, 256U}) {
    SCOPED_TRACE(keyBits);
    Build(sim::Personality::FixedDisk, 128);
    ReadyForCreate(keyBits);
    Ext().FirstDataSectorValid = 1;

    ASSERT_EQ(PrepareDiskMedium(&Ext()), STATUS_SUCCESS);

    const std::vector<UCHAR> sector0 = Stored(0, 1);
    EXPECT_EQ(sector0, std::vector<UCHAR>(Ext().HeaderSector, Ext().HeaderSector + 512));
    const std::vector<UCHAR> bootCode = {0xEB, 0xFE, 0x90, 0x90, 0x90, 0x90, 0x90, 0x90,
                                         0x90, 0x90, 0x90, 0x90, 0x90, 0x90, 0x90, 0x90};
    EXPECT_EQ(std::vector<UCHAR>(sector0.begin(), sector0.begin() + 16), bootCode);
    EXPECT_EQ(std::string(sector0.begin() + 16, sector0.begin() + 32), "DTJYSAP PJGEDAW8");
    EXPECT_TRUE(std::all_of(sector0.begin() + 384, sector0.begin() + 446, [](UCHAR b) { return b == 0; }));
    EXPECT_EQ(sector0[510], 0x55);
    EXPECT_EQ(sector0[511], 0xAA);
    EXPECT_EQ(Ext().SectorCipher.HeaderFormat, 1);
    EXPECT_EQ(Ext().FirstDataSectorValid, 0);

    // Logical sector 0 of the open medium: an empty master boot record at position 0.
    std::vector<UCHAR> emptyBootRecord(512, 0);
    emptyBootRecord[510] = 0x55;
    emptyBootRecord[511] = 0xAA;
    EXPECT_EQ(Deciphered(2, 1, 0, keyBits), emptyBootRecord);
    EXPECT_TRUE(volumetest::AllBytesAre(Stored(1, 1), OLD_CONTENT));
    EXPECT_TRUE(volumetest::AllBytesAre(Stored(3, 1), OLD_CONTENT));
    EXPECT_EQ(Writes(), (std::vector<std::pair<ULONG, ULONG>>{{0, 1}, {2, 1}}));

    ExpectMediumUnlocksWith(keyBits);
  }
}

TEST_F(PrepareDiskTest, LargeBlocksGetWholeSectors) {
  Build(sim::Personality::FixedDisk, 64, 4096);
  ReadyForCreate();
  ASSERT_EQ(PrepareDiskMedium(&Ext()), STATUS_SUCCESS);
  const std::vector<UCHAR> sector0 = Stored(0, 1);
  ASSERT_EQ(sector0.size(), 4096U);
  EXPECT_TRUE(std::equal(sector0.begin(), sector0.begin() + 512, Ext().HeaderSector));
  EXPECT_TRUE(std::all_of(sector0.begin() + 512, sector0.end(), [](UCHAR b) { return b == 0; }));
  const std::vector<UCHAR> logical0 = Deciphered(2, 1, 0);
  EXPECT_EQ(logical0[510], 0x55);
  EXPECT_EQ(logical0[511], 0xAA);
  EXPECT_EQ(std::count(logical0.begin(), logical0.end(), 0), 4094);
  ExpectMediumUnlocksWith(128);
}

}  // namespace
