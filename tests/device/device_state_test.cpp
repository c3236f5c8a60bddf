// The medium state machine on a bare record: SetDeviceState, RelockDevice, UsesDiskLayout and the
// fixed cipher set-up.
#include <gtest/gtest.h>

#include <memory>

#include "device/device_state.h"
#include "device/filter_extension.h"
#include "device/header_sector.h"
#include "tests/support/platform_fixture.h"

namespace {

class DeviceStateTest : public PlatformTest {
 protected:
  // Declared before ext_, so it is built first; ext_ stays bound to this one record even when a
  // test resets it by assigning a fresh FilterExtension through record_.
  std::unique_ptr<FilterExtension> record_ = std::make_unique<FilterExtension>();
  FilterExtension& ext_ = *record_;
};

TEST_F(DeviceStateTest, SettingTheCurrentStateChangesNothing) {
  // Walks every numeric state from 0 through STATE_FLOPPY_UNLOCKED, with each field set away from
  // its reset value so that any reset would show.
  for (UCHAR state = 0; state <= STATE_FLOPPY_UNLOCKED; ++state) {
    ext_.State = state;
    ext_.Flags = 0xFF;
    ext_.MediaAbsentCountdown = 3;
    ext_.BlankReadCount = 2;
    ext_.BlockSize = 2048;
    SetDeviceState(&ext_, state);
    EXPECT_EQ(ext_.Flags, 0xFF) << int(state);
    EXPECT_EQ(ext_.MediaAbsentCountdown, 3) << int(state);
    EXPECT_EQ(ext_.BlankReadCount, 2U) << int(state);
    EXPECT_EQ(ext_.BlockSize, 2048U) << int(state);
  }
}

TEST_F(DeviceStateTest, ResetForgetsTheMediumButKeepsTheDeviceBits) {
  ext_.State = STATE_REMOVABLE_UNLOCKED;
  ext_.Flags = 0xFF;
  ext_.Flags2 = FLAG2_CAPACITY_KNOWN | FLAG2_LOCK_PENDING;
  ext_.SectorCount = 1000;
  ext_.BlockSize = 2048;
  ext_.MediaAbsentCountdown = 1;
  ext_.BlankReadCount = 3;
  const UCHAR key[16] = {1, 2, 3};
  CipherInit(&ext_.SectorCipher, 128, key, 16);
  ext_.SectorCipher.HeaderFormat = HEADER_FORMAT_1;

  // Flags 0xFF comes out as 0xFF & 0x0F = 0x0F: only the low four bits survive. Of Flags2,
  // FLAG2_LOCK_PENDING is kept and FLAG2_CAPACITY_KNOWN is dropped.
  SetDeviceState(&ext_, STATE_UNDETERMINED);

  EXPECT_EQ(ext_.State, STATE_UNDETERMINED);
  EXPECT_EQ(ext_.Flags, 0x0F);
  EXPECT_EQ(ext_.Flags2, FLAG2_LOCK_PENDING);
  EXPECT_EQ(ext_.SectorCount, 0U);
  EXPECT_EQ(ext_.BlockSize, 512U);
  EXPECT_EQ(ext_.MediaAbsentCountdown, 0);
  EXPECT_EQ(ext_.BlankReadCount, 0U);
  EXPECT_EQ(ext_.SectorCipher.HeaderFormat, 0);
  EXPECT_EQ(ext_.SectorCipher.KeySize, CIPHER_KEY_NONE);
  for (UCHAR b : ext_.SectorCipher.Key) ASSERT_EQ(b, 0) << "the old medium's key is wiped";
}

// DeviceFlags are the device's fixed bits, and FlagsBefore the event bits, ORed together into
// Flags before the call. FlagsAfter is the whole Flags byte expected afterwards, and Countdown the
// expected MediaAbsentCountdown.
struct TransitionCase {
  const char* Name;
  UCHAR DeviceFlags;  // FLAG_REMOVABLE / FLAG_OPTICAL / FLAG_EVENTS_SUPPORTED
  UCHAR From;
  UCHAR To;
  UCHAR FlagsBefore;  // event bits before
  UCHAR FlagsAfter;
  LONG Countdown;
};

const TransitionCase TRANSITIONS[] = {
    // Entering a locked state owes a removal event and drops owed attention and new-media event.
    {"lock_removable", FLAG_REMOVABLE, STATE_REMOVABLE_UNLOCKED, STATE_REMOVABLE_LOCKED, 0x60, FLAG_REMOVABLE | 0x80, 0},
    {"verify_fixed", 0, STATE_UNDETERMINED, STATE_DISK_LOCKED, 0x70, 0x90, 0},
    // Unlocking: a fixed disk owes attention at once, a removable disk first shows no medium once.
    {"unlock_fixed", 0, STATE_DISK_LOCKED, STATE_DISK_UNLOCKED, 0x00, 0x60, 0},
    {"unlock_removable", FLAG_REMOVABLE, STATE_REMOVABLE_LOCKED, STATE_REMOVABLE_UNLOCKED, 0x80, FLAG_REMOVABLE | 0x80, 1},
    {"unlock_floppy", FLAG_REMOVABLE | FLAG_FLOPPY, STATE_FLOPPY_LOCKED, STATE_FLOPPY_UNLOCKED, 0x00,
     FLAG_REMOVABLE | FLAG_FLOPPY, 1},
    // An optical medium announces only a change out of a locked state.
    {"unlock_optical", FLAG_REMOVABLE | FLAG_OPTICAL, STATE_REMOVABLE_LOCKED, STATE_REMOVABLE_UNLOCKED, 0x00,
     FLAG_REMOVABLE | FLAG_OPTICAL | 0x60, 0},
    {"prepare_optical_from_plain", FLAG_REMOVABLE | FLAG_OPTICAL, STATE_PLAIN, STATE_REMOVABLE_UNLOCKED, 0x00,
     FLAG_REMOVABLE | FLAG_OPTICAL, 5},
    // Plain after a header was rejected: announced only on devices that report media events.
    {"plain_from_0_events", FLAG_REMOVABLE | 0x10, STATE_UNDETERMINED, STATE_PLAIN, 0x00, FLAG_REMOVABLE | 0x70, 0},
    {"plain_from_0_no_events", FLAG_REMOVABLE, STATE_UNDETERMINED, STATE_PLAIN, 0x00, FLAG_REMOVABLE, 0},
    // Erase of an open fixed disk is announced like an unlock.
    {"erase_fixed", 0, STATE_DISK_UNLOCKED, STATE_PLAIN, 0x00, 0x60, 0},
};

TEST_F(DeviceStateTest, TransitionsOweTheRightAnnouncements) {
  for (const TransitionCase& c : TRANSITIONS) {
    *record_ = FilterExtension{};
    ext_.State = c.From;
    ext_.Flags = static_cast<UCHAR>(c.DeviceFlags | c.FlagsBefore);
    // Both counters start nonzero, so each case shows whether the transition sets, clears or keeps
    // them.
    ext_.MediaAbsentCountdown = 5;
    ext_.BlankReadCount = 3;
    SetDeviceState(&ext_, c.To);
    EXPECT_EQ(ext_.State, c.To) << c.Name;
    EXPECT_EQ(ext_.Flags, c.FlagsAfter) << c.Name;
    // Skips the countdown check only for a move from STATE_UNDETERMINED to STATE_PLAIN on a device
    // without bit 0x10, which is the plain_from_0_no_events case.
    if (c.To != STATE_PLAIN || c.From != STATE_UNDETERMINED || (c.DeviceFlags & 0x10)) {
      EXPECT_EQ(ext_.MediaAbsentCountdown, c.Countdown) << c.Name;
    }
    // BlankReadCount must be 0 after entering any state that IsLockedState rejects; for locked
    // targets its value is not checked.
    if (!IsLockedState(c.To)) {
      EXPECT_EQ(ext_.BlankReadCount, 0U) << c.Name;
    }
  }
}

TEST_F(DeviceStateTest, RelockDeviceLocksOnlyOpenMedia) {
  const struct {
    UCHAR From;
    bool Result;
    UCHAR To;
  } cases[] = {{STATE_UNDETERMINED, false, STATE_UNDETERMINED}, {STATE_PLAIN, false, STATE_PLAIN},
               {STATE_DISK_LOCKED, true, STATE_DISK_LOCKED},    {STATE_DISK_UNLOCKED, true, STATE_DISK_LOCKED},
               {STATE_REMOVABLE_UNLOCKED, true, STATE_REMOVABLE_LOCKED},
               {STATE_FLOPPY_UNLOCKED, true, STATE_FLOPPY_LOCKED}};
  for (const auto& c : cases) {
    *record_ = FilterExtension{};
    ext_.State = c.From;
    // Flags start with FLAG_UNIT_ATTENTION set. A real lock replaces it with FLAG_REMOVAL_EVENT,
    // while a call that changes no state leaves it in place.
    ext_.Flags = FLAG_REMOVABLE | FLAG_UNIT_ATTENTION;
    EXPECT_EQ(RelockDevice(&ext_), c.Result) << int(c.From);
    EXPECT_EQ(ext_.State, c.To) << int(c.From);
    // Branches on the state change, not on the result: STATE_DISK_LOCKED returns true yet keeps
    // its state and its flags.
    if (c.From != c.To) {
      EXPECT_EQ(ext_.Flags, FLAG_REMOVABLE | FLAG_REMOVAL_EVENT) << int(c.From);
    } else {
      EXPECT_EQ(ext_.Flags, FLAG_REMOVABLE | FLAG_UNIT_ATTENTION) << int(c.From);
    }
  }
}

TEST_F(DeviceStateTest, UsesDiskLayoutFollowsStateThenRemovableBit) {
  const struct {
    UCHAR State;
    UCHAR Flags;
    bool Disk;
  } cases[] = {{STATE_UNDETERMINED, 0, true},
               {STATE_UNDETERMINED, FLAG_REMOVABLE, false},
               {STATE_PLAIN, 0, true},
               {STATE_PLAIN, FLAG_REMOVABLE, false},
               {STATE_DISK_LOCKED, FLAG_REMOVABLE, true},
               {STATE_DISK_UNLOCKED, FLAG_REMOVABLE, true},
               {STATE_REMOVABLE_LOCKED, 0, false},
               {STATE_FLOPPY_UNLOCKED, 0, false},
               {0x42, 0, true}};
  for (const auto& c : cases) {
    ext_.State = c.State;
    ext_.Flags = c.Flags;
    EXPECT_EQ(UsesDiskLayout(&ext_), c.Disk) << int(c.State) << "/" << int(c.Flags);
  }
}

TEST_F(DeviceStateTest, FixedCipherIsKeyedWithTheMagicOnlyForFormatOne) {
  // On a fresh record the first call leaves FixedCipher unkeyed. Only after HeaderFormat becomes
  // HEADER_FORMAT_1 does a second call key it at 128 bits and 10 rounds, with the key bytes
  // starting with HEADER_MAGIC.
  SetupFixedCipher(&ext_);
  EXPECT_EQ(ext_.FixedCipher.KeySize, CIPHER_KEY_NONE);
  ext_.SectorCipher.HeaderFormat = HEADER_FORMAT_1;
  SetupFixedCipher(&ext_);
  EXPECT_EQ(ext_.FixedCipher.KeySize, CIPHER_KEY_128);
  EXPECT_EQ(ext_.FixedCipher.Rounds, 10);
  EXPECT_TRUE(std::equal(std::begin(HEADER_MAGIC), std::end(HEADER_MAGIC), ext_.FixedCipher.Key));
}

}  // namespace
