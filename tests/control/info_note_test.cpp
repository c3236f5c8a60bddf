// The information operations (info record, device name) and the note kept in the header sector.
#include "tests/control/control_test_support.h"

#include "device/header_sector.h"

namespace controltest {
namespace {

using sim::DataDirection;
using sim::Personality;

class InfoNoteTest : public ControlTest {
 protected:
  // A removable medium created by the tool under a 128-bit KEY_A: open, state 5.
  void BuildOpenRemovable() {
    Build({Personality::RemovableDisk, 1024, 0});
    HostMeetsMedium();
    // Setting a mask first means the create's key travels masked.
    ASSERT_EQ(Management().SetRandomKeyMask(), STATUS_SUCCESS);
    ASSERT_EQ(Management().Create(Key128(KEY_A), 128), STATUS_SUCCESS);
  }
};

TEST_F(InfoNoteTest, InfoRecordDescribesDriverDeviceAndMedium) {
  BuildOpenRemovable();
  const Info open = Management().GetInfo();
  ASSERT_EQ(open.Status, STATUS_SUCCESS);
  EXPECT_EQ(open.Information, INFO_BYTES);
  EXPECT_EQ(open.Size, 64u);
  EXPECT_EQ(open.DriverVersion, 0x020A006Du);
  EXPECT_EQ(open.Signature, "VX-GUARD");
  EXPECT_EQ(open.Revision, 6);
  EXPECT_EQ(open.MaxKeyBits, 256u);
  EXPECT_EQ(open.State, STATE_REMOVABLE_UNLOCKED);
  EXPECT_EQ(open.KeySize, CIPHER_KEY_128);
  // The data area starts after the reserved header sectors.
  EXPECT_EQ(open.DataStartSector, 8u);
  const auto inquiry = Device().StandardInquiry();
  EXPECT_EQ(open.Inquiry, Bytes(inquiry.begin(), inquiry.end()));

  ASSERT_EQ(Management().Lock(), STATUS_SUCCESS);
  const Info locked = Management().GetInfo();
  EXPECT_EQ(locked.State, STATE_REMOVABLE_LOCKED);
  // Locking drops the key, so the record reports none.
  EXPECT_EQ(locked.KeySize, 0);
  EXPECT_EQ(locked.DataStartSector, 0u) << "the data area is only reported while open";
}

// The reply is the smaller of the wanted length and 64, provided the output room holds it. For
// example, {8,64} gives 8, {200,64} gives 64, and {200,300} still gives only 64. Only {64,63}
// lacks room.
TEST_F(InfoNoteTest, InfoReturnsAsManyBytesAsWantedUpTo64) {
  Build({Personality::RemovableDisk, 1024, 0});
  struct Case {
    ULONG Wanted;
    ULONG OutputLength;
    NTSTATUS Status;
    ULONG_PTR Information;
  };
  const Case cases[] = {
      {8, 64, STATUS_SUCCESS, 8},    {0, 64, STATUS_SUCCESS, 0},
      {200, 64, STATUS_SUCCESS, 64}, {200, 300, STATUS_SUCCESS, 64},
      {64, 63, STATUS_INVALID_PARAMETER, 0},  // no room for what was asked
  };
  for (const Case& c : cases) {
    SCOPED_TRACE("wanted " + std::to_string(c.Wanted) + ", room " + std::to_string(c.OutputLength));
    const sim::ControlResult result = Management().Call(IOCTL_CRYPTVOL_GET_INFO, InfoRequest(c.Wanted), c.OutputLength);
    EXPECT_EQ(result.Status, c.Status);
    EXPECT_EQ(result.Information, c.Information);
    // The size and version fields are checked only when at least 8 bytes came back.
    if (c.Information >= 8) {
      EXPECT_EQ(GetLe32(result.Output, INFO_SIZE), 64u);
      EXPECT_EQ(GetLe32(result.Output, INFO_DRIVER_VERSION), DRIVER_VERSION);
    }
  }
}

TEST_F(InfoNoteTest, DeviceNameFitsTheOutputLength) {
  Build({Personality::RemovableDisk, 1024, 0});
  // The filter device itself, opened by name, answers too.
  Tool byName(Stack().Control(), sim::ControlTarget::Named(u"\\DosDevices\\Tarnwall_Filter_00"));
  const std::u16string name = u"Tarnwall_Filter_00";
  // UTF-16 bytes including the terminator: (18 + 1) * 2 = 38.
  const ULONG whole = static_cast<ULONG>((name.size() + 1) * 2);
  struct Case {
    ULONG OutputLength;
    ULONG_PTR Information;
  };
  // The name is cut to the output length, even in the middle of a character (37) or to nothing
  // (0), and a length of 0 still succeeds; 200 gives the whole 38.
  for (const Case c : {Case{4, 4}, Case{whole - 1, whole - 1}, Case{whole, whole}, Case{200, whole}, Case{0, 0}}) {
    SCOPED_TRACE("output length " + std::to_string(c.OutputLength));
    for (Tool* tool : {&Management(), &byName}) {
      const sim::ControlResult result = tool->Call(IOCTL_CRYPTVOL_GET_DEVICE_NAME, {}, c.OutputLength);
      EXPECT_EQ(result.Status, STATUS_SUCCESS);
      ASSERT_EQ(result.Information, c.Information);
      Bytes expected(whole);
      std::memcpy(expected.data(), name.c_str(), whole);
      expected.resize(c.Information);
      EXPECT_EQ(result.Output, expected);
    }
  }
}

TEST_F(InfoNoteTest, NoteReadsBackPaddedWithZeros) {
  BuildOpenRemovable();
  ASSERT_EQ(Management().WriteNote("0123456789"), STATUS_SUCCESS);
  const sim::ControlResult whole = Management().ReadNote(256);
  ASSERT_EQ(whole.Status, STATUS_SUCCESS);
  // 8 bytes of buffer header plus 256 bytes of note.
  EXPECT_EQ(whole.Information, 264u);
  EXPECT_EQ(NoteText(whole), std::string("0123456789") + std::string(246, '\0'));
  EXPECT_EQ(GetLe32(whole.Output, NOTE_BUFFER_LENGTH), 256u) << "the first 8 bytes stay the caller's";

  const sim::ControlResult more = Management().ReadNote(1000);
  EXPECT_EQ(more.Information, 264u) << "lengths above 256 give 256";
  const sim::ControlResult none = Management().ReadNote(0);
  EXPECT_EQ(none.Status, STATUS_SUCCESS);
  EXPECT_EQ(none.Information, 0u);

  // The note is in the header sector on the medium, enciphered under the fixed key.
  const Bytes stored = Stored(0, 1);
  // The 256-byte note field of stored sector 0 must equal the cached header sector, yet must not
  // contain the ten plaintext characters, which lie at bytes 8 to 18 of the reply.
  const Bytes block(stored.begin() + BOOT_HEADER_NOTE, stored.begin() + BOOT_HEADER_NOTE + 256);
  EXPECT_EQ(Bytes(Ext().HeaderSector + BOOT_HEADER_NOTE, Ext().HeaderSector + BOOT_HEADER_NOTE + 256), block);
  EXPECT_EQ(std::search(block.begin(), block.end(), whole.Output.begin() + 8, whole.Output.begin() + 18), block.end());
}

TEST_F(InfoNoteTest, NoteWrittenBeforeALockReadsBackAfterItAndAfterAMediumChange) {
  BuildOpenRemovable();
  ASSERT_EQ(Management().WriteNote("kept across locks"), STATUS_SUCCESS);

  // A fresh driver instance: no note operation has set the fixed key up yet when the lock clears
  // the header format.
  Rebuild();
  HostMeetsMedium();
  ASSERT_EQ(Management().Unlock(Key128(KEY_A)), STATUS_SUCCESS);
  ASSERT_EQ(Management().Lock(), STATUS_SUCCESS);
  EXPECT_EQ(NoteText(Management().ReadNote(17)), "kept across locks");
  ASSERT_EQ(Management().WriteNote("rewritten locked"), STATUS_SUCCESS);

  // Presents the same store as a new medium. The state must be found locked again from the stored
  // header, and the note read back from the medium.
  Device().ChangeMedium(Device().Store());
  HostMeetsMedium();
  HostMeetsMedium();
  ASSERT_EQ(Ext().State, STATE_REMOVABLE_LOCKED);
  EXPECT_EQ(NoteText(Management().ReadNote(16)), "rewritten locked");
}

TEST_F(InfoNoteTest, NoteRefusals) {
  BuildOpenRemovable();
  const Bytes header = Stored(0, 1);
  // A fresh medium has no note yet, so reading one is refused as an invalid request.
  EXPECT_EQ(Management().Call(IOCTL_CRYPTVOL_READ_NOTE, NoteBuffer(16), NOTE_BUFFER_BYTES).Status,
            STATUS_INVALID_DEVICE_REQUEST)
      << "no note written yet";
  // 257 bytes exceeds the 256-byte note field. The stored header must stay as it was.
  EXPECT_EQ(Management().Call(IOCTL_CRYPTVOL_WRITE_NOTE, NoteBuffer(257)).Status, STATUS_INVALID_PARAMETER);
  EXPECT_EQ(Stored(0, 1), header);

  // After the erase the medium is plain, with no header to hold a note, so both note operations
  // are refused for the device state.
  ASSERT_EQ(Management().Erase(Key128(KEY_A)), STATUS_SUCCESS);
  EXPECT_EQ(Management().Call(IOCTL_CRYPTVOL_WRITE_NOTE, NoteBuffer(4, Bytes{1, 2, 3, 4})).Status,
            STATUS_INVALID_DEVICE_STATE);
  EXPECT_EQ(Management().Call(IOCTL_CRYPTVOL_READ_NOTE, NoteBuffer(4), NOTE_BUFFER_BYTES).Status,
            STATUS_INVALID_DEVICE_STATE);
}

TEST_F(InfoNoteTest, DiskLayoutHasNoNoteUntilOneIsWritten) {
  Build({Personality::FixedDisk, 1024, 0});
  HostMeetsMedium();
  ASSERT_EQ(Management().Create(KEY_A, 256), STATUS_SUCCESS);
  EXPECT_EQ(Management().ReadNote(16).Status, STATUS_INVALID_DEVICE_REQUEST);
  ASSERT_EQ(Management().WriteNote("disk note"), STATUS_SUCCESS);
  const Bytes stored = Stored(0, 1);
  // The disk layout keeps its note at DISK_HEADER_NOTE; after a write that field is no longer all
  // zeros.
  EXPECT_FALSE(std::all_of(stored.begin() + DISK_HEADER_NOTE, stored.begin() + DISK_HEADER_NOTE + 256,
                           [](UCHAR b) { return b == 0; }));
  // A fresh instance must read the note from the medium rather than from memory.
  Rebuild();
  HostMeetsMedium();
  ASSERT_EQ(Ext().State, STATE_DISK_LOCKED);
  EXPECT_EQ(NoteText(Management().ReadNote(9)), "disk note");
}

TEST_F(InfoNoteTest, FailedNoteWriteReportsTheWrite) {
  BuildOpenRemovable();
  // The header sector is block 0, so the write error on it must come back as the note write's
  // status.
  Device().InjectBlockFault(0, 1, sim::Fault::Check(sim::SENSE_WRITE_ERROR, 1), DataDirection::Out);
  EXPECT_EQ(Management().WriteNote("lost"), STATUS_IO_DEVICE_ERROR);
}

}  // namespace
}  // namespace controltest
