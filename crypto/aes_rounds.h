// The AES round function, written out inline for the bulk ciphers. State words live in locals;
// each full round is four table lookups and XORs per word. The callers fold their own whitening
// into the first key addition (encryption) or the last one (decryption) by passing it in, so that
// no separate pass over the block is needed.
//
// Round structure: rounds 1 to 9 always run, rounds 10 and 11 when the count is above 10, rounds
// 12 and 13 when it is above 12; the last round uses round key number "count". The count must be
// 10, 12 or 14 (the callers check it once per call).
#pragma once

#include <cstdint>

#include "crypto/aes_tables.h"

#define AES_INLINE [[gnu::always_inline]] inline

struct AesWords {
  uint32_t W0;
  uint32_t W1;
  uint32_t W2;
  uint32_t W3;
};

AES_INLINE uint32_t LoadBigEndian32(const uint8_t* bytes) {
  return (uint32_t{bytes[0]} << 24) | (uint32_t{bytes[1]} << 16) | (uint32_t{bytes[2]} << 8) | uint32_t{bytes[3]};
}

AES_INLINE void StoreBigEndian32(uint8_t* bytes, uint32_t value) {
  bytes[0] = static_cast<uint8_t>(value >> 24);
  bytes[1] = static_cast<uint8_t>(value >> 16);
  bytes[2] = static_cast<uint8_t>(value >> 8);
  bytes[3] = static_cast<uint8_t>(value);
}

AES_INLINE AesWords LoadBlock(const uint8_t* block) {
  return {LoadBigEndian32(block), LoadBigEndian32(block + 4), LoadBigEndian32(block + 8),
          LoadBigEndian32(block + 12)};
}

AES_INLINE void StoreBlock(uint8_t* block, AesWords words) {
  StoreBigEndian32(block, words.W0);
  StoreBigEndian32(block + 4, words.W1);
  StoreBigEndian32(block + 8, words.W2);
  StoreBigEndian32(block + 12, words.W3);
}

AES_INLINE uint32_t Byte3(uint32_t word) { return word >> 24; }
AES_INLINE uint32_t Byte2(uint32_t word) { return (word >> 16) & 0xFFU; }
AES_INLINE uint32_t Byte1(uint32_t word) { return (word >> 8) & 0xFFU; }
AES_INLINE uint32_t Byte0(uint32_t word) { return word & 0xFFU; }

// One full encryption round: output word j from s_j, s_j+1, s_j+2, s_j+3.
AES_INLINE AesWords EncryptRound(AesWords s, const uint32_t* roundKey) {
  return {AES_TE0[Byte3(s.W0)] ^ AES_TE1[Byte2(s.W1)] ^ AES_TE2[Byte1(s.W2)] ^ AES_TE3[Byte0(s.W3)] ^ roundKey[0],
          AES_TE0[Byte3(s.W1)] ^ AES_TE1[Byte2(s.W2)] ^ AES_TE2[Byte1(s.W3)] ^ AES_TE3[Byte0(s.W0)] ^ roundKey[1],
          AES_TE0[Byte3(s.W2)] ^ AES_TE1[Byte2(s.W3)] ^ AES_TE2[Byte1(s.W0)] ^ AES_TE3[Byte0(s.W1)] ^ roundKey[2],
          AES_TE0[Byte3(s.W3)] ^ AES_TE1[Byte2(s.W0)] ^ AES_TE2[Byte1(s.W1)] ^ AES_TE3[Byte0(s.W2)] ^ roundKey[3]};
}

AES_INLINE uint32_t EncryptLastWord(uint32_t a, uint32_t b, uint32_t c, uint32_t d, uint32_t roundKey) {
  return (AES_TE4[Byte3(a)] & 0xFF000000U) ^ (AES_TE4[Byte2(b)] & 0x00FF0000U) ^
         (AES_TE4[Byte1(c)] & 0x0000FF00U) ^ (AES_TE4[Byte0(d)] & 0x000000FFU) ^ roundKey;
}

