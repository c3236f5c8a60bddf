// The tool keeps its own copy of the driver's control interface, as a separate program must; both
// copies have to name the same codes, and the tool's records have the driver's layout.
#include <gtest/gtest.h>

#include <array>
#include <iterator>
#include <utility>
#include <vector>

#include "control/control_codes.h"
#include "tools/tarnwall/control_records.h"

namespace {

TEST(ToolControlInterfaceTest, CodesAgreeWithTheDriver) {
  // Each pair holds the tool's constant and the driver's constant. The size 9 must stay equal to
  // the number of rows: extra slots would be zero on both sides and pass unnoticed.
  const std::array<std::pair<std::uint32_t, ULONG>, 9> codes = {{
      {tarnwall::IOCTL_CRYPTVOL_GET_INFO, IOCTL_CRYPTVOL_GET_INFO},
      {tarnwall::IOCTL_CRYPTVOL_GET_DEVICE_NAME, IOCTL_CRYPTVOL_GET_DEVICE_NAME},
      {tarnwall::IOCTL_CRYPTVOL_SET_KEY_MASK, IOCTL_CRYPTVOL_SET_KEY_MASK},
      {tarnwall::IOCTL_CRYPTVOL_CREATE_VOLUME, IOCTL_CRYPTVOL_CREATE_VOLUME},
      {tarnwall::IOCTL_CRYPTVOL_ERASE_VOLUME, IOCTL_CRYPTVOL_ERASE_VOLUME},
      {tarnwall::IOCTL_CRYPTVOL_UNLOCK, IOCTL_CRYPTVOL_UNLOCK},
      {tarnwall::IOCTL_CRYPTVOL_LOCK, IOCTL_CRYPTVOL_LOCK},
      {tarnwall::IOCTL_CRYPTVOL_READ_NOTE, IOCTL_CRYPTVOL_READ_NOTE},
      {tarnwall::IOCTL_CRYPTVOL_WRITE_NOTE, IOCTL_CRYPTVOL_WRITE_NOTE},
  }};
  for (const auto& [tool, driver] : codes) EXPECT_EQ(tool, driver);
}

}  // namespace

