// The data start a key-check block names is taken from the medium. One that cannot be right for
// the layout and the medium (0, the header itself, or at or past the medium's end) makes the unlock
// fail as for a damaged medium: the medium stays locked, the host can write nothing, and no block
// changes.
#include "tests/control/open_medium.h"

namespace controltest {
namespace {

constexpr NTSTATUS DAMAGED_MEDIUM = static_cast<NTSTATUS>(0xC0000032);

struct BadStart {
  const char* Name;
  LayoutCase Layout;
  ULONG KeyCheckOffset;
  UCHAR LockedState;
};

const BadStart LAYOUTS[] = {
    {"Disk", LAYOUT_CASES[0], DISK_HEADER_KEY_CHECK, STATE_DISK_LOCKED},
    {"Removable", LAYOUT_CASES[1], BOOT_HEADER_KEY_CHECK, STATE_REMOVABLE_LOCKED},
};

class DataStartTest : public OpenMediumTest, public ::testing::WithParamInterface<BadStart> {};

TEST_P(DataStartTest, UnlockOfAMediumNamingAnImpossibleDataStartFailsAndChangesNothing) {
  const BadStart& layout = GetParam();
  const ULONG blocks = layout.Layout.Blocks;
  for (ULONG start : {0U, blocks, blocks + 100, 0xFFFFFFFFU}) {
    SCOPED_TRACE("data start " + std::to_string(start));
    BuildOpen(layout.Layout);
    RewriteStoredDataStart(layout.KeyCheckOffset, start);
    Rebuild();
    HostMeetsMedium();
    ASSERT_EQ(Ext().State, layout.LockedState);
    const Bytes before = WholeMedium();
    const ULONG dataStartBefore = Ext().Layout.Disk.DataStartSector;

    ASSERT_EQ(Management().SetRandomKeyMask(), STATUS_SUCCESS);
    EXPECT_EQ(Management().Unlock(Key128(KEY_A)), DAMAGED_MEDIUM);
    EXPECT_EQ(Ext().State, layout.LockedState) << "the medium stays locked";
    EXPECT_EQ(Ext().Layout.Disk.DataStartSector, dataStartBefore);
    EXPECT_EQ(Ext().SectorCipher.KeySize, 0) << "no key was loaded";

    // Whatever the host tries, the header and every other block keep their bytes.
    for (ULONG lba : {0U, 1U, 5U}) {
      Bytes data = Pattern(4, 7);
      HostWrite(lba, 4, data);
    }
    EXPECT_TRUE(WholeMedium() == before);
  }
}

INSTANTIATE_TEST_SUITE_P(Layouts, DataStartTest, ::testing::ValuesIn(LAYOUTS),
                         [](const ::testing::TestParamInfo<BadStart>& param) { return std::string(param.param.Name); });

// A data start that lies on the medium is the medium's own choice and is honoured.
TEST_F(OpenMediumTest, UnlockTakesAPlausibleDataStartFromTheMedium) {
  BuildOpen(LAYOUT_CASES[1]);
  RewriteStoredDataStart(BOOT_HEADER_KEY_CHECK, 40);
  ASSERT_EQ(ReopenWithKey(), STATUS_SUCCESS);
  EXPECT_EQ(Ext().Layout.Disk.DataStartSector, 40u);
  Bytes data = Pattern(2, 8);
  ASSERT_EQ(HostWrite(0, 2, data).Status, STATUS_SUCCESS);
  EXPECT_TRUE(Stored(40, 2) != Pattern(2, 8)) << "stored enciphered";
  EXPECT_TRUE(Stored(40, 2) != Bytes(1024, OLD_CONTENT)) << "at the medium's data start";
}

}  // namespace
}  // namespace controltest

namespace controltest {
namespace {

// A 1.44 MB floppy image cut to 720 KB still carries its header, but the medium now has another
// geometry: opening it would serve a boot sector and a file system that do not fit what was
// written. The unlock fails as for a damaged medium and nothing is written.
TEST_F(OpenMediumTest, FloppyImageCutShortIsRefusedAsDamaged) {
  Build({sim::Personality::UsbFloppy, 2880, 0});
  HostMeetsMedium();
  ASSERT_EQ(Management().Create(Key128(KEY_A), 128), STATUS_SUCCESS);
  const Bytes image = Stored(0, 1440);
  Build({sim::Personality::UsbFloppy, 1440, 0}, std::make_shared<sim::MemoryStore>(image));
  HostMeetsMedium();
  ASSERT_EQ(Ext().State, STATE_FLOPPY_LOCKED);

  ASSERT_EQ(Management().SetRandomKeyMask(), STATUS_SUCCESS);
  EXPECT_EQ(Management().Unlock(Key128(KEY_A)), DAMAGED_MEDIUM);
  EXPECT_EQ(Ext().State, STATE_FLOPPY_LOCKED);
  EXPECT_EQ(Ext().SectorCipher.KeySize, 0);
  Bytes data = Pattern(2, 9);
  HostWrite(100, 2, data);
  EXPECT_TRUE(WholeMedium() == image);
}

}  // namespace
}  // namespace controltest
