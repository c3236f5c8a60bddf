// Requests whose buffers are empty, one byte short of what their code reads or writes, or whose
// pass-through offsets and lengths point outside the system buffer: each is refused with
// STATUS_INVALID_PARAMETER, reaches nothing below the filter and changes nothing. The system
// buffer is an exactly sized pool block, so the sanitizer build catches any access beyond it.
#include "tests/control/control_test_support.h"

namespace controltest {
namespace {

using sim::CdbSize;
using sim::Personality;

// Takes its argument by value and shortens it with resize, which keeps the leading bytes, so a
// well-formed record becomes one that ends early, as in Cut(keyRequest, 39).
Bytes Cut(Bytes bytes, std::size_t length) {
  bytes.resize(length);
  return bytes;
}

// One driver-private request: its code, input bytes and output room, plus whether BuildMedium
// leaves the medium locked or open before it is sent.
struct PrivateCase {
  const char* Name;
  bool Locked;  // sent while the medium is locked (else open)
  ULONG Code;
  Bytes Input;
  ULONG OutputLength;
};

// Each Short case starts from a valid record and cuts it. The ShortReply cases keep the whole
// request but give one byte too little room: 63 for 64 wanted, and 23 for a 16-byte note whose
// reply is 8 + 16 = 24 bytes. The Create cases run on the open medium, since create on a locked
// one is refused with STATUS_INVALID_DEVICE_STATE, which would not exercise the length check.
std::vector<PrivateCase> PrivateCases() {
  const Bytes keyRequest = KeyRequest(Key128(KEY_A));
  const Bytes createRequest = CreateRequest(Key128(KEY_A), KEY_SIZE_CODE_128);
  const Bytes note = NoteBuffer(16, Bytes(16, 'n'));
  return {
      {"SetKeyMaskEmpty", true, IOCTL_CRYPTVOL_SET_KEY_MASK, {}, 0},
      {"SetKeyMaskShort", true, IOCTL_CRYPTVOL_SET_KEY_MASK, Cut(KeyMaskRequest(Seed{}), 23), 0},
      {"UnlockEmpty", true, IOCTL_CRYPTVOL_UNLOCK, {}, 0},
      {"UnlockShort", true, IOCTL_CRYPTVOL_UNLOCK, Cut(keyRequest, 39), 0},
      {"EraseEmpty", true, IOCTL_CRYPTVOL_ERASE_VOLUME, {}, 0},
      {"EraseShort", true, IOCTL_CRYPTVOL_ERASE_VOLUME, Cut(keyRequest, 39), 0},
      {"CreateEmpty", false, IOCTL_CRYPTVOL_CREATE_VOLUME, {}, 0},
      {"CreateShort", false, IOCTL_CRYPTVOL_CREATE_VOLUME, Cut(createRequest, 43), 0},
      {"GetInfoEmpty", true, IOCTL_CRYPTVOL_GET_INFO, {}, 0},
      {"GetInfoShortRequest", true, IOCTL_CRYPTVOL_GET_INFO, Cut(InfoRequest(64), 3), 64},
      {"GetInfoShortReply", true, IOCTL_CRYPTVOL_GET_INFO, InfoRequest(64), 63},
      {"ReadNoteEmpty", true, IOCTL_CRYPTVOL_READ_NOTE, {}, 0},
      {"ReadNoteShortRequest", true, IOCTL_CRYPTVOL_READ_NOTE, Cut(NoteBuffer(16), 7), 24},
      {"ReadNoteShortReply", true, IOCTL_CRYPTVOL_READ_NOTE, Cut(NoteBuffer(16), 8), 23},
      {"WriteNoteEmpty", true, IOCTL_CRYPTVOL_WRITE_NOTE, {}, 0},
      {"WriteNoteShortLength", true, IOCTL_CRYPTVOL_WRITE_NOTE, Cut(note, 7), 0},
      {"WriteNoteShortData", true, IOCTL_CRYPTVOL_WRITE_NOTE, Cut(note, 23), 0},
  };
}

// A pass-through request made hostile by changing its header or lengths.
struct PassThroughCase {
  const char* Name;
  // Chooses the direct pass-through call instead of the buffered one.
  bool Direct;
  sim::PassThroughRequest Request;
};

// The valid request every case spoils: a READ(10) of block 0 with a 512-byte data-in buffer.
sim::PassThroughRequest Read512() {
  sim::PassThroughRequest request;
  request.Command = sim::cdb::Read(CdbSize::Ten, 0, 1);
  request.DataIn = SCSI_IOCTL_DATA_IN;
  request.Data.assign(512, 0);
  return request;
}

// Buffered: header 0..43, sense 44..75, data 76..587 (588 bytes).
std::vector<PassThroughCase> PassThroughCases() {
  std::vector<PassThroughCase> cases;
  // Each case is a fresh Read512 altered only by its lambda, so any refusal comes from that one
  // change.
  auto add = [&cases](const char* name, bool direct, auto&& change) {
    sim::PassThroughRequest request = Read512();
    change(request);
    cases.push_back({name, direct, std::move(request)});
  };
  // Header and sense cases run in both forms. The data-offset cases below are buffered only,
  // because direct data goes by UserAddress rather than by an offset inside the system buffer.
  for (bool direct : {false, true}) {
    add("Empty", direct, [](auto& r) { r.InputLength = 0, r.OutputLength = 0; });
    add("HeaderShort", direct, [](auto& r) { r.InputLength = 43, r.OutputLength = 43; });
    add("HeaderOnlyInOutput", direct, [](auto& r) { r.InputLength = 0, r.OutputLength = 600; });
    // With the 32-byte sense area, 0xFFFFFFF0 + 32 wraps past 2^32 to 16, which lies inside the
    // 600-byte buffer.
    add("SenseOutside", direct, [](auto& r) { r.SenseInfoOffset = 0xFFFFFFF0, r.InputLength = 600, r.OutputLength = 600; });
    add("SenseJustOutside", direct, [](auto& r) { r.SenseInfoOffset = 601, r.InputLength = 600, r.OutputLength = 600; });
    add("SenseOneBytePast", direct, [direct](auto& r) {
      // The sense area is 32 bytes. Buffered: 588 - 31 = 557, and 557 + 32 = 589, one byte past
      // 588. Direct: the buffer carries no data, so 76 - 31 = 45 and 45 + 32 = 77, one past 76.
      const ULONG size = direct ? 76 : 588;
      r.SenseInfoOffset = size - 31;
      r.InputLength = size, r.OutputLength = size;
    });
    // Sense placed over header bytes 8 to 39.
    add("SenseInsideHeader", direct, [](auto& r) { r.SenseInfoOffset = 8; });
    // 17 is one more than the 16-byte CDB field holds.
    add("CdbLength17", direct, [](auto& r) { r.Command.Length = 17; });
    add("CdbLength0", direct, [](auto& r) { r.Command.Length = 0; });
  }
  add("DataOutside", false, [](auto& r) { r.DataBufferOffset = 0x1000, r.InputLength = 600, r.OutputLength = 600; });
  // Data at 76 plus 512 bytes needs 588.
  add("DataOneBytePast", false, [](auto& r) { r.InputLength = 587, r.OutputLength = 587; });
  // 0xFFFFFF00 + 512 wraps to 0x100.
  add("DataOffsetWraps", false, [](auto& r) { r.DataBufferOffset = 0xFFFFFF00, r.InputLength = 600, r.OutputLength = 600; });
  add("DataInsideHeader", false, [](auto& r) { r.DataBufferOffset = 4; });
  add("DirectDataWithoutBuffer", true, [](auto& r) { r.UserAddress = 0; });
  return cases;
}

class HostileInputTest : public ControlTest {
 protected:
  // A removable medium created by the tool, with a note, open or locked.
  void BuildMedium(bool locked) {
    Build({Personality::RemovableDisk, 1024, 0});
    HostMeetsMedium();
    ASSERT_EQ(Management().Create(Key128(KEY_A), 128), STATUS_SUCCESS);
    Bytes data;
    // Host reads of block 0 take up the attention the create raises, so none is pending when a
    // hostile request arrives.
    HostRead(0, 1, data);
    HostRead(0, 1, data);
    ASSERT_EQ(Management().WriteNote("note"), STATUS_SUCCESS);
    if (locked) {
      ASSERT_EQ(Management().Lock(), STATUS_SUCCESS);
    }
    // Clearing the log makes Irps() show only what the hostile request sends. before_ is the
    // snapshot that ExpectNothingChanged compares against.
    Device().ClearLog();
    before_ = Ext();
  }

