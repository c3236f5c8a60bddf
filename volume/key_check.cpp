// BuildKeyCheckBlock and TestKey.
#include "volume/key_check.h"

#include "crypto/buffer_cipher.h"
#include "crypto/cipher_context.h"
#include "crypto/secure_wipe.h"
#include "scsi/byte_order.h"
#include "volume/device_state.h"
#include "volume/header_sector.h"

namespace {

constexpr ULONG KEYCHECK_WORDS = KEY_CHECK_BLOCK_BYTES / 2;

// The 16-bit sum of the block's 32 little-endian words.
USHORT WordSum(const UCHAR* block) {
  // The sum is kept in 32 bits and cut to 16 on return, which gives the modulo-65536 sum the
  // checksum rule uses.
  ULONG sum = 0;
  for (ULONG word = 0; word < KEYCHECK_WORDS; ++word) sum += LoadLe16(block + 2 * word);
  return static_cast<USHORT>(sum);
}

void StoreLe32(UCHAR* bytes, ULONG value) {
  StoreLe16(bytes, value);
  StoreLe16(bytes + 2, value >> 16);
}

ULONG LoadLe32(const UCHAR* bytes) { return LoadLe16(bytes) | static_cast<ULONG>(LoadLe16(bytes + 2)) << 16; }

// The eight bytes of StampTime as they stand in the block.
void StoreStampTime(UCHAR* bytes, const KeyStampTime& stamp) {
  StoreLe16(bytes, stamp.Year);
  bytes[2] = stamp.Month;
  bytes[3] = stamp.Day;
  bytes[4] = stamp.Hour;
  bytes[5] = stamp.Minute;
  bytes[6] = stamp.Second;
  bytes[7] = stamp.Weekday;
}

// The floppy layout keeps no data start in the block: there the field would overlay the floppy
// boot-sector data of the layout record.
bool IsFloppyLayout(const FilterExtension* extension) {
  return !UsesDiskLayout(extension) && (extension->Flags & FLAG_FLOPPY) != 0;
}

ULONG KeyCheckOffset(const FilterExtension* extension) {
  return UsesDiskLayout(extension) ? DISK_HEADER_KEY_CHECK : BOOT_HEADER_KEY_CHECK;
}

// Fills StampTime with the current local time.
void TakeStampTime(FilterExtension* extension) {
  LARGE_INTEGER systemTime;
  LARGE_INTEGER localTime;
  TIME_FIELDS fields;
  KeQuerySystemTime(&systemTime);
  ExSystemTimeToLocalTime(&systemTime, &localTime);
  RtlTimeToTimeFields(&localTime, &fields);
  KeyStampTime& stamp = extension->StampTime;
  stamp.Year = static_cast<USHORT>(fields.Year);
  stamp.Month = static_cast<UCHAR>(fields.Month);
  stamp.Day = static_cast<UCHAR>(fields.Day);
  stamp.Hour = static_cast<UCHAR>(fields.Hour);
  stamp.Minute = static_cast<UCHAR>(fields.Minute);
  stamp.Second = static_cast<UCHAR>(fields.Second);
  stamp.Weekday = static_cast<UCHAR>(fields.Weekday);
}

}  // namespace

void BuildKeyCheckBlock(FilterExtension* extension, UCHAR* block) {
  // Zeroing first keeps the reserved bytes zero, and it keeps the checksum field zero while the
  // sum is taken below.
  RtlZeroMemory(block, KEY_CHECK_BLOCK_BYTES);
  RtlCopyMemory(block, KEYCHECK_MARKER, KEYCHECK_MARKER_BYTES);
  // In the floppy layout, bytes 44..47 stay zero.
  if (!IsFloppyLayout(extension)) {
    StoreLe32(block + KEYCHECK_DATA_START, extension->Layout.Disk.DataStartSector);
  }
  TakeStampTime(extension);
  StoreStampTime(block + KEYCHECK_TIME, extension->StampTime);
  // The checksum field is still zero when WordSum runs, so storing the two's-complement negation
  // makes all 32 words sum to zero modulo 65536; for example, if the other words sum to 0x1234,
  // the field gets 0xEDCC and the total wraps to 0x10000.
  StoreLe16(block + KEYCHECK_CHECKSUM, static_cast<USHORT>(0U - WordSum(block)));
  // Enciphered in place, and only after the checksum, so the checksum covers the plain bytes that
  // TestKey recovers.
  BufferEncrypt(&extension->SectorCipher, block, block, KEY_CHECK_BLOCK_BYTES);
}

bool TestKey(FilterExtension* extension, ULONG keyBits, const UCHAR* key) {
  CipherContext candidate;
  RtlZeroMemory(&candidate, sizeof candidate);
  // keyBits / 8 gives the key length in bytes: 16 for 128 bits, 32 for 256.
  CipherInit(&candidate, keyBits, key, static_cast<int32_t>(keyBits / 8));
  UCHAR block[KEY_CHECK_BLOCK_BYTES];
  BufferDecrypt(&candidate, block, extension->HeaderSector + KeyCheckOffset(extension), KEY_CHECK_BLOCK_BYTES);
  // The candidate key is wiped as soon as the block is deciphered, whether or not it is accepted.
  CipherClear(&candidate);
  const bool accepted =
      RtlEqualMemory(block, KEYCHECK_MARKER, KEYCHECK_MARKER_BYTES) && WordSum(block) == 0;
  if (accepted && !IsFloppyLayout(extension)) {
    extension->Layout.Disk.DataStartSector = LoadLe32(block + KEYCHECK_DATA_START);
    // The cached first data sector may belong to the old data start, so it is marked invalid.
    if (UsesDiskLayout(extension)) extension->FirstDataSectorValid = 0;
  }
  // The deciphered block holds plain key-check content, so it is wiped before returning on both
  // outcomes.
  SecureWipe(block, sizeof block);
  return accepted;
}
