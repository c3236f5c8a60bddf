// What the system sees through the filter once a freshly prepared medium is open: the state the
// create operation enters after a successful preparation, then reads from the class driver.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "device/device_state.h"
#include "medium/prepare_medium.h"
#include "system/scsi_types.h"
#include "tests/medium/medium_fixture.h"
#include "tests/support/host_tools.h"

namespace {

using volumetest::MediumTest;

class PreparedOpenViewTest : public MediumTest {
 protected:
  // Enters the open state of the prepared layout as the create operation does.
  void Open(UCHAR unlockedState) { SetDeviceState(&Ext(), unlockedState); }

  // Reads through the whole stack. An opened medium is announced as a medium change first, so the
  // first requests may be answered NOT READY or UNIT ATTENTION; the read is repeated past those.
  std::vector<UCHAR> ReadOpen(ULONG lba, ULONG blocks) {
    std::vector<UCHAR> data(std::size_t{blocks} * Ext().BlockSize, 0);
    sim::ScsiResult result;
    for (int attempt = 0; attempt < 3; ++attempt) {
      result = Stack().Class().Read(lba, blocks, data);
      if (NT_SUCCESS(result.Status)) return data;
    }
    ADD_FAILURE() << "read of " << blocks << " blocks at " << lba << " failed: 0x" << std::hex
                  << static_cast<ULONG>(result.Status);
    return {};
  }
};

TEST_F(PreparedOpenViewTest, DiskShowsAnEmptyMasterBootRecord) {
  Build(sim::Personality::FixedDisk, 128);
  ReadyForCreate();
  ASSERT_EQ(PrepareDiskMedium(&Ext()), STATUS_SUCCESS);
  Open(STATE_DISK_UNLOCKED);
  std::vector<UCHAR> emptyBootRecord(512, 0);
  emptyBootRecord[510] = 0x55;
  emptyBootRecord[511] = 0xAA;
  EXPECT_EQ(ReadOpen(0, 1), emptyBootRecord);
}

TEST_F(PreparedOpenViewTest, RemovableShowsZeroedSectorsBehindTheLockedVolume) {
  Build(sim::Personality::RemovableDisk, 128);
  ReadyForCreate(256);
  ASSERT_EQ(PrepareRemovableMedium(&Ext()), STATUS_SUCCESS);
  Open(STATE_REMOVABLE_UNLOCKED);
  EXPECT_EQ(ReadOpen(0, 32), std::vector<UCHAR>(32 * 512, 0));
}

TEST_F(PreparedOpenViewTest, FloppyIsAnEmptyFatVolumeForDosfstools) {
  if (!volumetest::HaveProgram("fsck.fat") || !volumetest::HaveProgram("mdir")) {
    GTEST_SKIP() << "dosfstools (fsck.fat) or mtools (mdir) is not installed";
  }
  struct Case {
    const char* Name;
    ULONG BlockSize;
    ULONG Blocks;
  };
  for (const Case& c : {Case{"1.44 MB", 512, 2880}, Case{"1.25 MB", 1024, 1232}, Case{"1.2 MB", 512, 2400},
                        Case{"720 KB", 512, 1440}}) {
    SCOPED_TRACE(c.Name);
    Build(sim::Personality::UsbFloppy, c.Blocks, c.BlockSize);
    ReadyForCreate();
    ASSERT_EQ(PrepareFloppyMedium(&Ext()), STATUS_SUCCESS);
    Open(STATE_FLOPPY_UNLOCKED);
    std::vector<UCHAR> image;
    for (ULONG lba = 0; lba < c.Blocks; lba += 16) {
      const std::vector<UCHAR> chunk = ReadOpen(lba, std::min<ULONG>(16, c.Blocks - lba));
      ASSERT_FALSE(chunk.empty());
      image.insert(image.end(), chunk.begin(), chunk.end());
    }
    volumetest::TempFile file("tarnwall-open-floppy");
    file.Write(image);

    // The boot sector names the locked volume's label, which the fresh root directory does not
    // repeat; fsck.fat notes that, and must find nothing else.
    const volumetest::CommandResult fsck = volumetest::RunCommand("fsck.fat -n '" + file.Path() + "'");
    EXPECT_EQ(volumetest::FsckFindingsBeyondBootSectorLabel(fsck.Output), "") << fsck.Output;
    EXPECT_NE(fsck.Output.find(": 0 files, 0/"), std::string::npos) << fsck.Output;
    const volumetest::CommandResult dir =
        volumetest::RunCommand("MTOOLS_SKIP_CHECK=1 mdir -i '" + file.Path() + "' ::");
    EXPECT_EQ(dir.ExitCode, 0) << dir.Output;
    EXPECT_NE(dir.Output.find("No files"), std::string::npos) << dir.Output;
  }
}

}  // namespace