  void ExpectNothingChanged() {
    EXPECT_TRUE(Device().Irps().empty()) << "nothing reached the device";
    EXPECT_EQ(Ext().State, before_.State);
    EXPECT_EQ(Ext().Flags, before_.Flags);
    EXPECT_EQ(Ext().Flags2, before_.Flags2);
    EXPECT_EQ(Ext().MediaAbsentCountdown, before_.MediaAbsentCountdown);
    EXPECT_EQ(Ext().SectorCipher.KeySize, before_.SectorCipher.KeySize);
    EXPECT_TRUE(std::equal(std::begin(Ext().KeyMask), std::end(Ext().KeyMask), std::begin(before_.KeyMask)));
    EXPECT_TRUE(std::equal(std::begin(Ext().HeaderSector), std::end(Ext().HeaderSector),
                           std::begin(before_.HeaderSector)));
  }

  FilterExtension before_{};
};

TEST_F(HostileInputTest, PrivateCodesRefuseBuffersTooShortForTheirRecords) {
  for (const PrivateCase& hostile : PrivateCases()) {
    SCOPED_TRACE(hostile.Name);
    // Each case rebuilds the medium so that no earlier case's effect reaches the next.
    BuildMedium(hostile.Locked);
    const sim::ControlResult result = Management().Call(hostile.Code, hostile.Input, hostile.OutputLength);
    EXPECT_EQ(result.Status, STATUS_INVALID_PARAMETER);
    EXPECT_EQ(result.Information, 0u);
    ExpectNothingChanged();
  }
}

TEST_F(HostileInputTest, PassThroughRefusesHeadersThatDoNotFitTheBuffer) {
  // Built once. Since every case is compared against the same snapshot, a change made by any case
  // shows up in that case and in all later ones.
  BuildMedium(false);
  for (const PassThroughCase& hostile : PassThroughCases()) {
    SCOPED_TRACE(std::string(hostile.Name) + (hostile.Direct ? " direct" : " buffered"));
    Device().ClearLog();
    const sim::PassThroughResult result = hostile.Direct ? Stack().Control().PassThroughDirect(hostile.Request)
                                                         : Stack().Control().PassThrough(hostile.Request);
    EXPECT_EQ(result.Status, STATUS_INVALID_PARAMETER);
    EXPECT_EQ(result.Information, 0u);
    ExpectNothingChanged();
  }
}

}  // namespace
}  // namespace controltest
