// The AES key expansions: the forward schedule word by word as the standard gives it, and the
// schedule of the equivalent inverse cipher derived from it.
#include "crypto/aes.h"
#include "crypto/aes_rounds.h"

namespace {

// SubWord: the S-box applied to each byte of a word.
uint32_t SubstituteWord(uint32_t word) {
  return (AES_TE4[Byte3(word)] & 0xFF000000U) ^ (AES_TE4[Byte2(word)] & 0x00FF0000U) ^
         (AES_TE4[Byte1(word)] & 0x0000FF00U) ^ (AES_TE4[Byte0(word)] & 0x000000FFU);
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

// InvMixColumn of one word: the decryption tables hold InvMixColumns of Si[x], so feeding them
// S[b] cancels the inverse S-box and leaves InvMixColumns of b.
uint32_t InvMixColumnWord(uint32_t word) {
  return AES_TD0[AES_SBOX[Byte3(word)]] ^ AES_TD1[AES_SBOX[Byte2(word)]] ^ AES_TD2[AES_SBOX[Byte1(word)]] ^
         AES_TD3[AES_SBOX[Byte0(word)]];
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
