// Preparing the removable layout: the eight-sector locked volume with the header in its boot
// sector, and 32 encrypted zero sectors as the start of the data area.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "device/header_sector.h"
#include "device/key_check.h"
#include "medium/prepare_medium.h"
#include "platform/harness.h"
#include "tests/medium/medium_fixture.h"

namespace {

using volumetest::MediumTest;
using volumetest::OLD_CONTENT;
using volumetest::TEST_KEY;

class PrepareRemovableTest : public MediumTest {};

// Two sizes either side of 32768 blocks: 32767 gives a FAT12 header, 32768 a FAT16 one, and each
// FAT's first six bytes show the narrower or wider entries.
TEST_F(PrepareRemovableTest, LockedVolumeHeaderAndDataAreaStart) {
  struct Case {
    ULONG Blocks;
    const char* FileSystem;
    std::vector<UCHAR> FatStart;
  };
  for (const Case& c : {Case{32767, "FAT12   ", {0xF8, 0xFF, 0xFF, 0xFF, 0x0F, 0x00}},
                        Case{32768, "FAT16   ", {0xF8, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF}}}) {
    SCOPED_TRACE(c.Blocks);
    Build(sim::Personality::RemovableDisk, c.Blocks);
    ReadyForCreate();
    // Cleared so the check below shows that preparation itself sets the data start to 8.
    Ext().Layout.Disk.DataStartSector = 0;

    ASSERT_EQ(PrepareRemovableMedium(&Ext()), STATUS_SUCCESS);

    // Exactly two writes: the eight-sector locked volume, then 32 sectors from sector 8.
    EXPECT_EQ(Writes(), (std::vector<std::pair<ULONG, ULONG>>{{0, 8}, {8, 32}}));
    const std::vector<UCHAR> volume = Stored(0, 8);
    EXPECT_TRUE(std::equal(Ext().HeaderSector, Ext().HeaderSector + 512, volume.begin()));
    EXPECT_EQ(std::string(volume.begin() + 54, volume.begin() + 62), c.FileSystem);
    EXPECT_EQ(std::string(volume.begin() + 96, volume.begin() + 112), "DTJYSAP PJGEDAW8");
    // Sectors 1 to 3 are zero; sector 4 opens the FAT and sector 5 repeats it byte for byte.
    EXPECT_TRUE(std::all_of(volume.begin() + 512, volume.begin() + 4 * 512, [](UCHAR b) { return b == 0; }));
    EXPECT_EQ(std::vector<UCHAR>(volume.begin() + 4 * 512, volume.begin() + 4 * 512 + 6), c.FatStart);
    EXPECT_TRUE(std::equal(volume.begin() + 4 * 512, volume.begin() + 5 * 512, volume.begin() + 5 * 512));
    EXPECT_EQ(Ext().Layout.Disk.DataStartSector, 8U);
    EXPECT_EQ(Ext().SectorCipher.HeaderFormat, 1);

    // Sector 8 is enciphered as position 0, so the data area is numbered from its own start.
    EXPECT_EQ(Deciphered(8, 32, 0), std::vector<UCHAR>(32 * 512, 0)) << "positions 0 to 31";
    // Sector 40 keeps its old content, so nothing past the 40 written sectors changed.
    EXPECT_TRUE(volumetest::AllBytesAre(Stored(40, 1), OLD_CONTENT));

    // A fresh look at the medium finds the removable header, and the key gives back the data start.
    const std::vector<UCHAR> sector0 = Stored(0, 1);
    // Cipher, state, inquiry data and data start are reset so the header and key check must
    // rebuild everything from sector 0 alone.
    CipherClear(&Ext().SectorCipher);
    Ext().State = STATE_UNDETERMINED;
    Ext().InquiryData[0] = 0;
    Ext().Layout.Disk.DataStartSector = 0;
    VerifyHeaderSector(&Ext(), sector0.data());
    EXPECT_EQ(Ext().State, STATE_REMOVABLE_LOCKED);
    EXPECT_TRUE(TestKey(&Ext(), 128, TEST_KEY.data()));
    EXPECT_EQ(Ext().Layout.Disk.DataStartSector, 8U);
  }
}

TEST_F(PrepareRemovableTest, ReadmeIsStampedWithThePreparationTime) {
  standin::SetSystemTime(TIME_FIELDS{2026, 12, 31, 23, 59, 59, 0, 0});
  Build(sim::Personality::RemovableDisk, 128);
  ReadyForCreate();
  ASSERT_EQ(PrepareRemovableMedium(&Ext()), STATUS_SUCCESS);
  // Sector 6 holds the root directory; its second 32-byte entry is the README.
  const std::vector<UCHAR> root = Stored(6, 1);
  // FAT times count seconds in twos: 59 / 2 = 29, stored as 23:59:58. The date is year 2026 − 1980
  // = 46, month 12, day 31.
  EXPECT_EQ(root[32 + 22] | root[32 + 23] << 8, 23 << 11 | 59 << 5 | 29) << "23:59:58";
  EXPECT_EQ(root[32 + 24] | root[32 + 25] << 8, 46 << 9 | 12 << 5 | 31);
  // The driver's stamp keeps the full 59 seconds.
  EXPECT_EQ(Ext().StampTime.Second, 59);
}

}  // namespace
