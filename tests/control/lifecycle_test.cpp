// The management tool's whole story on each kind of device, through the real stack: create a
// medium with a key, use it, lock it, unlock it, reopen it with a fresh driver instance, erase it;
// after each step the state, the info record and what the host (the class-driver stand-in) sees.
#include "tests/control/control_test_support.h"

namespace controltest {
namespace {

using sim::DataDirection;
using sim::Personality;

// How one kind of device goes through the story.
struct Story {
  const char* Name;
  Personality Kind;
  ULONG Blocks;
  UCHAR LockedState;
  ULONG InfoDataStart;           // DataStartSector of the open medium's info record
  bool LockIsPending;            // a fixed disk locks when the host next writes sector 0
  bool CreateAnnounced;          // creating from the plain state announces a medium change
  bool NoMediumBeforeAttention;  // a removable drive shows one request without a medium first
  sim::SenseTriple NotReady;     // the locked medium's answer to a read
  NTSTATUS NotReadyStatus;
};

const Story STORIES[] = {
    {"FixedDisk", Personality::FixedDisk, 2048, STATE_DISK_LOCKED, 0, true, true, false,
     {SCSI_SENSE_NOT_READY, 0x04, 0x03}, STATUS_DEVICE_NOT_READY},
    {"RemovableDisk", Personality::RemovableDisk, 2048, STATE_REMOVABLE_LOCKED, 8, false, true, true,
     sim::SENSE_NO_MEDIUM, STATUS_IO_DEVICE_ERROR},
    {"UsbFloppy", Personality::UsbFloppy, 2880, STATE_FLOPPY_LOCKED, 0, false, true, true, sim::SENSE_NO_MEDIUM,
     STATUS_IO_DEVICE_ERROR},
    {"DvdRam", Personality::DvdRam, 2048, STATE_REMOVABLE_LOCKED, 8, false, false, false, sim::SENSE_NO_MEDIUM,
     STATUS_IO_DEVICE_ERROR},
};

constexpr ULONG FILE_LBA = 20;
constexpr ULONG FILE_BLOCKS = 24;

class ToolStoryTest : public ControlTest, public ::testing::WithParamInterface<Story> {
 protected:
  void SetUp() override {
    ControlTest::SetUp();
    Build({GetParam().Kind, GetParam().Blocks, 0});
  }

  UCHAR OpenState() const { return static_cast<UCHAR>(GetParam().LockedState + 1); }

  // The host's view right after a medium was announced: what the first reads see, then data.
  void ExpectAnnouncement(bool announced) {
    Bytes data;
    if (announced && GetParam().NoMediumBeforeAttention) {
      sim::ScsiResult first = HostRead(0, 1, data);
      EXPECT_TRUE(IsSense(first, sim::SENSE_NO_MEDIUM)) << "one request sees no medium";
    }
    if (announced) {
      sim::ScsiResult attention = HostRead(0, 1, data);
      EXPECT_EQ(attention.Status, STATUS_VERIFY_REQUIRED);
      EXPECT_TRUE(IsSense(attention, sim::SENSE_MEDIUM_CHANGED)) << "then the medium-change attention";
    }
    EXPECT_EQ(HostRead(0, 1, data).Status, STATUS_SUCCESS) << "then the medium is readable";
  }

  void ExpectHostSeesNoMedium() {
    Bytes data;
    sim::ScsiResult read = HostRead(FILE_LBA, 1, data);
    EXPECT_EQ(read.Status, GetParam().NotReadyStatus);
    EXPECT_TRUE(IsSense(read, GetParam().NotReady));
  }

  void ExpectFileReadsBack(const Bytes& file) {
    Bytes back;
    ASSERT_EQ(HostRead(FILE_LBA, FILE_BLOCKS, back).Status, STATUS_SUCCESS);
    EXPECT_TRUE(back == file) << "the file's sectors read back as written";
  }

  void ExpectInfo(UCHAR state, UCHAR keySize, ULONG dataStart) {
    const Info info = Management().GetInfo();
    ASSERT_EQ(info.Status, STATUS_SUCCESS);
    EXPECT_EQ(info.State, state);
    EXPECT_EQ(info.KeySize, keySize);
    EXPECT_EQ(info.DataStartSector, dataStart);
  }

