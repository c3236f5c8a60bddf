// The AES key expansions: the forward schedule word by word as the standard gives it, and the
// schedule of the equivalent inverse cipher derived from it. Both take constant time.
#include "crypto/aes.h"
#include "crypto/aes_rounds.h"

namespace {

// The expansion runs on secret key bytes, so it looks nothing up by them: the S-box is computed
// (the inverse as x^254, then the affine map) with masks instead of branches or tables.

// Product in GF(2^8) of a and b, without a branch or an index that depends on either.
uint32_t FieldMultiply(uint32_t a, uint32_t b) {
  uint32_t product = 0;
  for (uint32_t bit = 0; bit < 8; ++bit) {
    product ^= a & (0U - ((b >> bit) & 1U));
    a = (a << 1) ^ (0x11BU & (0U - ((a >> 7) & 1U)));
  }
  return product;
}

uint32_t RotateByteLeft(uint32_t value, uint32_t count) { return ((value << count) | (value >> (8 - count))) & 0xFFU; }

// S[x]: x^254 (the inverse, and 0 for 0) by the chain x^2, x^3, x^12, x^15, x^240, x^252, x^254.
uint32_t SubstituteByte(uint32_t x) {
  const uint32_t x2 = FieldMultiply(x, x);
  const uint32_t x3 = FieldMultiply(x2, x);
  const uint32_t x6 = FieldMultiply(x3, x3);
  const uint32_t x12 = FieldMultiply(x6, x6);
  const uint32_t x15 = FieldMultiply(x12, x3);
  uint32_t x240 = x15;
  for (int i = 0; i < 4; ++i) {
    x240 = FieldMultiply(x240, x240);
  }
  const uint32_t inverse = FieldMultiply(FieldMultiply(x240, x12), x2);
  return inverse ^ RotateByteLeft(inverse, 1) ^ RotateByteLeft(inverse, 2) ^ RotateByteLeft(inverse, 3) ^
         RotateByteLeft(inverse, 4) ^ 0x63U;
}

// SubWord: the S-box applied to each byte of a word.
uint32_t SubstituteWord(uint32_t word) {
  return (SubstituteByte(Byte3(word)) << 24) | (SubstituteByte(Byte2(word)) << 16) |
         (SubstituteByte(Byte1(word)) << 8) | SubstituteByte(Byte0(word));
}

uint32_t RotateWordLeft8(uint32_t word) { return (word << 8) | (word >> 24); }

int32_t RoundsForKeyBits(uint32_t keyBits) {
  switch (keyBits) {
    case 128:
      return AES_ROUNDS_128;
    case 192:
      return AES_ROUNDS_192;
    case 256:
      return AES_ROUNDS_256;
    default:
      return 0;
  }
}

// Each byte of a word times x in GF(2^8).
uint32_t TimesTwoEachByte(uint32_t word) { return ((word & 0x7F7F7F7FU) << 1) ^ (((word >> 7) & 0x01010101U) * 0x1BU); }

// InvMixColumns of one column (row 0 in the most significant byte), as MixColumns after
// a_r += 4 (a_r + a_r+2), with rotations instead of the decryption tables.
uint32_t InvMixColumnWord(uint32_t word) {
  const uint32_t prepared = word ^ TimesTwoEachByte(TimesTwoEachByte(word ^ RotateWordLeft8(RotateWordLeft8(word))));
  const uint32_t next = RotateWordLeft8(prepared);
  const uint32_t pairs = prepared ^ next;
  return TimesTwoEachByte(pairs) ^ next ^ RotateWordLeft8(RotateWordLeft8(pairs));
}

}  // namespace

int32_t AesSetEncryptKey(uint32_t keyBits, uint32_t* schedule, const uint8_t* key) {
  const int32_t rounds = RoundsForKeyBits(keyBits);
  // An unsupported size still fills the eight words a 256-bit key would, so that the schedule
  // is at least defined; it is not an AES schedule.
  const uint32_t keyWords = (rounds == 0) ? 8U : keyBits / 32U;
  for (uint32_t i = 0; i < keyWords; ++i) {
    schedule[i] = LoadBigEndian32(key + 4 * i);
  }
  if (rounds == 0) {
    return 0;
  }
  const uint32_t totalWords = 4U * static_cast<uint32_t>(rounds + 1);
  for (uint32_t i = keyWords; i < totalWords; ++i) {
    uint32_t t = schedule[i - 1];
    if (i % keyWords == 0) {
      t = SubstituteWord(RotateWordLeft8(t)) ^ AES_RCON[i / keyWords - 1];
    } else if (keyWords == 8 && i % 8 == 4) {
      t = SubstituteWord(t);
    }
    schedule[i] = schedule[i - keyWords] ^ t;
  }
  return rounds;
}

void AesSetDecryptKey(uint32_t keyBits, uint32_t* schedule, const uint8_t* key) {
  const int32_t rounds = AesSetEncryptKey(keyBits, schedule, key);
  if (rounds == 0) {
    return;
  }
  const uint32_t lastKey = static_cast<uint32_t>(rounds);
  for (uint32_t low = 0, high = lastKey; low < high; ++low, --high) {
    for (uint32_t w = 0; w < 4; ++w) {
      const uint32_t saved = schedule[4 * low + w];
      schedule[4 * low + w] = schedule[4 * high + w];
      schedule[4 * high + w] = saved;
    }
  }
  for (uint32_t i = 4; i < 4 * lastKey; ++i) {
    schedule[i] = InvMixColumnWord(schedule[i]);
  }
}
