// SealKeyCheckBlock and OpenKeyCheckBlock.
#include "format/key_check_block.h"

#include "crypto/buffer_cipher.h"
#include "crypto/secure_wipe.h"
#include "format/byte_order.h"

namespace {

constexpr ULONG KEYCHECK_WORDS = KEY_CHECK_BLOCK_BYTES / 2;

// The 16-bit sum of the block's 32 little-endian words.
USHORT WordSum(const UCHAR* block) {
  ULONG sum = 0;
  // The ULONG cannot overflow (32 words of at most FFFFh); the cast keeps the sum modulo 65536.
  for (ULONG word = 0; word < KEYCHECK_WORDS; ++word) sum += LoadLe16(block + 2 * word);
  return static_cast<USHORT>(sum);
}

void StoreLe32(UCHAR* bytes, ULONG value) {
  StoreLe16(bytes, value);
  StoreLe16(bytes + 2, value >> 16);
}

ULONG LoadLe32(const UCHAR* bytes) { return LoadLe16(bytes) | static_cast<ULONG>(LoadLe16(bytes + 2)) << 16; }

// The eight bytes of a time stamp as they stand in the block.
void StoreStampTime(UCHAR* bytes, const KeyStampTime& stamp) {
  StoreLe16(bytes, stamp.Year);
  bytes[2] = stamp.Month;
  bytes[3] = stamp.Day;
  bytes[4] = stamp.Hour;
  bytes[5] = stamp.Minute;
  bytes[6] = stamp.Second;
  bytes[7] = stamp.Weekday;
}

}  // namespace

void SealKeyCheckBlock(const CipherContext* cipher, const KeyStampTime& stamp, bool keepsDataStart, ULONG dataStart,
                       UCHAR* block) {
  // Zeroing first leaves the reserved bytes and the checksum field zero while the sum is taken.
  RtlZeroMemory(block, KEY_CHECK_BLOCK_BYTES);
  RtlCopyMemory(block, KEYCHECK_MARKER, KEYCHECK_MARKER_BYTES);
  if (keepsDataStart) {
    StoreLe32(block + KEYCHECK_DATA_START, dataStart);
  }
  StoreStampTime(block + KEYCHECK_TIME, stamp);
  // Negating the sum makes the whole block sum to zero. If the other words sum to 1234h, the
  // checksum is EDCCh, and 1234h + EDCCh = 10000h.
  StoreLe16(block + KEYCHECK_CHECKSUM, static_cast<USHORT>(0U - WordSum(block)));
  BufferEncrypt(cipher, block, block, KEY_CHECK_BLOCK_BYTES);
}

bool OpenKeyCheckBlock(ULONG keyBits, const UCHAR* key, const UCHAR* block, ULONG* dataStart) {
  CipherContext candidate;
  RtlZeroMemory(&candidate, sizeof candidate);
  // A keyBits of 128 gives a 16-byte key; 256 gives a 32-byte key.
  CipherInit(&candidate, keyBits, key, static_cast<int32_t>(keyBits / 8));
  UCHAR plain[KEY_CHECK_BLOCK_BYTES];
  BufferDecrypt(&candidate, plain, block, KEY_CHECK_BLOCK_BYTES);
  // Cleared right after deciphering, before the test, so the key schedule is gone on either
  // outcome.
  CipherClear(&candidate);
  // Only the marker and the zero sum are tested; the time stamp and the zero fields are not. A
  // rejected key leaves *dataStart untouched.
  const bool accepted = RtlEqualMemory(plain, KEYCHECK_MARKER, KEYCHECK_MARKER_BYTES) && WordSum(plain) == 0;
  if (accepted) {
    *dataStart = LoadLe32(plain + KEYCHECK_DATA_START);
  }
  SecureWipe(plain, sizeof plain);
  return accepted;
}