  // GET EVENT STATUS NOTIFICATION for the media class: the event code the host is told.
  UCHAR PollMediaEvent() {
    Bytes event(8);
    Host(sim::cdb::GetEventStatusNotification(0x10, 8), DataDirection::In, event);
    return static_cast<UCHAR>(event[4] & 0x0F);
  }

  // The lock as the host experiences it; returns once the medium is locked.
  void LockAndExpectHostView() {
    ASSERT_EQ(Management().Lock(), STATUS_SUCCESS);
    if (GetParam().LockIsPending) {
      EXPECT_EQ(Ext().State, OpenState()) << "a fixed disk stays open until the host lets go";
      EXPECT_NE(Ext().Flags2 & FLAG2_LOCK_PENDING, 0);
      Bytes sectorZero;
      ASSERT_EQ(HostRead(0, 1, sectorZero).Status, STATUS_SUCCESS);
      ASSERT_EQ(HostWrite(0, 1, sectorZero).Status, STATUS_SUCCESS);
      EXPECT_EQ(Ext().State, GetParam().LockedState) << "the host's write of sector 0 carried the lock out";
      for (int read = 0; read < 3; ++read) {
        Bytes blank;
        ASSERT_EQ(HostRead(FILE_LBA, 1, blank).Status, STATUS_SUCCESS);
        EXPECT_TRUE(std::all_of(blank.begin(), blank.end(), [](UCHAR b) { return b == 0; }))
            << "read " << read << " after the lock is blank";
      }
    } else {
      EXPECT_EQ(Ext().State, GetParam().LockedState);
      ExpectInfo(GetParam().LockedState, 0, 0);
      if (GetParam().Kind == Personality::DvdRam) {
        EXPECT_EQ(PollMediaEvent(), 3) << "the next poll reports the medium removed";
      }
    }
    ExpectHostSeesNoMedium();
  }
};

TEST_P(ToolStoryTest, CreateUseLockUnlockReopenAndErase) {
  const Story& story = GetParam();
  HostMeetsMedium();
  ASSERT_EQ(Ext().State, STATE_PLAIN);
  ExpectInfo(STATE_PLAIN, 0, 0);

  // Create with a 128-bit key, sent masked.
  ASSERT_EQ(Management().SetRandomKeyMask(), STATUS_SUCCESS);
  ASSERT_EQ(Management().Create(Key128(KEY_A), 128), STATUS_SUCCESS);
  ExpectInfo(OpenState(), 1, story.InfoDataStart);
  ExpectAnnouncement(story.CreateAnnounced);

  // Files' worth of sectors, and a note.
  Bytes file = Pattern(FILE_BLOCKS, 7);
  Bytes written = file;
  ASSERT_EQ(HostWrite(FILE_LBA, FILE_BLOCKS, written).Status, STATUS_SUCCESS);
  ExpectFileReadsBack(file);
  const ULONG physical = FILE_LBA + (story.InfoDataStart != 0 ? story.InfoDataStart : 0);
  EXPECT_FALSE(Stored(physical, FILE_BLOCKS) == file) << "the medium holds the file enciphered";
  ASSERT_EQ(Management().WriteNote("shelf 3, box 12"), STATUS_SUCCESS);

  // Lock: the host sees no medium; the note is still readable without the key.
  LockAndExpectHostView();
  EXPECT_EQ(NoteText(Management().ReadNote(15)), "shelf 3, box 12");

  // Unlock: announced as a medium change, after which the file is back.
  ASSERT_EQ(Management().Unlock(Key128(KEY_A)), STATUS_SUCCESS);
  EXPECT_EQ(Ext().State, OpenState());
  if (story.Kind == Personality::DvdRam) {
    EXPECT_EQ(PollMediaEvent(), 2) << "the next poll reports a new medium";
  }
  ExpectAnnouncement(true);
  ExpectFileReadsBack(file);

  // A fresh driver instance over the same blocks finds the medium locked and opens it with the key.
  Rebuild();
  HostMeetsMedium();
  ASSERT_EQ(Ext().State, story.LockedState);
  ExpectHostSeesNoMedium();
  ASSERT_EQ(Management().SetRandomKeyMask(), STATUS_SUCCESS);
  ASSERT_EQ(Management().Unlock(Key128(KEY_A)), STATUS_SUCCESS);
  ExpectInfo(OpenState(), 1, story.InfoDataStart);
  ExpectAnnouncement(true);
  ExpectFileReadsBack(file);
  EXPECT_EQ(NoteText(Management().ReadNote(256)).substr(0, 16), std::string("shelf 3, box 12") + '\0');

  // Erase: the first 32 sectors are zero and the medium is plain from then on.
  ASSERT_EQ(Management().Erase(Key128(KEY_A)), STATUS_SUCCESS);
  ExpectInfo(STATE_PLAIN, 0, 0);
  const Bytes erased = Stored(0, 32);
  EXPECT_TRUE(std::all_of(erased.begin(), erased.end(), [](UCHAR b) { return b == 0; }));
  EXPECT_EQ(Stored(story.Blocks - 1, 1), Bytes(BlockSize(), OLD_CONTENT)) << "the rest is left alone";
}

INSTANTIATE_TEST_SUITE_P(Personalities, ToolStoryTest, ::testing::ValuesIn(STORIES),
                         [](const ::testing::TestParamInfo<Story>& param) { return std::string(param.param.Name); });

// Which keys open a medium: the key test tries the first 16 bytes as a 128-bit key, then all 32.
struct KeyCase {
  const char* Name;
  ULONG CreatedBits;
  Key Created;
  Key Offered;
  NTSTATUS Expected;
};

const KeyCase KEY_CASES[] = {
    {"Key128PaddedWithZeros", 128, Key128(KEY_A), Key128(KEY_A), STATUS_SUCCESS},
    {"Key128SecondHalfIgnored", 128, Key128(KEY_A), KEY_A, STATUS_SUCCESS},
    {"Key256", 256, KEY_A, KEY_A, STATUS_SUCCESS},
    {"Key256FirstHalfOnly", 256, KEY_A, Key128(KEY_A), STATUS_WRONG_PASSWORD},
    {"WrongKey128", 128, Key128(KEY_A), Key128(KEY_B), STATUS_WRONG_PASSWORD},
    {"WrongKey256", 256, KEY_A, KEY_B, STATUS_WRONG_PASSWORD},
};

class KeyAcceptanceTest : public ControlTest, public ::testing::WithParamInterface<KeyCase> {};

TEST_P(KeyAcceptanceTest, FreshInstanceOpensTheMediumOnlyWithItsKey) {
  const KeyCase& key = GetParam();
  Build({Personality::RemovableDisk, 1024, 0});
  HostMeetsMedium();
  ASSERT_EQ(Management().SetRandomKeyMask(), STATUS_SUCCESS);
  ASSERT_EQ(Management().Create(key.Created, key.CreatedBits), STATUS_SUCCESS);
  Bytes file = Pattern(4, 3);
  Bytes data;
  HostRead(0, 1, data);  // the announcement: no medium, then the attention
  HostRead(0, 1, data);
  ASSERT_EQ(HostWrite(FILE_LBA, 4, file).Status, STATUS_SUCCESS);

  Rebuild();
  HostMeetsMedium();
  ASSERT_EQ(Ext().State, STATE_REMOVABLE_LOCKED);
  const UCHAR flagsBefore = Ext().Flags;
  ASSERT_EQ(Management().SetRandomKeyMask(), STATUS_SUCCESS);
  EXPECT_EQ(Management().Unlock(key.Offered), key.Expected);

  if (key.Expected == STATUS_SUCCESS) {
    EXPECT_EQ(Ext().SectorCipher.KeySize, key.CreatedBits == 128 ? CIPHER_KEY_128 : CIPHER_KEY_WIDE);
    HostRead(0, 1, data);
    HostRead(0, 1, data);
    ASSERT_EQ(HostRead(FILE_LBA, 4, data).Status, STATUS_SUCCESS);
    EXPECT_TRUE(data == Pattern(4, 3));
  } else {
    EXPECT_EQ(Ext().State, STATE_REMOVABLE_LOCKED);
    EXPECT_EQ(Ext().Flags, flagsBefore) << "no medium change is announced";
    EXPECT_EQ(Ext().SectorCipher.KeySize, CIPHER_KEY_NONE);
    EXPECT_TRUE(IsSense(HostRead(FILE_LBA, 1, data), sim::SENSE_NO_MEDIUM));
  }
}

INSTANTIATE_TEST_SUITE_P(Keys, KeyAcceptanceTest, ::testing::ValuesIn(KEY_CASES),
                         [](const ::testing::TestParamInfo<KeyCase>& param) { return std::string(param.param.Name); });

}  // namespace
}  // namespace controltest
