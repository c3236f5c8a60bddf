// CipherInit and CipherClear: what a set-up context holds for each key size and key length, and
// that replacing or dropping a key leaves nothing of the old one in the context.
#include <gtest/gtest.h>

#include <array>
#include <cstdint>
#include <cstring>

#include "crypto/cipher_context.h"
#include "crypto/sector_cipher.h"
#include "tests/crypto/openssl_oracle.h"

namespace {

using oracle::Bytes;

Bytes Pattern(size_t count, uint8_t first) {
  Bytes bytes(count);
  for (size_t i = 0; i < count; ++i) bytes[i] = static_cast<uint8_t>(first + i);
  return bytes;
}

// True when the four bytes of word (in memory order) occur anywhere in the context's bytes.
bool ContextContainsWord(const CipherContext& context, uint32_t word) {
  const auto* bytes = reinterpret_cast<const uint8_t*>(&context);
  uint8_t pattern[4];
  std::memcpy(pattern, &word, 4);
  for (size_t i = 0; i + 4 <= sizeof context; ++i) {
    if (std::memcmp(bytes + i, pattern, 4) == 0) return true;
  }
  return false;
}

struct SetupCase {
  uint32_t KeyBits;
  int32_t KeyLength;
  uint8_t KeySize;
  int32_t Rounds;
};

void PrintTo(const SetupCase& c, std::ostream* out) { *out << c.KeyBits << " bits, " << c.KeyLength << " bytes"; }

class CipherSetup : public ::testing::TestWithParam<SetupCase> {};

TEST_P(CipherSetup, LoadsTheZeroPaddedKeyAndTheMatchingSchedules) {
  const SetupCase& c = GetParam();
  const Bytes given = Pattern(32, 0xA0);
  CipherContext context{};
  CipherInit(&context, c.KeyBits, given.data(), c.KeyLength);

  EXPECT_EQ(context.KeySize, c.KeySize);
  EXPECT_EQ(context.Rounds, c.Rounds);
  Bytes expectedKey(32, 0);
  std::copy_n(given.begin(), c.KeyLength, expectedKey.begin());
  EXPECT_EQ(Bytes(context.Key, context.Key + 32), expectedKey);

  // The schedules come from keyBits / 8 bytes of the padded key, whatever keyLength was.
  uint32_t encryptKeys[AES_SCHEDULE_WORDS]{};
  uint32_t decryptKeys[AES_SCHEDULE_WORDS]{};
  AesSetEncryptKey(c.KeyBits, encryptKeys, expectedKey.data());
  AesSetDecryptKey(c.KeyBits, decryptKeys, expectedKey.data());
  const size_t words = 4 * static_cast<size_t>(c.Rounds + 1);
  EXPECT_TRUE(std::equal(encryptKeys, encryptKeys + words, context.EncryptKeys));
  EXPECT_TRUE(std::equal(decryptKeys, decryptKeys + words, context.DecryptKeys));
}

INSTANTIATE_TEST_SUITE_P(
    KeySizes, CipherSetup,
    ::testing::Values(SetupCase{128, 16, CIPHER_KEY_128, 10},  // the usual 128-bit key
                      SetupCase{256, 32, CIPHER_KEY_WIDE, 14}, // the usual 256-bit key
                      SetupCase{256, 16, CIPHER_KEY_WIDE, 14}, // short key completed with zeros
                      SetupCase{192, 24, CIPHER_KEY_WIDE, 12}, // 192 bits: second scheme, 12 rounds
                      SetupCase{128, 32, CIPHER_KEY_128, 10},  // bytes beyond 16 kept but unused
                      SetupCase{128, 0, CIPHER_KEY_128, 10},   // no key bytes: the all-zero key
                      SetupCase{256, 0, CIPHER_KEY_WIDE, 14}),
    [](const auto& testInfo) {
      return "Bits" + std::to_string(testInfo.param.KeyBits) + "Length" + std::to_string(testInfo.param.KeyLength);
    });

TEST(CipherInit, KeepsHeaderFormatAndReplacesTheOldKeyWithoutATrace) {
  CipherContext context{};
  context.HeaderFormat = 1;
  const Bytes oldKey = Pattern(32, 0x31);
  CipherInit(&context, 256, oldKey.data(), 32);
  const CipherContext old = context;

  // A 128-bit key uses fewer schedule words than the 256-bit one did: those must go too.
  const Bytes newKey = Pattern(16, 0xC1);
  CipherInit(&context, 128, newKey.data(), 16);
  EXPECT_EQ(context.HeaderFormat, 1);
  EXPECT_EQ(context.KeySize, CIPHER_KEY_128);
  EXPECT_EQ(context.Rounds, 10);
  for (size_t i = 0; i < AES_SCHEDULE_WORDS; ++i) {
    EXPECT_FALSE(ContextContainsWord(context, old.EncryptKeys[i])) << "old encrypt word " << i;
    EXPECT_FALSE(ContextContainsWord(context, old.DecryptKeys[i])) << "old decrypt word " << i;
  }
  for (size_t i = 0; i < 32; i += 4) {
    uint32_t keyWord;
    std::memcpy(&keyWord, oldKey.data() + i, 4);
    EXPECT_FALSE(ContextContainsWord(context, keyWord)) << "old key bytes at " << i;
  }
}

TEST(CipherClear, DropsTheKeySoTheSectorCipherLeavesDataAlone) {
  CipherContext context{};
  context.HeaderFormat = 1;
  const Bytes key = Pattern(32, 0x77);
  CipherInit(&context, 256, key.data(), 32);
  CipherClear(&context);

  EXPECT_EQ(context.HeaderFormat, 0);
  EXPECT_EQ(context.KeySize, CIPHER_KEY_NONE);
  CipherContext zero{};
  zero.Generation = context.Generation;  // the publication count is not key material
  EXPECT_EQ(std::memcmp(&context, &zero, sizeof context), 0);

  Bytes data = Pattern(512, 3);
  SectorEncrypt(&context, data.data(), data.data(), 9, 1, 512);
  EXPECT_EQ(data, Pattern(512, 3));
}

TEST(CipherInit, AnOverlongKeyLengthCopiesOnlyThirtyTwoBytes) {
  const Bytes given = Pattern(40, 1);
  CipherContext context{};
  CipherInit(&context, 256, given.data(), 40);
  EXPECT_EQ(Bytes(context.Key, context.Key + 32), Pattern(32, 1));
  EXPECT_EQ(context.Rounds, 14);
}

TEST(CipherInit, AnUnsupportedKeySizeLoadsNothingTheCiphersWouldUse) {
  const Bytes key = Pattern(32, 9);
  CipherContext context{};
  CipherInit(&context, 160, key.data(), 20);
  EXPECT_EQ(context.KeySize, CIPHER_KEY_WIDE);
  EXPECT_EQ(context.Rounds, 0);

  // No AES schedule exists, so the sector cipher touches nothing rather than write a non-AES
  // transform of the data.
  Bytes input = Pattern(1024, 5);
  Bytes output(1024, 0xEE);
  SectorEncrypt(&context, output.data(), input.data(), 0, 2, 512);
  EXPECT_EQ(output, Bytes(1024, 0xEE));
}

}  // namespace
