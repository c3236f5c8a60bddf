/*
 * Implements the helpers behind the control-code records. It classifies the driver's medium
 * states, provides little-endian byte loads and stores, and builds each request as a zero-filled
 * vector with its fields written at fixed offsets. It also decodes the 64-byte info reply and
 * computes and applies the key-transfer mask. KeyMaskOf turns a 16-byte seed into a 16-byte MD5
 * mask, and ApplyKeyMask XORs that mask over the 32-byte key. The masked key then goes into
 * EncodeKeyRequest or EncodeCreateRequest, while the seed is sent with EncodeKeyMaskRequest.
 */
#include "tools/tarnwall/control_records.h"

#include <algorithm>

#include "crypto/md5.h"

namespace tarnwall {

bool IsLocked(MediumState state) {
  return state == MediumState::DiskLocked || state == MediumState::RemovableLocked ||
         state == MediumState::FloppyLocked;
}

bool IsOpen(MediumState state) {
  return state == MediumState::DiskOpen || state == MediumState::RemovableOpen || state == MediumState::FloppyOpen;
}

bool IsEncrypted(MediumState state) { return IsLocked(state) || IsOpen(state); }

std::string LayoutName(MediumState state) {
  switch (state) {
    case MediumState::DiskLocked:
    case MediumState::DiskOpen:
      return "disk";
    case MediumState::RemovableLocked:
    case MediumState::RemovableOpen:
      return "removable";
    case MediumState::FloppyLocked:
    case MediumState::FloppyOpen:
      return "floppy";
    // Undetermined and Plain land here, as does any byte outside the enum, because DecodeInfo
    // casts whatever value the driver sent.
    default:
      return "";
  }
}

// There is no bounds check, so offset + 1 must lie inside bytes.
void StoreLe16(std::span<std::uint8_t> bytes, std::size_t offset, std::uint16_t value) {
  bytes[offset] = static_cast<std::uint8_t>(value);
  bytes[offset + 1] = static_cast<std::uint8_t>(value >> 8);
}

void StoreLe32(std::span<std::uint8_t> bytes, std::size_t offset, std::uint32_t value) {
  for (std::size_t i = 0; i < 4; ++i) bytes[offset + i] = static_cast<std::uint8_t>(value >> (8 * i));
}

std::uint16_t LoadLe16(std::span<const std::uint8_t> bytes, std::size_t offset) {
  // Integral promotion makes the shift happen in int, so the bytes {0x34, 0x12} give 0x1234.
  return static_cast<std::uint16_t>(bytes[offset] | bytes[offset + 1] << 8);
}

std::uint32_t LoadLe32(std::span<const std::uint8_t> bytes, std::size_t offset) {
  std::uint32_t value = 0;
  // Each byte is widened to 32 bits before the shift, so byte 3 at 0xFF becomes 0xFF000000 without
  // passing through a signed int.
  for (std::size_t i = 0; i < 4; ++i) value |= std::uint32_t{bytes[offset + i]} << (8 * i);
  return value;
}

std::vector<std::uint8_t> EncodeInfoRequest(std::uint32_t bytesWanted) {
  // The record has the full info size of 64 bytes, but only its first four bytes (the wanted reply
  // length) are set.
  std::vector<std::uint8_t> record(INFO_BYTES, 0);
  StoreLe32(record, 0, bytesWanted);
  return record;
}

std::vector<std::uint8_t> EncodeKeyMaskRequest(std::span<const std::uint8_t, MASK_SEED_BYTES> seed) {
  std::vector<std::uint8_t> record(8 + MASK_SEED_BYTES, 0);
  // The layout is the total record length, then the payload length, then the payload. For the seed
  // that gives 24, then 16, then the 16 seed bytes.
  StoreLe32(record, 0, static_cast<std::uint32_t>(record.size()));
  StoreLe32(record, 4, MASK_SEED_BYTES);
  std::copy(seed.begin(), seed.end(), record.begin() + 8);
  return record;
}

std::vector<std::uint8_t> EncodeKeyRequest(std::span<const std::uint8_t, KEY_BYTES> maskedKey) {
  std::vector<std::uint8_t> record(8 + KEY_BYTES, 0);
  StoreLe32(record, 0, static_cast<std::uint32_t>(record.size()));
  StoreLe32(record, 4, KEY_BYTES);
  std::copy(maskedKey.begin(), maskedKey.end(), record.begin() + 8);
  return record;
}

std::vector<std::uint8_t> EncodeCreateRequest(unsigned keyBits, std::span<const std::uint8_t, KEY_BYTES> maskedKey) {
  std::vector<std::uint8_t> record(12 + KEY_BYTES, 0);
  StoreLe32(record, 0, static_cast<std::uint32_t>(record.size()));
  StoreLe32(record, 4, KEY_BYTES);
  // Any keyBits other than 256 is encoded with the 128-bit code. The key field is 32 bytes either
  // way.
  StoreLe16(record, 8, keyBits == 256 ? KEY_SIZE_CODE_256 : KEY_SIZE_CODE_128);
  std::copy(maskedKey.begin(), maskedKey.end(), record.begin() + 12);
  return record;
}

std::vector<std::uint8_t> EncodeNoteBuffer(std::uint32_t length, std::span<const std::uint8_t> data) {
  std::vector<std::uint8_t> record(NOTE_BUFFER_BYTES, 0);
  StoreLe32(record, 0, static_cast<std::uint32_t>(record.size()));
  StoreLe32(record, 4, length);
  // length is written as given, independent of data. A read request passes the wanted size with no
  // data, and data beyond 256 bytes is cut off without an error.
  std::copy_n(data.begin(), std::min(data.size(), NOTE_BYTES), record.begin() + 8);
  return record;
}

bool DecodeInfo(std::span<const std::uint8_t> reply, DriverInfo& info) {
  // Only the length is checked, because every offset read below lies under 64: the last field
  // spans bytes 28 to 63.
  if (reply.size() < INFO_BYTES) return false;
  info.Size = LoadLe32(reply, 0);
  info.DriverVersion = LoadLe32(reply, 4);
  info.Signature.assign(reply.begin() + 8, reply.begin() + 16);
  info.Revision = reply[16];
  // Byte 17 is not read. Byte 18 is cast to the enum unchecked, so an unknown state reaches
  // callers as an out-of-range value.
  info.State = static_cast<MediumState>(reply[18]);
  info.KeySize = reply[19];
  info.MaxKeyBits = LoadLe32(reply, 20);
  info.DataStartSector = LoadLe32(reply, 24);
  std::copy_n(reply.begin() + 28, info.InquiryData.size(), info.InquiryData.begin());
  return true;
}

std::array<std::uint8_t, 16> KeyMaskOf(std::span<const std::uint8_t, MASK_SEED_BYTES> seed) {
  Md5Context context;
  Md5Init(&context);
  // The seed is always 16 bytes, so narrowing its size to uint16_t loses nothing.
  Md5Update(&context, seed.data(), static_cast<std::uint16_t>(seed.size()));
  std::array<std::uint8_t, 16> mask{};
  Md5Final(mask.data(), &context);
  return mask;
}

void ApplyKeyMask(std::span<std::uint8_t, KEY_BYTES> key, const std::array<std::uint8_t, 16>& mask) {
  // Key bytes i and i + 16 share mask byte i mod 16. XOR is its own inverse, so the same operation
  // masks the key here and removes the mask in the driver.
  for (std::size_t i = 0; i < KEY_BYTES; ++i) key[i] ^= mask[i % mask.size()];
}

}  // namespace tarnwall
