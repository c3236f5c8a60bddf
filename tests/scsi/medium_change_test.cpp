// Medium changes seen in the answers of the device: the device's own UNIT ATTENTION and NOT READY
// answers reach the host unchanged while the filter forgets the medium, a medium that comes back
// on a removable disk is reported for verification, and the capacity and profile bookkeeping.
#include <gtest/gtest.h>

#include "device/device_state.h"
#include "format/byte_order.h"
#include "tests/scsi/scsi_test_support.h"

namespace {

using namespace scsitest;
using sim::DataDirection;
using sim::Personality;

class MediumChangeTest : public PlatformTest, public ::testing::WithParamInterface<sim::Completion> {};

TEST_P(MediumChangeTest, ChangeAndRemovalResetTheStateAndReachTheHost) {
  const struct {
    const char* Name;
    Personality Kind;
    bool Remove;
    sim::SenseTriple Sense;
  } cases[] = {{"removable_change", Personality::RemovableDisk, false, sim::SENSE_MEDIUM_CHANGED},
               {"removable_removal", Personality::RemovableDisk, true, sim::SENSE_NO_MEDIUM},
               {"floppy_change", Personality::UsbFloppy, false, sim::SENSE_MEDIUM_CHANGED},
               {"dvd_change", Personality::DvdRam, false, sim::SENSE_MEDIUM_CHANGED},
               {"dvd_removal", Personality::DvdRam, true, sim::SENSE_NO_MEDIUM}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.Name);
    auto stack = MakeStack(c.Kind, GetParam());
    LockWithHeader(*stack, BootHeaderSector());
    FilterExtension& ext = Ext(*stack);
    // The bookkeeping is seeded with values a fresh stack would not hold (99 sectors of 4096
    // bytes, boot sector ready), so the checks after the change can tell wiped state from
    // untouched state.
    ext.Flags |= FLAG_EVENTS_SUPPORTED | FLAG_NEW_MEDIA_EVENT;
    ext.Flags2 |= FLAG2_CAPACITY_KNOWN;
    ext.SectorCount = 99;
    ext.BlockSize = 4096;
    ext.Layout.Floppy.BootSectorReady = 1;
    if (c.Remove) {
      // RemoveMedium leaves the device empty, while ChangeMedium swaps in a new blank store of the
      // small test size.
      stack->Device().RemoveMedium();
    } else {
      stack->Device().ChangeMedium(std::make_shared<sim::MemoryStore>(drivertest::SMALL_MEDIUM_BYTES));
    }
    // The first command after the change carries the device's own CHECK CONDITION and sense back
    // to the host, and the filter resets its bookkeeping as that answer passes through.
    const sim::ScsiResult result = TestUnitReady(*stack);
    EXPECT_EQ(result.ScsiStatus, SCSISTAT_CHECK_CONDITION);
    EXPECT_EQ(result.SenseData(), c.Sense);
    EXPECT_NE(ext.Flags & FLAG_REMOVABLE, 0) << "device bits survive";
    if (c.Kind == Personality::DvdRam && !c.Remove) {
      // An optical drive's change starts the probe at once: it finds the new, blank medium plain,
      // records its capacity and owes the host the new-medium announcement.
      EXPECT_EQ(ext.State, STATE_PLAIN);
      // The 0xF0 group must hold exactly these three bits: the new-medium announcement is added to
      // the event bits set before the change, and nothing else is added.
      EXPECT_EQ(ext.Flags & 0xF0, FLAG_EVENTS_SUPPORTED | FLAG_UNIT_ATTENTION | FLAG_NEW_MEDIA_EVENT);
      EXPECT_NE(ext.Flags2 & FLAG2_CAPACITY_KNOWN, 0);
      EXPECT_EQ(ext.SectorCount, stack->Device().BlockCount());
      EXPECT_EQ(ext.BlockSize, stack->Device().BlockSize());
    } else {
      // Every other case ends undetermined with the defaults: no sectors, 512-byte blocks and
      // capacity unknown.
      EXPECT_EQ(ext.State, STATE_UNDETERMINED);
      EXPECT_EQ(ext.Flags & 0xF0, 0) << "event bits forgotten";
      EXPECT_EQ(ext.Flags2 & FLAG2_CAPACITY_KNOWN, 0);
      EXPECT_EQ(ext.SectorCount, 0U);
      EXPECT_EQ(ext.BlockSize, 512U);
    }
    // The stored header sector is zeroed in every case, including the optical one that was probed
    // at once.
    EXPECT_TRUE(std::all_of(std::begin(ext.HeaderSector), std::end(ext.HeaderSector), [](UCHAR b) { return b == 0; }));
    if (c.Kind == Personality::UsbFloppy) {
      EXPECT_EQ(ext.Layout.Floppy.BootSectorReady, 0);
    }
  }
}

