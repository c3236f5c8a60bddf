// The AES block cipher and key schedules: the published vectors of the standard for each key
// size, the compile-time tables against the published S-box, and the schedules' bounds.
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cstdint>

#include "crypto/aes.h"
#include "crypto/aes_tables.h"
#include "tests/crypto/openssl_oracle.h"

namespace {

using oracle::Bytes;
using oracle::FromHex;

// One published vector: the key size, the round count AesSetEncryptKey must return for it, and the
// key and expected ciphertext as hex text for FromHex. The plaintext is the same for every entry.
struct KnownAnswer {
  uint32_t KeyBits;
  int32_t Rounds;
  const char* Key;
  const char* Ciphertext;
};

// FIPS-197 appendix C: plaintext 00112233445566778899aabbccddeeff, key 000102...
const KnownAnswer FIPS_VECTORS[] = {
    {128, 10, "000102030405060708090a0b0c0d0e0f", "69c4e0d86a7b0430d8cdb78070b4c55a"},
    {192, 12, "000102030405060708090a0b0c0d0e0f1011121314151617", "dda97ca4864cdfe06eaf70a0ec0d7191"},
    {256, 14, "000102030405060708090a0b0c0d0e0f101112131415161718191a1b1c1d1e1f", "8ea2b7ca516745bfeafc49904b496089"},
};

// Lets GoogleTest name a failing parameter by its key size instead of printing the struct's raw
// bytes.
void PrintTo(const KnownAnswer& vector, std::ostream* out) { *out << vector.KeyBits << "-bit key"; }

class AesKnownAnswer : public ::testing::TestWithParam<KnownAnswer> {};

TEST_P(AesKnownAnswer, EncryptsAndDecryptsThePublishedVector) {
  const KnownAnswer& vector = GetParam();
  const Bytes key = FromHex(vector.Key);
  const Bytes plaintext = FromHex("00112233445566778899aabbccddeeff");
  const Bytes expected = FromHex(vector.Ciphertext);
  uint32_t encryptKeys[AES_SCHEDULE_WORDS];
  uint32_t decryptKeys[AES_SCHEDULE_WORDS];
  // An ASSERT, not an EXPECT, so a wrong round count ends the test before that count is handed to
  // the block routines below.
  ASSERT_EQ(AesSetEncryptKey(vector.KeyBits, encryptKeys, key.data()), vector.Rounds);
  AesSetDecryptKey(vector.KeyBits, decryptKeys, key.data());

  Bytes ciphertext(16);
  AesEncryptBlock(encryptKeys, vector.Rounds, plaintext.data(), ciphertext.data());
  EXPECT_EQ(ciphertext, expected);
  Bytes recovered(16);
  AesDecryptBlock(decryptKeys, vector.Rounds, ciphertext.data(), recovered.data());
  EXPECT_EQ(recovered, plaintext);

  // In place: all input words are read before any output byte is written.
  Bytes block = plaintext;
  AesEncryptBlock(encryptKeys, vector.Rounds, block.data(), block.data());
  EXPECT_EQ(block, expected);
  AesDecryptBlock(decryptKeys, vector.Rounds, block.data(), block.data());
  EXPECT_EQ(block, plaintext);
}

// The name generator gives Key128, Key192 and Key256, so each size can be picked alone with a test
// filter.
INSTANTIATE_TEST_SUITE_P(Fips197, AesKnownAnswer, ::testing::ValuesIn(FIPS_VECTORS),
                         [](const auto& testInfo) { return "Key" + std::to_string(testInfo.param.KeyBits); });

TEST(AesKeySchedule, MatchesTheStandardsExpansionExample) {
  // FIPS-197 appendix A.1: key 2b7e1516 28aed2a6 abf71588 09cf4f3c.
  const Bytes key = FromHex("2b7e151628aed2a6abf7158809cf4f3c");
  uint32_t schedule[AES_SCHEDULE_WORDS];
  ASSERT_EQ(AesSetEncryptKey(128, schedule, key.data()), 10);
  // Word 0 is the first four key bytes read big-endian (2b 7e 15 16). Word 4 is the first derived
  // word. Word 43 is the last of the 44 words a 128-bit key needs, 4 * (10 + 1).
  EXPECT_EQ(schedule[0], 0x2b7e1516U);
  EXPECT_EQ(schedule[4], 0xa0fafe17U);
  EXPECT_EQ(schedule[43], 0xb6630ca6U);
}

TEST(AesKeySchedule, LeavesTheWordsItDoesNotNeedAsTheyWere) {
  const Bytes key(32, 0x5A);
  // Each size needs 4 * (rounds + 1) words: 44 for 10 rounds, 52 for 12, 60 for 14. Every word
  // from there up to AES_SCHEDULE_WORDS must keep the 0xDEADBEEF fill, which shows that neither
  // schedule writes past its own length.
  for (const auto& [keyBits, usedWords] : {std::pair{128U, 44U}, std::pair{192U, 52U}, std::pair{256U, 60U}}) {
    SCOPED_TRACE(keyBits);
    std::array<uint32_t, AES_SCHEDULE_WORDS> encrypt;
    std::array<uint32_t, AES_SCHEDULE_WORDS> decrypt;
    encrypt.fill(0xDEADBEEF);
    decrypt.fill(0xDEADBEEF);
    AesSetEncryptKey(keyBits, encrypt.data(), key.data());
    AesSetDecryptKey(keyBits, decrypt.data(), key.data());
    for (uint32_t i = usedWords; i < AES_SCHEDULE_WORDS; ++i) {
      EXPECT_EQ(encrypt[i], 0xDEADBEEFU) << "encrypt word " << i;
      EXPECT_EQ(decrypt[i], 0xDEADBEEFU) << "decrypt word " << i;
    }
  }
}

TEST(AesKeySchedule, AnUnsupportedSizeGivesNoRoundsAndAnUnusableSchedule) {
  Bytes key(32);
  for (size_t i = 0; i < key.size(); ++i) key[i] = static_cast<uint8_t>(i);
  std::array<uint32_t, AES_SCHEDULE_WORDS> schedule;
  schedule.fill(0xDEADBEEF);
  // 160 bits is not an AES size, so no rounds are reported. The first eight words still hold the
  // 32 key bytes read big-endian, 00010203 through 1c1d1e1f, and word 8 onward keeps its fill.
  EXPECT_EQ(AesSetEncryptKey(160, schedule.data(), key.data()), 0);
  EXPECT_EQ(schedule[0], 0x00010203U);
  EXPECT_EQ(schedule[7], 0x1c1d1e1fU);
  EXPECT_EQ(schedule[8], 0xDEADBEEFU);

  // The block routines refuse a round count they cannot run rather than read past the schedule.
  Bytes block(16, 0x11);
  // The counts are zero, negative, one between valid counts and one above the largest. The calls
  // work in place, so any write at all would change the 0x11 bytes compared after the loop.
  for (const int32_t rounds : {0, 11, 15, -1}) {
    AesEncryptBlock(schedule.data(), rounds, block.data(), block.data());
    AesDecryptBlock(schedule.data(), rounds, block.data(), block.data());
  }
  EXPECT_EQ(block, Bytes(16, 0x11));
}

TEST(AesTables, SboxMatchesThePublishedValues) {
  const std::pair<uint8_t, uint8_t> published[] = {{0x00, 0x63}, {0x01, 0x7c}, {0x10, 0xca}, {0x53, 0xed},
                                                   {0x7f, 0xd2}, {0x80, 0xcd}, {0xc3, 0x2e}, {0xff, 0x16}};
  for (const auto& [x, s] : published) {
    EXPECT_EQ(AES_SBOX[x], s) << "S[" << int{x} << "]";
  }
  for (uint32_t x = 0; x < 256; ++x) {
    // Every byte must come back through the inverse S-box. This also proves that the S-box maps
    // 0..255 onto itself without repeats.
    EXPECT_EQ(AES_INV_SBOX[AES_SBOX[x]], x);
  }
  EXPECT_EQ(AES_INV_SBOX[0x00], 0x52);
  EXPECT_EQ(AES_INV_SBOX[0xff], 0x7d);
}

TEST(AesTables, RoundTablesFollowFromTheSbox) {
  // Spot values of the usual table formulation, then the structure of every entry.
  EXPECT_EQ(AES_TE0[0x00], 0xc66363a5U);
  EXPECT_EQ(AES_TE0[0xff], 0x2c16163aU);
  EXPECT_EQ(AES_TD0[0x00], 0x51f4a750U);
  EXPECT_EQ(AES_TD0[0xff], 0xd0b85742U);
  const auto rotateRight = [](uint32_t w, int n) { return (w >> n) | (w << (32 - n)); };
  for (uint32_t x = 0; x < 256; ++x) {
    const uint32_t s = AES_SBOX[x];
    const uint32_t si = AES_INV_SBOX[x];
    // Each TE0 entry packs the column (2s, s, s, 3s) with 2s in the top byte. Because 3s = 2s xor
    // s, the top byte can be checked as the low byte xor s without a field multiply, e.g. c6 = a5
    // xor 63 for x = 0.
    EXPECT_EQ((AES_TE0[x] >> 16) & 0xFF, s);
    EXPECT_EQ((AES_TE0[x] >> 8) & 0xFF, s);
    EXPECT_EQ(AES_TE0[x] >> 24, (AES_TE0[x] & 0xFF) ^ s);  // 2s = 3s xor s
    // TE1 to TE3 and TD1 to TD3 are the first table rotated right by one, two and three bytes. TE4
    // and TD4 repeat the plain S-box or inverse S-box byte in all four places.
    EXPECT_EQ(AES_TE1[x], rotateRight(AES_TE0[x], 8));
    EXPECT_EQ(AES_TE2[x], rotateRight(AES_TE0[x], 16));
    EXPECT_EQ(AES_TE3[x], rotateRight(AES_TE0[x], 24));
    EXPECT_EQ(AES_TE4[x], s * 0x01010101U);
    EXPECT_EQ(AES_TD1[x], rotateRight(AES_TD0[x], 8));
    EXPECT_EQ(AES_TD2[x], rotateRight(AES_TD0[x], 16));
    EXPECT_EQ(AES_TD3[x], rotateRight(AES_TD0[x], 24));
    EXPECT_EQ(AES_TD4[x], si * 0x01010101U);
  }
  // These are the successive doublings of 1 in GF(2^8), where doubling 0x80 reduces to 0x1B. The
  // table keeps each one in the top byte, hence the shift by 24.
  const uint32_t rcon[] = {0x01, 0x02, 0x04, 0x08, 0x10, 0x20, 0x40, 0x80, 0x1B, 0x36};
  for (size_t i = 0; i < 10; ++i) {
    EXPECT_EQ(AES_RCON[i], rcon[i] << 24);
  }
}

TEST(AesOracle, RandomKeysAndBlocksMatchOpenSsl) {
  // The fixed seed keeps the 60 trials repeatable. trial % 3 cycles the key size through 128, 192
  // and 256 bits, 20 trials each.
  std::mt19937 random(20070317);
  for (int trial = 0; trial < 60; ++trial) {
    const uint32_t keyBits = 128U + 64U * static_cast<uint32_t>(trial % 3);
    const Bytes key = oracle::RandomBytes(random, keyBits / 8);
    const Bytes plaintext = oracle::RandomBytes(random, 16);
    uint32_t encryptKeys[AES_SCHEDULE_WORDS];
    uint32_t decryptKeys[AES_SCHEDULE_WORDS];
    const int32_t rounds = AesSetEncryptKey(keyBits, encryptKeys, key.data());
    AesSetDecryptKey(keyBits, decryptKeys, key.data());
    Bytes ciphertext(16);
    AesEncryptBlock(encryptKeys, rounds, plaintext.data(), ciphertext.data());
    // Stopping at the first mismatch leaves the trial number naming one case to rerun.
    ASSERT_EQ(ciphertext, oracle::Ecb(true, keyBits, key.data(), plaintext)) << "trial " << trial;
    Bytes recovered(16);
    AesDecryptBlock(decryptKeys, rounds, ciphertext.data(), recovered.data());
    ASSERT_EQ(recovered, plaintext) << "trial " << trial;
  }
}

}  // namespace