namespace {

TEST(ToolControlInterfaceTest, RecordsHaveTheDriversLayout) {
  std::array<std::uint8_t, tarnwall::KEY_BYTES> key{};
  // Every key byte differs from the others, so a shifted or reversed copy shows up at a known
  // offset.
  for (std::size_t i = 0; i < key.size(); ++i) key[i] = static_cast<std::uint8_t>(0xA0 + i);
  std::array<std::uint8_t, tarnwall::MASK_SEED_BYTES> seed{};
  seed.fill(0x5C);

  const std::vector<std::uint8_t> mask = tarnwall::EncodeKeyMaskRequest(seed);
  ASSERT_EQ(mask.size(), KEY_MASK_REQUEST_BYTES);
  // The length field must equal the driver's seed size, although the seed was sized with the
  // tool's MASK_SEED_BYTES.
  EXPECT_EQ(tarnwall::LoadLe32(mask, KEY_MASK_REQUEST_LENGTH), KEY_SEED_BYTES);
  EXPECT_EQ(mask[KEY_MASK_REQUEST_SEED], 0x5C);

  const std::vector<std::uint8_t> unlock = tarnwall::EncodeKeyRequest(key);
  ASSERT_EQ(unlock.size(), KEY_REQUEST_BYTES);
  EXPECT_EQ(tarnwall::LoadLe32(unlock, KEY_REQUEST_SIZE), KEY_REQUEST_BYTES);
  // The record states the driver's key buffer size, not the tool's key size.
  EXPECT_EQ(tarnwall::LoadLe32(unlock, KEY_REQUEST_KEY_LENGTH), KEY_BUFFER_BYTES);
  // Byte 31 holds 0xA0 + 31 only if key byte 31 lands at offset 31 of the masked key field.
  EXPECT_EQ(unlock[KEY_REQUEST_MASKED_KEY + 31], 0xA0 + 31);

  // Each supported key length must map to the driver's size code. The first masked byte shows
  // where the key starts.
  for (const auto& [bits, code] : {std::pair{128u, KEY_SIZE_CODE_128}, std::pair{256u, KEY_SIZE_CODE_256}}) {
    const std::vector<std::uint8_t> create = tarnwall::EncodeCreateRequest(bits, key);
    ASSERT_EQ(create.size(), CREATE_REQUEST_BYTES);
    EXPECT_EQ(tarnwall::LoadLe32(create, CREATE_REQUEST_SIZE), CREATE_REQUEST_BYTES);
    EXPECT_EQ(tarnwall::LoadLe32(create, CREATE_REQUEST_KEY_LENGTH), KEY_BUFFER_BYTES);
    EXPECT_EQ(tarnwall::LoadLe16(create, CREATE_REQUEST_KEY_SIZE_CODE), code);
    EXPECT_EQ(create[CREATE_REQUEST_MASKED_KEY], 0xA0);
  }

  // Only 3 data bytes are given, yet the encoded buffer has the driver's full fixed size, with the
  // real length in its length field.
  const std::vector<std::uint8_t> note = tarnwall::EncodeNoteBuffer(3, std::vector<std::uint8_t>{'a', 'b', 'c'});
  ASSERT_EQ(note.size(), NOTE_BUFFER_BYTES);
  EXPECT_EQ(tarnwall::LoadLe32(note, NOTE_BUFFER_LENGTH), 3U);
  EXPECT_EQ(note[NOTE_BUFFER_DATA + 2], 'c');
}

TEST(ToolControlInterfaceTest, InfoReplyDecodesEveryField) {
  // The reply is built by hand at the driver's offsets, so DecodeInfo is checked against the
  // driver's layout and not against the tool's own encoder.
  std::vector<std::uint8_t> reply(INFO_BYTES, 0);
  tarnwall::StoreLe32(reply, INFO_SIZE, INFO_BYTES);
  tarnwall::StoreLe32(reply, INFO_DRIVER_VERSION, DRIVER_VERSION);
  std::copy(std::begin(INFO_SIGNATURE_TEXT), std::end(INFO_SIGNATURE_TEXT), reply.begin() + INFO_SIGNATURE);
  reply[INFO_REVISION] = INFO_REVISION_VALUE;
  // The test ties raw state value 5 to MediumState::RemovableOpen.
  reply[INFO_STATE] = 5;
  reply[INFO_KEY_SIZE] = 2;
  tarnwall::StoreLe32(reply, INFO_MAX_KEY_BITS, MAX_KEY_BITS);
  tarnwall::StoreLe32(reply, INFO_DATA_START_SECTOR, 8);
  // Sets the last byte checked in the inquiry data, so a short copy of that field would fail.
  reply[INFO_INQUIRY_DATA + 35] = 0x7E;

  tarnwall::DriverInfo info;
  ASSERT_TRUE(tarnwall::DecodeInfo(reply, info));
  EXPECT_EQ(info.DriverVersion, DRIVER_VERSION);
  EXPECT_EQ(info.Signature, "VX-GUARD");
  EXPECT_EQ(info.Revision, INFO_REVISION_VALUE);
  EXPECT_EQ(info.State, tarnwall::MediumState::RemovableOpen);
  EXPECT_EQ(info.KeySize, 2);
  EXPECT_EQ(info.MaxKeyBits, MAX_KEY_BITS);
  EXPECT_EQ(info.DataStartSector, 8U);
  EXPECT_EQ(info.InquiryData[35], 0x7E);
  // A reply one byte shorter than INFO_BYTES makes DecodeInfo return false.
  EXPECT_FALSE(tarnwall::DecodeInfo(std::span(reply).first(INFO_BYTES - 1), info));
}

}  // namespace
