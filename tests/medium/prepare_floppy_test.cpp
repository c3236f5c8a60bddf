// Preparing the floppy layout: the locked volume in the reserved sectors of the geometry class,
// then an empty encrypted FAT12 file system written a track at a time.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "device/header_sector.h"
#include "device/key_check.h"
#include "medium/prepare_medium.h"
#include "platform/harness.h"
#include "tests/medium/medium_fixture.h"
#include "tests/support/host_tools.h"

namespace {

using volumetest::MediumTest;
using volumetest::OLD_CONTENT;
using volumetest::TEST_KEY;

using WriteList = std::vector<std::pair<ULONG, ULONG>>;

struct FloppyCase {
  const char* Name;
  ULONG BlockSize;
  ULONG Blocks;
  ULONG Reserved;
  ULONG SectorsPerFat;
  UCHAR Media;
  ULONG FileSystemEnd;  // one past the last sector of the root directory
  WriteList Writes;
  UCHAR SectorsPerCluster;
};

const std::vector<FloppyCase>& FloppyCases() {
  static const std::vector<FloppyCase> cases = {
      {"1.44 MB", 512, 2880, 4, 9, 0xF8, 36, {{0, 18}, {18, 18}}, 1},
      {"1.25 MB", 1024, 1232, 4, 3, 0xFE, 16, {{0, 8}, {8, 8}}, 1},
      {"1.2 MB", 512, 2400, 4, 7, 0xF9, 32, {{0, 15}, {15, 15}, {30, 2}}, 1},
      {"720 KB", 512, 1440, 5, 3, 0xF9, 18, {{0, 9}, {9, 9}}, 2},
  };
  return cases;
}

class PrepareFloppyTest : public MediumTest {
 protected:
  // The medium as the open view shows it: the synthesised boot sector, zeros for the rest of the
  // locked volume, and every later sector deciphered at its own number.
  std::vector<UCHAR> OpenView(const FloppyCase& c) {
    std::vector<UCHAR> image = Deciphered(0, c.Blocks, 0);
    std::fill(image.begin(), image.begin() + c.Reserved * c.BlockSize, UCHAR{0});
    std::copy_n(Ext().Layout.Floppy.BootSector, 512, image.begin());
    return image;
  }
};

TEST_F(PrepareFloppyTest, EachGeometryGetsLockedVolumeAndEmptyEncryptedFileSystem) {
  for (const FloppyCase& c : FloppyCases()) {
    SCOPED_TRACE(c.Name);
    Build(sim::Personality::UsbFloppy, c.Blocks, c.BlockSize);
    ReadyForCreate();

    ASSERT_EQ(PrepareFloppyMedium(&Ext()), STATUS_SUCCESS);

    EXPECT_EQ(Writes(), c.Writes) << "track-sized writes from sector 0";
    const std::vector<UCHAR> sector0 = Stored(0, 1);
    EXPECT_TRUE(std::equal(Ext().HeaderSector, Ext().HeaderSector + 512, sector0.begin()));
    EXPECT_EQ(Ext().Layout.Floppy.BootSectorReady, 1);
    // Everything from the end of the locked volume to the end of the root directory, deciphered
    // at its own sector number: zeros, except the first three bytes of each FAT.
    const ULONG first = c.Reserved;
    const ULONG count = c.FileSystemEnd - c.Reserved;
    const std::vector<UCHAR> fileSystem = Deciphered(first, count, first);
    for (ULONG sector = first; sector < c.FileSystemEnd; ++sector) {
      SCOPED_TRACE("sector " + std::to_string(sector));
      auto begin = fileSystem.begin() + static_cast<std::ptrdiff_t>((sector - first) * c.BlockSize);
      std::vector<UCHAR> expected(c.BlockSize, 0);
      if (sector == c.Reserved || sector == c.Reserved + c.SectorsPerFat) {
        expected[0] = c.Media;
        expected[1] = 0xFF;
        expected[2] = 0xFF;
      }
      EXPECT_TRUE(std::equal(expected.begin(), expected.end(), begin));
    }
    EXPECT_TRUE(volumetest::AllBytesAre(Stored(c.FileSystemEnd, 1), OLD_CONTENT));

    // A fresh look at the medium finds the floppy header; an accepted key leaves the floppy data.
    const std::vector<UCHAR> bootSector(Ext().Layout.Floppy.BootSector, Ext().Layout.Floppy.BootSector + 512);
    CipherClear(&Ext().SectorCipher);
    Ext().State = STATE_UNDETERMINED;
    VerifyHeaderSector(&Ext(), sector0.data());
    EXPECT_EQ(Ext().State, STATE_FLOPPY_LOCKED);
    EXPECT_TRUE(TestKey(&Ext(), 128, TEST_KEY.data()));
    EXPECT_EQ(std::vector<UCHAR>(Ext().Layout.Floppy.BootSector, Ext().Layout.Floppy.BootSector + 512), bootSector);
    EXPECT_EQ(Ext().Layout.Floppy.BootSectorReady, 1);
  }
}

int Le16(const std::vector<UCHAR>& bytes, std::size_t offset) { return bytes[offset] | bytes[offset + 1] << 8; }

TEST_F(PrepareFloppyTest, LockedVolumeFillsTheReservedSectorsOfEachGeometry) {
  for (const FloppyCase& c : FloppyCases()) {
    SCOPED_TRACE(c.Name);
    Build(sim::Personality::UsbFloppy, c.Blocks, c.BlockSize);
    ReadyForCreate();
    ASSERT_EQ(PrepareFloppyMedium(&Ext()), STATUS_SUCCESS);
    const std::vector<UCHAR> volume = Stored(0, c.Reserved);
    const auto sector = [&](ULONG n) {
      return std::vector<UCHAR>(volume.begin() + n * c.BlockSize, volume.begin() + (n + 1) * c.BlockSize);
    };

    // The header sector describes only the reserved sectors: one FAT, one sector of root entries
    // and a single cluster for the README (two sectors in the 720 KB class).
    const std::vector<UCHAR> header = sector(0);
    EXPECT_EQ(Le16(header, 11), static_cast<int>(c.BlockSize));
    EXPECT_EQ(header[13], c.SectorsPerCluster);
    EXPECT_EQ(Le16(header, 14), 1);
    EXPECT_EQ(header[16], 1);
    EXPECT_EQ(Le16(header, 17), static_cast<int>(c.BlockSize / 32));
    EXPECT_EQ(Le16(header, 19), static_cast<int>(c.Reserved));
    EXPECT_EQ(header[21], c.Media);
    EXPECT_EQ(Le16(header, 22), 1);
    EXPECT_EQ(Le16(header, 24), static_cast<int>(c.Reserved));
    EXPECT_EQ(Le16(header, 26), 1);
    EXPECT_EQ(std::string(header.begin() + 43, header.begin() + 62), "VadizoDovadFAT12   ");

    std::vector<UCHAR> fat(c.BlockSize, 0);
    std::copy_n(std::vector<UCHAR>{c.Media, 0xFF, 0xFF, 0xFF, 0x0F}.begin(), 5, fat.begin());
    EXPECT_EQ(sector(1), fat);
    const std::vector<UCHAR> root = sector(2);
    EXPECT_EQ(std::string(root.begin(), root.begin() + 12), "VadizoDovad\x08");
    EXPECT_EQ(std::string(root.begin() + 32, root.begin() + 44), "README  TXT\x01");
    const std::vector<UCHAR> readme = sector(3);
    EXPECT_TRUE(std::equal(LockedReadmeText, LockedReadmeText + LockedReadmeSize, readme.begin()));
    EXPECT_TRUE(std::all_of(readme.begin() + LockedReadmeSize, readme.end(), [](UCHAR b) { return b == 0; }));
    if (c.Reserved == 5) {
      EXPECT_EQ(sector(4), std::vector<UCHAR>(c.BlockSize, 0)) << "the README cluster's second sector";
    }
  }
}

TEST_F(PrepareFloppyTest, OpenViewIsAnEmptyFatVolumeForDosfstools) {
  if (!volumetest::HaveProgram("fsck.fat") || !volumetest::HaveProgram("mdir")) {
    GTEST_SKIP() << "dosfstools (fsck.fat) or mtools (mdir) is not installed";
  }
  for (const FloppyCase& c : FloppyCases()) {
    SCOPED_TRACE(c.Name);
    Build(sim::Personality::UsbFloppy, c.Blocks, c.BlockSize);
    ReadyForCreate();
    ASSERT_EQ(PrepareFloppyMedium(&Ext()), STATUS_SUCCESS);
    volumetest::TempFile image("tarnwall-open-floppy");
    image.Write(OpenView(c));

    // The open view's boot sector names the locked volume's label, which the fresh root directory
    // does not repeat; fsck.fat notes that, and must find nothing else.
    const volumetest::CommandResult fsck = volumetest::RunCommand("fsck.fat -n '" + image.Path() + "'");
    EXPECT_EQ(volumetest::FsckFindingsBeyondBootSectorLabel(fsck.Output), "") << fsck.Output;
    EXPECT_NE(fsck.Output.find(": 0 files, 0/"), std::string::npos) << fsck.Output;
    const volumetest::CommandResult dir =
        volumetest::RunCommand("MTOOLS_SKIP_CHECK=1 mdir -i '" + image.Path() + "' ::");
    EXPECT_EQ(dir.ExitCode, 0) << dir.Output;
    EXPECT_NE(dir.Output.find("No files"), std::string::npos) << dir.Output;
  }
}

}  // namespace