TEST_P(MediumChangeTest, MediumBackOnARemovableDiskIsReportedForVerification) {
  auto stack = MakeStack(Personality::RemovableDisk, GetParam());
  Prime(*stack);
  FilterExtension& ext = Ext(*stack);
  // The store handed back by RemoveMedium is kept so that the same medium can be inserted again
  // below.
  auto store = stack->Device().RemoveMedium();
  EXPECT_EQ(TestUnitReady(*stack).SenseData(), sim::SENSE_NO_MEDIUM);
  // Only a removable disk records the absence; the next test shows that fixed and optical devices
  // do not.
  EXPECT_NE(ext.Flags & FLAG_MEDIUM_ABSENT, 0);
  stack->Device().InsertMedium(store);
  // An exempt command takes the device's attention without clearing the absent mark.
  EXPECT_EQ(Send(*stack, sim::cdb::ModeSense6(0x3F, 192), DataDirection::In, 192).SenseData(),
            sim::SENSE_MEDIUM_CHANGED);
  EXPECT_NE(ext.Flags & FLAG_MEDIUM_ABSENT, 0);
  // The first ordinary read after the return completes with SRB success but STATUS_VERIFY_REQUIRED
  // and clears the absent mark; a second identical read then succeeds, so the report is made only
  // once.
  const sim::ScsiResult back = Read10(*stack, 2);
  EXPECT_EQ(back.Status, STATUS_VERIFY_REQUIRED);
  EXPECT_EQ(back.SrbStatusCode(), SRB_STATUS_SUCCESS);
  EXPECT_EQ(ext.Flags & FLAG_MEDIUM_ABSENT, 0);
  EXPECT_EQ(Read10(*stack, 2).Status, STATUS_SUCCESS);
}

TEST_P(MediumChangeTest, FixedAndOpticalDevicesKeepNoAbsentMark) {
  for (Personality kind : {Personality::FixedDisk, Personality::DvdRam}) {
    auto stack = MakeStack(kind, GetParam());
    Prime(*stack);
    stack->Device().RemoveMedium();
    EXPECT_EQ(TestUnitReady(*stack).SenseData(), sim::SENSE_NO_MEDIUM) << PersonalityName(kind);
    // Both devices still pass the NO MEDIUM sense up to the host, yet neither sets
    // FLAG_MEDIUM_ABSENT.
    EXPECT_EQ(Ext(*stack).Flags & FLAG_MEDIUM_ABSENT, 0) << PersonalityName(kind);
  }
}

TEST_P(MediumChangeTest, ReadCapacityIsRecordedAndTheDataAreaShownOnAnOpenRemovableMedium) {
  auto stack = MakeStack(Personality::RemovableDisk, GetParam());
  LockWithHeader(*stack, BootHeaderSector());
  FilterExtension& ext = Ext(*stack);
  const ULONG blocks = stack->Device().BlockCount();
  // With the data area starting at sector 8 on an unlocked removable medium, the filter shows the
  // host only the sectors from 8 onward.
  ext.Layout.Disk.DataStartSector = 8;
  SetDeviceState(&ext, STATE_REMOVABLE_UNLOCKED);
  // Flags outside the low five bits are cleared and the absent countdown is zeroed, leaving the
  // unlocked state and the data start to decide the answer.
  ext.Flags &= 0x1F;
  ext.MediaAbsentCountdown = 0;
  std::vector<UCHAR> data;
  // An ASSERT is used here because the buffer checks below mean nothing if the command failed.
  ASSERT_EQ(Send(*stack, sim::cdb::ReadCapacity10(), DataDirection::In, 8, &data).Status, STATUS_SUCCESS);
  EXPECT_EQ(ext.SectorCount, blocks);
  EXPECT_EQ(ext.BlockSize, 512U);
  EXPECT_NE(ext.Flags2 & FLAG2_CAPACITY_KNOWN, 0);
  // READ CAPACITY(10) returns the last block address, big-endian: for a medium of 2048 blocks the
  // host would get 2048 - 8 - 1 = 2039, while the extension records the full 2048.
  EXPECT_EQ(LoadBe32(data.data()), blocks - 8 - 1);
  EXPECT_EQ(LoadBe32(data.data() + 4), 512U);

  // Locked, the host sees the whole medium's size again (and a not-ready answer).
  ASSERT_TRUE(RelockDevice(&ext));
  ext.Flags &= 0x1F;
  // Although the command fails, the buffer still carries the unshifted answer: for 2048 blocks the
  // last address is 2047.
  ASSERT_EQ(Send(*stack, sim::cdb::ReadCapacity10(), DataDirection::In, 8, &data).Status, STATUS_IO_DEVICE_ERROR);
  EXPECT_EQ(LoadBe32(data.data()), blocks - 1);
}