// One full decryption round: output word j from s_j, s_j-1, s_j-2, s_j-3.
AES_INLINE AesWords DecryptRound(AesWords s, const uint32_t* roundKey) {
  return {AES_TD0[Byte3(s.W0)] ^ AES_TD1[Byte2(s.W3)] ^ AES_TD2[Byte1(s.W2)] ^ AES_TD3[Byte0(s.W1)] ^ roundKey[0],
          AES_TD0[Byte3(s.W1)] ^ AES_TD1[Byte2(s.W0)] ^ AES_TD2[Byte1(s.W3)] ^ AES_TD3[Byte0(s.W2)] ^ roundKey[1],
          AES_TD0[Byte3(s.W2)] ^ AES_TD1[Byte2(s.W1)] ^ AES_TD2[Byte1(s.W0)] ^ AES_TD3[Byte0(s.W3)] ^ roundKey[2],
          AES_TD0[Byte3(s.W3)] ^ AES_TD1[Byte2(s.W2)] ^ AES_TD2[Byte1(s.W1)] ^ AES_TD3[Byte0(s.W0)] ^ roundKey[3]};
}

AES_INLINE uint32_t DecryptLastWord(uint32_t a, uint32_t b, uint32_t c, uint32_t d, uint32_t roundKey) {
  return (AES_TD4[Byte3(a)] & 0xFF000000U) ^ (AES_TD4[Byte2(b)] & 0x00FF0000U) ^
         (AES_TD4[Byte1(c)] & 0x0000FF00U) ^ (AES_TD4[Byte0(d)] & 0x000000FFU) ^ roundKey;
}

// Enciphers state words to which round key 0 (and any whitening) has already been added.
// lastKey is round key "rounds" of the schedule.
AES_INLINE AesWords EncryptRounds(AesWords s, const uint32_t* schedule, int32_t rounds, AesWords lastKey) {
  s = EncryptRound(s, schedule + 4);
  s = EncryptRound(s, schedule + 8);
  s = EncryptRound(s, schedule + 12);
  s = EncryptRound(s, schedule + 16);
  s = EncryptRound(s, schedule + 20);
  s = EncryptRound(s, schedule + 24);
  s = EncryptRound(s, schedule + 28);
  s = EncryptRound(s, schedule + 32);
  s = EncryptRound(s, schedule + 36);
  if (rounds > 10) {
    s = EncryptRound(s, schedule + 40);
    s = EncryptRound(s, schedule + 44);
    if (rounds > 12) {
      s = EncryptRound(s, schedule + 48);
      s = EncryptRound(s, schedule + 52);
    }
  }
  return {EncryptLastWord(s.W0, s.W1, s.W2, s.W3, lastKey.W0), EncryptLastWord(s.W1, s.W2, s.W3, s.W0, lastKey.W1),
          EncryptLastWord(s.W2, s.W3, s.W0, s.W1, lastKey.W2), EncryptLastWord(s.W3, s.W0, s.W1, s.W2, lastKey.W3)};
}

// Deciphers state words to which round key 0 of the decryption schedule has been added.
// lastKey is the last round key of the decryption schedule with any whitening already XORed in,
// so that removing the whitening costs nothing extra per block.
AES_INLINE AesWords DecryptRounds(AesWords s, const uint32_t* schedule, int32_t rounds, AesWords lastKey) {
  s = DecryptRound(s, schedule + 4);
  s = DecryptRound(s, schedule + 8);
  s = DecryptRound(s, schedule + 12);
  s = DecryptRound(s, schedule + 16);
  s = DecryptRound(s, schedule + 20);
  s = DecryptRound(s, schedule + 24);
  s = DecryptRound(s, schedule + 28);
  s = DecryptRound(s, schedule + 32);
  s = DecryptRound(s, schedule + 36);
  if (rounds > 10) {
    s = DecryptRound(s, schedule + 40);
    s = DecryptRound(s, schedule + 44);
    if (rounds > 12) {
      s = DecryptRound(s, schedule + 48);
      s = DecryptRound(s, schedule + 52);
    }
  }
  return {DecryptLastWord(s.W0, s.W3, s.W2, s.W1, lastKey.W0), DecryptLastWord(s.W1, s.W0, s.W3, s.W2, lastKey.W1),
          DecryptLastWord(s.W2, s.W1, s.W0, s.W3, lastKey.W2), DecryptLastWord(s.W3, s.W2, s.W1, s.W0, lastKey.W3)};
}

AES_INLINE AesWords XorWords(AesWords a, AesWords b) {
  return {a.W0 ^ b.W0, a.W1 ^ b.W1, a.W2 ^ b.W2, a.W3 ^ b.W3};
}

AES_INLINE AesWords RoundKeyWords(const uint32_t* roundKey) {
  return {roundKey[0], roundKey[1], roundKey[2], roundKey[3]};
}

AES_INLINE bool IsAesRoundCount(int32_t rounds) {
  return rounds == 10 || rounds == 12 || rounds == 14;
}
