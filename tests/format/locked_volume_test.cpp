// The parts of the locked volume that need no device: the synthesised floppy boot
// sector of each geometry class, the directory entries and their time stamps, and the removable
// locked volume's FAT width.
#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <string>
#include <vector>

#include "format/locale.h"
#include "format/locked_volume.h"
#include "platform/harness.h"
#include "scsi/floppy_capacity.h"
#include "tests/support/platform_fixture.h"

namespace {

// Each test gets its own heap `FilterExtension`. TearDown selects language 0 again, so a locale
// chosen by one test does not carry over to the next.
class LockedVolumeTest : public PlatformTest {
 protected:
  void SetUp() override {
    PlatformTest::SetUp();
    extension_ = std::make_unique<FilterExtension>();
    // The extension starts all zero, so flags, layout and counters are clear. Each test then sets
    // only the fields the function under test reads.
    RtlZeroMemory(extension_.get(), sizeof(FilterExtension));
  }
  void TearDown() override {
    SelectLocaleForLanguage(0);
    PlatformTest::TearDown();
  }
  FilterExtension& Ext() { return *extension_; }

 private:
  std::unique_ptr<FilterExtension> extension_;
};

// Stores `value` little-endian in two bytes. For example, 2880 = 0x0B40 is stored as 0x40 then
// 0x0B.
void PutLe16(std::vector<UCHAR>& bytes, std::size_t offset, unsigned value) {
  bytes[offset] = static_cast<UCHAR>(value);
  bytes[offset + 1] = static_cast<UCHAR>(value >> 8);
}

// Copies the text's bytes with no terminator. The caller keeps `offset + text.size()` within the
// vector.
void PutText(std::vector<UCHAR>& bytes, std::size_t offset, const std::string& text) {
  std::copy(text.begin(), text.end(), bytes.begin() + static_cast<std::ptrdiff_t>(offset));
}

// Each of the four geometry classes must yield its class number and a 512-byte boot sector equal,
// byte for byte, to one assembled from the table row. `FLAG_FLOPPY` must be added to the flags.
TEST_F(LockedVolumeTest, FloppyBootSectorOfEachGeometryClass) {
  struct Case {
    ULONG BlockSize;
    ULONG Blocks;
    UCHAR Class;
    UCHAR SectorsPerCluster;
    USHORT Reserved;
    USHORT RootEntries;
    UCHAR Media;
    USHORT SectorsPerFat;
    USHORT SectorsPerTrack;
  };
  // Row fields are block size, block count, class, sectors per cluster, reserved sectors, root
  // entries, media byte, sectors per FAT and sectors per track. Only the 512 x 1440 row has two
  // sectors per cluster and five reserved sectors.
  for (const Case& c : {Case{512, 2880, 1, 1, 4, 224, 0xF8, 9, 18}, Case{1024, 1232, 2, 1, 4, 192, 0xFE, 3, 8},
                        Case{512, 2400, 3, 1, 4, 224, 0xF9, 7, 15}, Case{512, 1440, 4, 2, 5, 112, 0xF9, 3, 9}}) {
    SCOPED_TRACE("class " + std::to_string(c.Class));
    Ext().BlockSize = c.BlockSize;
    Ext().SectorCount = c.Blocks;
    Ext().Flags2 = FLAG2_CAPACITY_KNOWN;
    Ext().Flags = FLAG_REMOVABLE;

    ASSERT_EQ(BuildFloppyBootSector(&Ext()), STATUS_SUCCESS);

    // Expected sector at the standard FAT offsets: 11 sector size, 13 cluster size, 14 reserved,
    // 16 FAT count 2, 17 root entries, 19 total sectors, 21 media, 22 FAT size, 24 track size, 26
    // heads 2, 38 extended signature 0x29. Every byte not set stays zero.
    std::vector<UCHAR> expected(512, 0);
    PutText(expected, 0, "\xEB\xFE\x90ZIRUVAZ2");
    PutLe16(expected, 11, c.BlockSize);
    expected[13] = c.SectorsPerCluster;
    PutLe16(expected, 14, c.Reserved);
    expected[16] = 2;
    PutLe16(expected, 17, c.RootEntries);
    PutLe16(expected, 19, c.Blocks);
    expected[21] = c.Media;
    PutLe16(expected, 22, c.SectorsPerFat);
    PutLe16(expected, 24, c.SectorsPerTrack);
    PutLe16(expected, 26, 2);
    expected[38] = 0x29;
    // The text spans 23 bytes from 39: a 4-byte serial, the 11-byte label at 43 and the 8-byte
    // file system type at 54.
    PutText(expected, 39, "QRX2VadizoDovadFAT12   ");
    expected[510] = 0x55;
    expected[511] = 0xAA;
    const FloppyLayout& floppy = Ext().Layout.Floppy;
    EXPECT_EQ(std::vector<UCHAR>(floppy.BootSector, floppy.BootSector + 512), expected);
    EXPECT_EQ(floppy.BootSectorReady, 1);
    EXPECT_EQ(floppy.FloppyFormat, c.Class);
    // The builder adds `FLAG_FLOPPY` and keeps `FLAG_REMOVABLE`.
    EXPECT_EQ(Ext().Flags, FLAG_REMOVABLE | FLAG_FLOPPY);
  }
}

// With language 0x0407 the 11-byte label field at offset 43 holds the German label, padded with
// spaces.
TEST_F(LockedVolumeTest, BootSectorCarriesTheLocaleLabel) {
  SelectLocaleForLanguage(0x0407);
  Ext().BlockSize = 512;
  Ext().SectorCount = 2880;
  Ext().Flags2 = FLAG2_CAPACITY_KNOWN;
  ASSERT_EQ(BuildFloppyBootSector(&Ext()), STATUS_SUCCESS);
  EXPECT_EQ(std::string(Ext().Layout.Floppy.BootSector + 43, Ext().Layout.Floppy.BootSector + 54), "Gesperrt   ");
}

// None of these sizes fits a class. They are one block over 512 x 2880, a class's count with the
// wrong block size, and zero blocks. The builder must refuse them and leave the earlier sector and
// its ready flag in place, while clearing `FloppyFormat`.
TEST_F(LockedVolumeTest, MediumWithoutGeometryClassKeepsThePreviousBootSector) {
  struct Case {
    ULONG BlockSize;
    ULONG Blocks;
  };
  for (const Case& c : {Case{512, 2881}, Case{512, 1232}, Case{1024, 2880}, Case{2048, 1232}, Case{512, 0}}) {
    SCOPED_TRACE(std::to_string(c.BlockSize) + " x " + std::to_string(c.Blocks));
    FloppyLayout& floppy = Ext().Layout.Floppy;
    // Fills the sector with 0x5A so that any byte the builder writes shows up.
    std::fill(std::begin(floppy.BootSector), std::end(floppy.BootSector), UCHAR{0x5A});
    floppy.BootSectorReady = 1;
    floppy.FloppyFormat = 3;
    Ext().BlockSize = c.BlockSize;
    Ext().SectorCount = c.Blocks;
    Ext().Flags2 = FLAG2_CAPACITY_KNOWN;
    Ext().Flags = 0;

    EXPECT_EQ(BuildFloppyBootSector(&Ext()), STATUS_UNRECOGNIZED_MEDIA);

    EXPECT_TRUE(std::all_of(std::begin(floppy.BootSector), std::end(floppy.BootSector),
                            [](UCHAR b) { return b == 0x5A; }));
    EXPECT_EQ(floppy.BootSectorReady, 1);
    EXPECT_EQ(floppy.FloppyFormat, 0);
    // Flags start at 0 here and end as exactly `FLAG_FLOPPY`, so the flag is set even when the
    // class lookup fails.
    EXPECT_EQ(Ext().Flags, FLAG_FLOPPY) << "the device is a floppy unit whatever the medium";
  }
}

// A FAT time is hour << 11 | minute << 5 | second / 2. A FAT date is (year - 1980) << 9 | month <<
// 5 | day. For 2007-06-15 12:34:57 that gives date 27 << 9 | 6 << 5 | 15 and time 12 << 11 | 34 <<
// 5 | 28.
TEST_F(LockedVolumeTest, ReadmeEntryCarriesTheStampInFatFormat) {
  struct Case {
    KeyStampTime Stamp;
    USHORT Time;
    USHORT Date;
  };
  // 23:59:59 is stored as 23:59:58: seconds count in two-second units.
  for (const Case& c : {Case{{2026, 12, 31, 23, 59, 59, 4}, 23 << 11 | 59 << 5 | 29, 46 << 9 | 12 << 5 | 31},
                        Case{{1980, 1, 1, 0, 0, 0, 2}, 0, 1 << 5 | 1},
                        Case{{2007, 6, 15, 12, 34, 57, 5}, 12 << 11 | 34 << 5 | 28, 27 << 9 | 6 << 5 | 15}}) {
    SCOPED_TRACE(std::to_string(c.Stamp.Year) + "-" + std::to_string(c.Stamp.Hour));
    // The label and the README name change with the locale; the stamp does not.
    for (USHORT langId : {USHORT{0x0409}, USHORT{0x0407}}) {
      SelectLocaleForLanguage(langId);
      std::vector<UCHAR> directory(512, 0);
      WriteLockedDirectory(directory.data(), c.Stamp);

      // Entry 0 is the label: 11 name bytes, then attribute 0x08. Entry 1 is the README with
      // attribute 0x01 (read-only), time at 22, date at 24, first cluster 2 at 26 and size at 28.
      // Zeros from byte 64 on mean the directory ends there.
      std::vector<UCHAR> label(32, 0);
      PutText(label, 0, langId == 0x0407 ? "Gesperrt   \x08" : "VadizoDovad\x08");
      std::vector<UCHAR> readme(32, 0);
      PutText(readme, 0, langId == 0x0407 ? "LIESMICHTXT\x01" : "README  TXT\x01");
      PutLe16(readme, 22, c.Time);
      PutLe16(readme, 24, c.Date);
      PutLe16(readme, 26, 2);
      PutLe16(readme, 28, LockedReadmeSize);
      EXPECT_EQ(std::vector<UCHAR>(directory.begin(), directory.begin() + 32), label);
      EXPECT_EQ(std::vector<UCHAR>(directory.begin() + 32, directory.begin() + 64), readme);
      EXPECT_TRUE(std::all_of(directory.begin() + 64, directory.end(), [](UCHAR b) { return b == 0; }));
    }
  }
}

// Block size as well as block count decides the width. 512 x 32767 is FAT12 but 512 x 32768 is
// FAT16, and 2048 x 1000 is already FAT16.
TEST_F(LockedVolumeTest, RemovableFatWidthFollowsTheWholeMedium) {
  struct Case {
    ULONG BlockSize;
    ULONG Blocks;
    bool Fat16;
  };
  for (const Case& c : {Case{512, 32767, false}, Case{512, 32768, true}, Case{512, 80, false},
                        Case{2048, 1000, true}, Case{4096, 32767, true}}) {
    SCOPED_TRACE(std::to_string(c.BlockSize) + " x " + std::to_string(c.Blocks));
    ASSERT_EQ(RemovableUsesFat16(c.BlockSize, c.Blocks), c.Fat16);
    std::vector<UCHAR> boot(512, 0);
    FillRemovableBootSector(boot.data(), c.BlockSize, c.Fat16);
    EXPECT_EQ(std::string(boot.begin() + 54, boot.begin() + 62), c.Fat16 ? "FAT16   " : "FAT12   ");
    // The root holds `BlockSize / 32` entries of 32 bytes, exactly one sector; 512-byte blocks
    // give 16 entries. Byte 36 is the drive number.
    EXPECT_EQ(boot[11] | boot[12] << 8, static_cast<int>(c.BlockSize));
    EXPECT_EQ(boot[17] | boot[18] << 8, static_cast<int>(c.BlockSize / 32)) << "one sector of root entries";
    EXPECT_EQ(boot[36], 0x80);

    // Eight blocks are enough: the first FAT is at block 4, its copy at block 5, and the README
    // data at block 7.
    std::vector<UCHAR> volume(8 * std::size_t{c.BlockSize}, 0);
    BuildRemovableLockedVolume(volume.data(), c.BlockSize, c.Fat16, KeyStampTime{2026, 1, 1, 0, 0, 0, 4});
    const std::vector<UCHAR> fatStart(volume.begin() + 4 * c.BlockSize, volume.begin() + 4 * c.BlockSize + 6);
    // FAT16 entries 0, 1 and 2 are 0xFFF8, 0xFFFF and 0xFFFF, so cluster 2 ends its chain. FAT12
    // packs them as 12-bit entries: F8 FF FF holds entries 0 and 1, FF 0F gives entry 2 as 0xFFF,
    // and entry 3 is free.
    EXPECT_EQ(fatStart, c.Fat16 ? std::vector<UCHAR>({0xF8, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF})
                                : std::vector<UCHAR>({0xF8, 0xFF, 0xFF, 0xFF, 0x0F, 0x00}));
    EXPECT_TRUE(std::equal(volume.begin() + 4 * c.BlockSize, volume.begin() + 5 * c.BlockSize,
                           volume.begin() + 5 * c.BlockSize))
        << "FAT 2 is a copy of FAT 1";
    EXPECT_TRUE(std::equal(LockedReadmeText, LockedReadmeText + LockedReadmeSize, volume.begin() + 7 * c.BlockSize));
  }
}

}  // namespace