TEST_P(MediumChangeTest, ShortCapacityAnswersAreNotReadPastTheirEnd) {
  auto stack = MakeStack(Personality::RemovableDisk, GetParam());
  Prime(*stack);
  VerifyHeaderSector(&Ext(*stack), Sector{}.data());
  stack->Device().OverrideAnswer(SCSIOP_READ_CAPACITY, {0x00, 0x00, 0x10, 0x00, 0x00, 0x00, 0x02});
  // The 7-byte answer is one byte short of the 8 that READ CAPACITY(10) returns, so neither the
  // block count nor the capacity flag may be taken from it.
  Send(*stack, sim::cdb::ReadCapacity10(), DataDirection::In, 8);
  EXPECT_EQ(Ext(*stack).Flags2 & FLAG2_CAPACITY_KNOWN, 0);
  EXPECT_EQ(Ext(*stack).SectorCount, 0U);
  // A format-capacity list that declares fewer bytes than came back: its descriptor is not used.
  stack->Device().OverrideAnswer(SCSIOP_READ_FORMATTED_CAPACITY,
                                 {0, 0, 0, 4, 0, 0, 0x10, 0, 0x02, 0, 0x02, 0});
  Send(*stack, sim::cdb::ReadFormatCapacities(12), DataDirection::In, 12);
  EXPECT_EQ(Ext(*stack).Flags2 & FLAG2_CAPACITY_KNOWN, 0);
}

TEST_P(MediumChangeTest, OpticalProfilesAndEventsSelectTheState) {
  const struct {
    const char* Name;
    USHORT Profile;
    UCHAR StartState;
    UCHAR State;
  } cases[] = {{"dvd_rom_is_plain", 0x0010, STATE_UNDETERMINED, STATE_PLAIN},
               {"dvd_ram_undetermined_is_probed", 0x0012, STATE_UNDETERMINED, STATE_PLAIN},
               {"no_profile_resets", 0x0000, STATE_REMOVABLE_LOCKED, STATE_UNDETERMINED}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.Name);
    auto stack = MakeStack(Personality::DvdRam, GetParam());
    Prime(*stack);
    // Cases that start locked verify a boot header first, so the test can see a zero profile pull
    // a locked medium back to undetermined.
    if (c.StartState != STATE_UNDETERMINED) VerifyHeaderSector(&Ext(*stack), BootHeaderSector().data());
    // An 8-byte GET CONFIGURATION answer is a feature header whose bytes 6 and 7 carry the current
    // profile big-endian; the filter copies it to CurrentProfile and chooses the state from it.
    std::vector<UCHAR> answer = {0, 0, 0, 4, 0, 0, static_cast<UCHAR>(c.Profile >> 8), static_cast<UCHAR>(c.Profile)};
    stack->Device().OverrideAnswer(SCSIOP_GET_CONFIGURATION, answer);
    const sim::ScsiResult result = Send(*stack, sim::cdb::GetConfiguration(1, 0, 8), DataDirection::In, 8);
    EXPECT_EQ(result.Status, STATUS_SUCCESS);
    EXPECT_EQ(Ext(*stack).CurrentProfile, c.Profile);
    EXPECT_EQ(Ext(*stack).State, c.State);
  }

  // A new-medium event from the device makes the filter forget the medium it knew and probe the new
  // one, which is blank here: plain.
  auto stack = MakeStack(Personality::DvdRam, GetParam());
  // The stack starts locked with a boot header, so the event visibly moves it out of that state.
  LockWithHeader(*stack, BootHeaderSector());
  stack->Device().OverrideAnswer(SCSIOP_GET_EVENT_STATUS, {0x00, 0x06, 0x04, 0x10, 0x02, 0x02, 0x00, 0x00});
  std::vector<UCHAR> data;
  EXPECT_EQ(Send(*stack, sim::cdb::GetEventStatusNotification(0x10, 8), DataDirection::In, 8, &data).Status,
            STATUS_SUCCESS);
  // Unlike the no-profile case above, the event ends with the blank medium probed and found plain
  // rather than left undetermined.
  EXPECT_EQ(Ext(*stack).State, STATE_PLAIN);
}

// Names each instantiation after its completion mode, so a failure shows which mode was running.
std::string CompletionName(const ::testing::TestParamInfo<sim::Completion>& param) {
  return sim::CompletionName(param.param);
}

// Every test in the suite runs once for each value in sim::EVERY_COMPLETION, and MakeStack passes
// that value on as the device's completion mode.
INSTANTIATE_TEST_SUITE_P(Completion, MediumChangeTest,
                         ::testing::ValuesIn(sim::EVERY_COMPLETION),
                         CompletionName);

}  // namespace
