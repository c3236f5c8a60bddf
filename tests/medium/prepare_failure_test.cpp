// What a preparation reports and leaves on the medium when a write, the pool or the medium itself
// fails: every failure is returned, nothing is written before a resource failure, and the old data
// area is not overwritten when the new header did not reach the medium.
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "medium/medium_io.h"
#include "medium/prepare_medium.h"
#include "platform/harness.h"
#include "tests/medium/medium_fixture.h"

namespace {

using volumetest::MediumTest;
using volumetest::OLD_CONTENT;
using WriteList = std::vector<std::pair<ULONG, ULONG>>;

enum class Layout { Disk, Removable, Floppy };

struct FailureCase {
  const char* Name;
  Layout Which;
  ULONG Blocks;
  std::function<void()> Inject;  // runs once the device is ready for the preparation
  NTSTATUS Expected;
  WriteList Attempted;           // WRITE(10) commands the device received, failed ones included
  std::vector<ULONG> Untouched;  // sectors that must still hold their old contents
};

class PrepareFailureTest : public MediumTest {
 protected:
  NTSTATUS Prepare(Layout which) {
    switch (which) {
      case Layout::Disk:
        return PrepareDiskMedium(&Ext());
      case Layout::Removable:
        return PrepareRemovableMedium(&Ext());
      case Layout::Floppy:
        break;
    }
    return PrepareFloppyMedium(&Ext());
  }

  static sim::Personality KindOf(Layout which) {
    switch (which) {
      case Layout::Disk:
        return sim::Personality::FixedDisk;
      case Layout::Removable:
        return sim::Personality::RemovableDisk;
      case Layout::Floppy:
        break;
    }
    return sim::Personality::UsbFloppy;
  }

  void FailWritesAt(ULONG lba) {
    Device().InjectBlockFault(lba, 1, sim::Fault::Check(sim::SENSE_WRITE_ERROR), sim::DataDirection::Out);
  }
  static void FailFirstPoolAllocation() {
    standin::StartScenario();
    standin::FailNthAllocation(standin::Allocation::Pool, 1);
  }
};

TEST_F(PrepareFailureTest, FailuresAreReturnedAndLeaveWhatTheyMust) {
  const auto nothing = [] {};
  const std::vector<FailureCase> cases = {
      {"disk: header write fails", Layout::Disk, 128, [this] { FailWritesAt(0); }, STATUS_IO_DEVICE_ERROR,
       {{0, 1}}, {0, 2}},
      // The header under the new key is on the medium but logical sector 0 is not: a failure.
      {"disk: first data sector write fails", Layout::Disk, 128, [this] { FailWritesAt(2); },
       STATUS_IO_DEVICE_ERROR, {{0, 1}, {2, 1}}, {2}},
      {"disk: write-protected medium", Layout::Disk, 128, [this] { Device().SetWriteProtected(true); },
       STATUS_MEDIA_WRITE_PROTECTED, {{0, 1}}, {0, 2}},
      {"disk: no pool", Layout::Disk, 128, FailFirstPoolAllocation, STATUS_INSUFFICIENT_RESOURCES, {}, {0, 2}},
      {"disk: smaller than the first track", Layout::Disk, 32, nothing, STATUS_UNRECOGNIZED_MEDIA, {}, {0, 2}},
      // Without the new header the old data area is still the medium's own: it is not touched.
      {"removable: locked volume write fails", Layout::Removable, 128, [this] { FailWritesAt(3); },
       STATUS_IO_DEVICE_ERROR, {{0, 8}}, {3, 8, 39}},
      {"removable: data area write fails", Layout::Removable, 128, [this] { FailWritesAt(20); },
       STATUS_IO_DEVICE_ERROR, {{0, 8}, {8, 32}}, {20, 39}},
      {"removable: no pool", Layout::Removable, 128, FailFirstPoolAllocation, STATUS_INSUFFICIENT_RESOURCES, {},
       {0, 8}},
      {"removable: blocks smaller than the header sector", Layout::Removable, 128,
       [this] { Ext().BlockSize = 256; }, STATUS_UNRECOGNIZED_MEDIA, {}, {0, 8}},
      {"floppy: first track fails", Layout::Floppy, 2880, [this] { FailWritesAt(0); }, STATUS_IO_DEVICE_ERROR,
       {{0, 18}}, {0, 4, 18}},
      {"floppy: second track fails", Layout::Floppy, 2880, [this] { FailWritesAt(30); }, STATUS_IO_DEVICE_ERROR,
       {{0, 18}, {18, 18}}, {30, 35}},
      {"floppy: no geometry class", Layout::Floppy, 2000, nothing, STATUS_UNRECOGNIZED_MEDIA, {}, {0, 4}},
      {"floppy: no pool", Layout::Floppy, 2880, FailFirstPoolAllocation, STATUS_INSUFFICIENT_RESOURCES, {},
       {0, 4}},
  };
  for (const FailureCase& c : cases) {
    SCOPED_TRACE(c.Name);
    Build(KindOf(c.Which), c.Blocks);
    ReadyForCreate();
    c.Inject();

    EXPECT_EQ(Prepare(c.Which), c.Expected);

    EXPECT_EQ(Writes(), c.Attempted);
    for (ULONG lba : c.Untouched) {
      EXPECT_TRUE(volumetest::AllBytesAre(Stored(lba, 1), OLD_CONTENT)) << "sector " << lba;
    }
    Device().ClearFaults();
    Device().SetWriteProtected(false);
  }
}

}  // namespace
