// The management tool's view of the filter's private control codes and of the little-endian
// records they carry. The tool is a separate program from the driver, so it keeps its own copy of
// the binary interface and encodes every record with explicit byte stores.
#pragma once

#include <array>
#include <cstdint>
#include <span>
#include <string>
#include <vector>

namespace tarnwall {

// CTL_CODE(FILE_DEVICE_UNKNOWN, function, METHOD_BUFFERED, FILE_ANY_ACCESS).
constexpr std::uint32_t ControlCode(std::uint32_t function) { return 0x22u << 16 | function << 2; }

constexpr std::uint32_t IOCTL_CRYPTVOL_GET_INFO = ControlCode(0x901);
constexpr std::uint32_t IOCTL_CRYPTVOL_GET_DEVICE_NAME = ControlCode(0x902);
constexpr std::uint32_t IOCTL_CRYPTVOL_SET_KEY_MASK = ControlCode(0x910);
constexpr std::uint32_t IOCTL_CRYPTVOL_CREATE_VOLUME = ControlCode(0x911);
constexpr std::uint32_t IOCTL_CRYPTVOL_ERASE_VOLUME = ControlCode(0x912);
constexpr std::uint32_t IOCTL_CRYPTVOL_UNLOCK = ControlCode(0x913);
constexpr std::uint32_t IOCTL_CRYPTVOL_LOCK = ControlCode(0x914);
constexpr std::uint32_t IOCTL_CRYPTVOL_READ_NOTE = ControlCode(0x91E);
constexpr std::uint32_t IOCTL_CRYPTVOL_WRITE_NOTE = ControlCode(0x91F);
static_assert(IOCTL_CRYPTVOL_GET_INFO == 0x00222404 && IOCTL_CRYPTVOL_UNLOCK == 0x0022244C &&
              IOCTL_CRYPTVOL_WRITE_NOTE == 0x0022247C);

constexpr std::size_t KEY_BYTES = 32;       // the key field of the key records
constexpr std::size_t MASK_SEED_BYTES = 16; // the seed of the key-transfer mask
constexpr std::size_t NOTE_BYTES = 256;     // the largest note
constexpr std::size_t INFO_BYTES = 64;      // CRYPTVOL_INFO
constexpr std::size_t NOTE_BUFFER_BYTES = 8 + NOTE_BYTES;

// Key-size codes of the create record.
constexpr std::uint16_t KEY_SIZE_CODE_128 = 2;
constexpr std::uint16_t KEY_SIZE_CODE_256 = 4;

// Device states the driver reports.
enum class MediumState : std::uint8_t {
  Undetermined = 0,
  Plain = 1,
  DiskLocked = 2,
  DiskOpen = 3,
  RemovableLocked = 4,
  RemovableOpen = 5,
  FloppyLocked = 6,
  FloppyOpen = 7,
};
bool IsLocked(MediumState state);
bool IsOpen(MediumState state);
bool IsEncrypted(MediumState state);  // locked or open
// "disk", "removable", "floppy" or "" for the states without a layout.
std::string LayoutName(MediumState state);

// Little-endian loads and stores over byte buffers.
void StoreLe16(std::span<std::uint8_t> bytes, std::size_t offset, std::uint16_t value);
void StoreLe32(std::span<std::uint8_t> bytes, std::size_t offset, std::uint32_t value);
std::uint16_t LoadLe16(std::span<const std::uint8_t> bytes, std::size_t offset);
std::uint32_t LoadLe32(std::span<const std::uint8_t> bytes, std::size_t offset);

// The request of IOCTL_CRYPTVOL_GET_INFO: the number of reply bytes wanted.
std::vector<std::uint8_t> EncodeInfoRequest(std::uint32_t bytesWanted);

// CRYPTVOL_KEY_MASK_REQUEST carrying `seed`.
std::vector<std::uint8_t> EncodeKeyMaskRequest(std::span<const std::uint8_t, MASK_SEED_BYTES> seed);
// CRYPTVOL_KEY_REQUEST (unlock, erase) carrying the already masked 32-byte key.
std::vector<std::uint8_t> EncodeKeyRequest(std::span<const std::uint8_t, KEY_BYTES> maskedKey);
// CRYPTVOL_CREATE_REQUEST for a key of keyBits (128 or 256) and the already masked key.
std::vector<std::uint8_t> EncodeCreateRequest(unsigned keyBits, std::span<const std::uint8_t, KEY_BYTES> maskedKey);
// CRYPTVOL_NOTE_BUFFER: `length` is the number of bytes wanted (read) or given (write); `data`
// (at most NOTE_BYTES) fills the data field.
std::vector<std::uint8_t> EncodeNoteBuffer(std::uint32_t length, std::span<const std::uint8_t> data = {});

// CRYPTVOL_INFO as the driver replies it.
struct DriverInfo {
  std::uint32_t Size = 0;
  std::uint32_t DriverVersion = 0;
  std::string Signature;
  std::uint8_t Revision = 0;
  MediumState State = MediumState::Undetermined;
  std::uint8_t KeySize = 0;  // 0 none, 1 128-bit, 2 256-bit
  std::uint32_t MaxKeyBits = 0;
  std::uint32_t DataStartSector = 0;
  std::array<std::uint8_t, 36> InquiryData{};
};
// Decodes a reply of INFO_BYTES bytes; false when it is shorter.
bool DecodeInfo(std::span<const std::uint8_t> reply, DriverInfo& info);

// The mask the driver derives from a seed: the MD5 digest of the 16 seed bytes.
std::array<std::uint8_t, 16> KeyMaskOf(std::span<const std::uint8_t, MASK_SEED_BYTES> seed);
// XORs byte i of the 32-byte key with mask[i mod 16], as the driver does to remove it.
void ApplyKeyMask(std::span<std::uint8_t, KEY_BYTES> key, const std::array<std::uint8_t, 16>& mask);

}  // namespace tarnwall
