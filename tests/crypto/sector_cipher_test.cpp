// The sector cipher: its whitening examples, sector-number wrap and the 64-bit byte address,
// sector sizes, in-place operation, the no-op cases, and a comparison with the construction
// recomputed through OpenSSL over many random keys, positions and sizes.
#include <gtest/gtest.h>

#include <array>
#include <cstdint>
#include <random>

#include "crypto/cipher_context.h"
#include "crypto/sector_cipher.h"
#include "tests/crypto/openssl_oracle.h"

namespace {

using oracle::Bytes;

struct LoadedKey {
  uint32_t KeyBits;
  Bytes Key;
  CipherContext Context{};
};

LoadedKey MakeKey(uint32_t keyBits, uint8_t seed) {
  LoadedKey key{keyBits, Bytes(keyBits / 8), {}};
  for (size_t i = 0; i < key.Key.size(); ++i) key.Key[i] = static_cast<uint8_t>(seed + 7 * i);
  CipherInit(&key.Context, keyBits, key.Key.data(), static_cast<int32_t>(key.Key.size()));
  return key;
}

// The whitening block the cipher used for block `block` of the first sector given: encrypting
// zeros leaves E(W), which OpenSSL's plain AES decryption turns back into W.
std::array<uint8_t, 16> ObservedWhitening(const LoadedKey& key, uint32_t sector, uint32_t block, uint32_t sectorSize) {
  Bytes data(sectorSize, 0);
  SectorEncrypt(&key.Context, data.data(), data.data(), sector, 1, sectorSize);
  const Bytes cipherBlock(data.begin() + 16 * block, data.begin() + 16 * block + 16);
  const Bytes w = oracle::Ecb(false, key.KeyBits, key.Key.data(), cipherBlock);
  std::array<uint8_t, 16> result{};
  std::copy(w.begin(), w.end(), result.begin());
  return result;
}

struct WhiteningCase {
  const char* Name;
  uint32_t KeyBits;
  uint32_t Sector;
  uint32_t Block;
  uint32_t SectorSize;
  std::array<uint8_t, 16> Expected;
};

const WhiteningCase WHITENING_CASES[] = {
    {"Scheme1Sector5Block3", 128, 5, 3, 512, {0, 0, 0, 5, 0, 0, 0, 0x30, 0, 0, 0, 0, 0, 0, 0, 0}},
    {"Scheme2Sector5Block3", 256, 5, 3, 512, {0x03, 0x0A, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0x51, 0x58, 0, 0}},
    // n x sectorSize = 0x100000200 does not wrap at 32 bits.
    {"Scheme2FullProduct", 256, 0x00800001, 0, 512, {0, 0x02, 0, 0, 0x01, 0, 0, 0, 0, 0, 0, 0, 0x51, 0x58, 0, 0}},
    // Last block of a 4096-byte sector: T = 7 x 4096 + 255 = 0x70FF.
    {"Scheme2LastBlockOf4096", 256, 7, 255, 4096, {0xFF, 0x70, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0x51, 0x58, 0, 0}},
    // Last block of a 2048-byte sector: byte offset 2032 = 0x7F0.
    {"Scheme1LastBlockOf2048", 128, 0x01020304, 127, 2048, {1, 2, 3, 4, 0, 0, 0x07, 0xF0, 0, 0, 0, 0, 0, 0, 0, 0}},
    // 192-bit keys use the second scheme as well.
    {"Scheme2For192BitKeys", 192, 5, 3, 512, {0x03, 0x0A, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0x51, 0x58, 0, 0}},
};

void PrintTo(const WhiteningCase& c, std::ostream* out) { *out << c.Name; }

class SectorWhitening : public ::testing::TestWithParam<WhiteningCase> {};

TEST_P(SectorWhitening, IsTheDocumentedBlock) {
  const WhiteningCase& c = GetParam();
  const LoadedKey key = MakeKey(c.KeyBits, 0x42);
  EXPECT_EQ(ObservedWhitening(key, c.Sector, c.Block, c.SectorSize), c.Expected);
}

INSTANTIATE_TEST_SUITE_P(Examples, SectorWhitening, ::testing::ValuesIn(WHITENING_CASES),
                         [](const auto& testInfo) { return std::string(testInfo.param.Name); });

// Compares one SectorEncrypt / SectorDecrypt run with the oracle.
void ExpectMatchesOracle(const LoadedKey& key, const Bytes& plain, uint32_t firstSector, uint32_t sectorSize) {
  const uint32_t count = static_cast<uint32_t>(plain.size() / sectorSize);
  const Bytes expected = oracle::Sectors(true, key.KeyBits, key.Key.data(), plain, firstSector, sectorSize);
  Bytes cipher(plain.size());
  SectorEncrypt(&key.Context, cipher.data(), plain.data(), firstSector, count, sectorSize);
  ASSERT_EQ(cipher, expected);
  SectorDecrypt(&key.Context, cipher.data(), firstSector, count, sectorSize);
  ASSERT_EQ(cipher, plain);
}

TEST(SectorCipher, SectorNumbersWrapAfterTheLastOne) {
  for (const uint32_t keyBits : {128U, 256U}) {
    SCOPED_TRACE(keyBits);
    const LoadedKey key = MakeKey(keyBits, 1);
    Bytes plain(3 * 512, 0);
    ExpectMatchesOracle(key, plain, 0xFFFFFFFE, 512);
    // The third sector is sector 0: it matches a run that starts there.
    Bytes wrapped(3 * 512, 0);
    SectorEncrypt(&key.Context, wrapped.data(), plain.data(), 0xFFFFFFFE, 3, 512);
    Bytes third(512, 0);
    SectorEncrypt(&key.Context, third.data(), third.data(), 0, 1, 512);
    EXPECT_TRUE(std::equal(third.begin(), third.end(), wrapped.begin() + 1024));
  }
}

TEST(SectorCipher, MatchesTheOracleForRandomKeysPositionsAndSizes) {
  std::mt19937 random(0x54524E57);
  const uint32_t sizes[] = {512, 1024, 2048, 4096};
  for (int trial = 0; trial < 48; ++trial) {
    const uint32_t keyBits = 128U + 64U * static_cast<uint32_t>(trial % 3);
    const LoadedKey key = MakeKey(keyBits, static_cast<uint8_t>(random()));
    const uint32_t sectorSize = sizes[random() % 4];
    const uint32_t count = 1 + static_cast<uint32_t>(random() % 4);
    const uint32_t firstSector = static_cast<uint32_t>(random());
    const Bytes plain = oracle::RandomBytes(random, size_t{count} * sectorSize);
    SCOPED_TRACE(::testing::Message() << "trial " << trial << " keyBits " << keyBits << " size " << sectorSize
                                      << " first " << firstSector << " count " << count);
    ExpectMatchesOracle(key, plain, firstSector, sectorSize);
  }
}

TEST(SectorCipher, InPlaceGivesTheSameBytesAsSeparateBuffers) {
  std::mt19937 random(7);
  for (const uint32_t keyBits : {128U, 192U, 256U}) {
    const LoadedKey key = MakeKey(keyBits, 9);
    const Bytes plain = oracle::RandomBytes(random, 4 * 2048);
    Bytes separate(plain.size());
    SectorEncrypt(&key.Context, separate.data(), plain.data(), 100, 4, 2048);
    Bytes inPlace = plain;
    SectorEncrypt(&key.Context, inPlace.data(), inPlace.data(), 100, 4, 2048);
    EXPECT_EQ(inPlace, separate) << keyBits;
  }
}

TEST(SectorCipher, DecryptingWithAnotherSectorNumberDoesNotRestoreTheData) {
  for (const uint32_t keyBits : {128U, 192U, 256U}) {
    const LoadedKey key = MakeKey(keyBits, 3);
    const Bytes plain(512, 0x20);
    Bytes data = plain;
    SectorEncrypt(&key.Context, data.data(), data.data(), 40, 1, 512);
    EXPECT_NE(data, plain);
    SectorDecrypt(&key.Context, data.data(), 41, 1, 512);
    EXPECT_NE(data, plain) << keyBits;
  }
}

TEST(SectorCipher, EqualBlocksAtDifferentPlacesDiffer) {
  const LoadedKey key = MakeKey(128, 5);
  Bytes data(1024, 0xAB);
  SectorEncrypt(&key.Context, data.data(), data.data(), 0, 2, 512);
  EXPECT_FALSE(std::equal(data.begin(), data.begin() + 16, data.begin() + 16));
  EXPECT_FALSE(std::equal(data.begin(), data.begin() + 16, data.begin() + 512));
}

// Cases in which the operations must touch no byte at all.
struct NoOpCase {
  const char* Name;
  bool LoadKey;
  uint32_t SectorCount;
  uint32_t SectorSize;
};

void PrintTo(const NoOpCase& c, std::ostream* out) { *out << c.Name; }

class SectorCipherNoOp : public ::testing::TestWithParam<NoOpCase> {};

TEST_P(SectorCipherNoOp, LeavesBothBuffersUnchanged) {
  const NoOpCase& c = GetParam();
  CipherContext context{};
  if (c.LoadKey) {
    const Bytes keyBytes(32, 0x66);
    CipherInit(&context, 256, keyBytes.data(), 32);
  }
  const Bytes input(2048, 0x12);
  Bytes output(2048, 0x34);
  SectorEncrypt(&context, output.data(), input.data(), 5, c.SectorCount, c.SectorSize);
  EXPECT_EQ(output, Bytes(2048, 0x34));
  Bytes buffer = input;
  SectorDecrypt(&context, buffer.data(), 5, c.SectorCount, c.SectorSize);
  EXPECT_EQ(buffer, input);
}

INSTANTIATE_TEST_SUITE_P(Cases, SectorCipherNoOp,
                         ::testing::Values(NoOpCase{"EmptyContext", false, 4, 512},
                                           NoOpCase{"ZeroSectorCount", true, 0, 512},
                                           NoOpCase{"ZeroSectorSize", true, 4, 0}),
                         [](const auto& testInfo) { return std::string(testInfo.param.Name); });

TEST(SectorCipher, ADroppedKeySizeTurnsTheCipherOff) {
  // Callers drop a key by zeroing KeySize alone; the schedules stay but must not be used.
  LoadedKey key = MakeKey(128, 4);
  key.Context.KeySize = CIPHER_KEY_NONE;
  Bytes data(512, 0x55);
  SectorEncrypt(&key.Context, data.data(), data.data(), 1, 1, 512);
  EXPECT_EQ(data, Bytes(512, 0x55));
}

TEST(SectorCipher, ASectorSizeOutsideTheContractStaysInsideTheBuffers) {
  // 520-byte sectors: each sector holds 32 whole blocks and 8 bytes that are left alone; the
  // second sector starts 520 bytes in. Exact-size heap buffers let the address sanitizer catch
  // any byte touched beyond them.
  const LoadedKey key = MakeKey(128, 8);
  const Bytes plain = Bytes(2 * 520, 0x4D);
  auto output = std::make_unique<uint8_t[]>(plain.size());
  std::fill_n(output.get(), plain.size(), 0x00);
  SectorEncrypt(&key.Context, output.get(), plain.data(), 10, 2, 520);
  for (size_t tail = 512; tail < 520; ++tail) {
    EXPECT_EQ(output[tail], 0x00);
    EXPECT_EQ(output[520 + tail], 0x00);
  }
  Bytes expected = oracle::Sectors(true, 128, key.Key.data(), Bytes(plain.begin(), plain.begin() + 512), 10, 512);
  EXPECT_TRUE(std::equal(expected.begin(), expected.end(), output.get()));
  SectorDecrypt(&key.Context, output.get(), 10, 2, 520);
  EXPECT_TRUE(std::equal(plain.begin(), plain.begin() + 512, output.get()));
}

}  // namespace
