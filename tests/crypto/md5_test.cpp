// MD5: the RFC's test suite, the lengths at which the padding needs one or two final blocks,
// messages absorbed in pieces, and the wiped context.
#include <gtest/gtest.h>

#include <array>
#include <cstdint>
#include <cstring>
#include <random>
#include <string>

#include "crypto/md5.h"
#include "tests/crypto/openssl_oracle.h"

namespace {

using oracle::Bytes;

// Feeds each listed piece to Md5Update in turn, then passes whatever is left of the message as one
// last call, which may be empty. The pieces must not add up to more than the message.
std::array<uint8_t, 16> Digest(const Bytes& message, const std::vector<size_t>& pieces = {}) {
  Md5Context context;
  Md5Init(&context);
  size_t offset = 0;
  for (const size_t piece : pieces) {
    // The cast wraps lengths modulo 65536, so every piece and the remainder must stay at or below
    // 65535 bytes.
    Md5Update(&context, message.data() + offset, static_cast<uint16_t>(piece));
    offset += piece;
  }
  Md5Update(&context, message.data() + offset, static_cast<uint16_t>(message.size() - offset));
  std::array<uint8_t, 16> digest{};
  Md5Final(digest.data(), &context);
  return digest;
}

// Lowercase hex, high nibble first, the form in which the RFC prints its digests.
std::string Hex(const std::array<uint8_t, 16>& digest) {
  static const char* const DIGITS = "0123456789abcdef";
  std::string text;
  for (const uint8_t b : digest) {
    text += DIGITS[b >> 4];
    text += DIGITS[b & 15];
  }
  return text;
}

TEST(Md5, GivesTheDigestsOfTheRfcTestSuite) {
  const std::pair<const char*, const char*> suite[] = {
      {"", "d41d8cd98f00b204e9800998ecf8427e"},
      {"a", "0cc175b9c0f1b6a831c399e269772661"},
      {"abc", "900150983cd24fb0d6963f7d28e17f72"},
      {"message digest", "f96b697d7cb7938d525a2f31aaf161d0"},
      {"abcdefghijklmnopqrstuvwxyz", "c3fcd3d76192e4007dfb496cca67e13b"},
      {"ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789", "d174ab98d277d9f5a5611c2c9f419d9f"},
      {"12345678901234567890123456789012345678901234567890123456789012345678901234567890",
       "57edf4a22be3c955ac49da2e2107b67a"},
  };
  for (const auto& [message, digest] : suite) {
    EXPECT_EQ(Hex(Digest(Bytes(message, message + std::strlen(message)))), digest) << '"' << message << '"';
  }
}

TEST(Md5, MatchesOpenSslAroundThePaddingBoundaries) {
  std::mt19937 random(56);
  // Padding adds 0x80 and an 8-byte length, so a final partial block of up to 55 bytes fits in one
  // block, while 56 to 63 bytes need a second. 119 and 120 are the same edge one block later, and
  // 64 and 128 end exactly on a block.
  for (const size_t length : {55U, 56U, 57U, 63U, 64U, 65U, 85U, 119U, 120U, 128U, 1000U}) {
    const Bytes message = oracle::RandomBytes(random, length);
    EXPECT_EQ(Digest(message), oracle::Md5(message)) << length << " bytes";
  }
}

TEST(Md5, AbsorbsAMessageInPiecesOfAnyLength) {
  std::mt19937 random(85);
  const Bytes message = oracle::RandomBytes(random, 300);
  const auto whole = oracle::Md5(message);
  const std::vector<std::vector<size_t>> splits = {
      {1}, {63}, {64}, {65}, {0, 0, 5}, {1, 62, 1}, {3, 61, 64, 7}, {55, 1, 8}, {127, 129}};
  for (const auto& pieces : splits) {
    EXPECT_EQ(Digest(message, pieces), whole) << "split after " << ::testing::PrintToString(pieces);
  }
}

TEST(Md5, AbsorbsMoreThanOneCallCanTake) {
  // Each call takes at most 65535 bytes; a longer message is fed in several calls and the 32-bit
  // low bit count must carry into the high word correctly as it grows.
  std::mt19937 random(4);
  const Bytes message = oracle::RandomBytes(random, 3 * 65535 + 17);
  // Three full 65535-byte calls and a 17-byte remainder give 196622 bytes in all.
  EXPECT_EQ(Digest(message, {65535, 65535, 65535}), oracle::Md5(message));
}

TEST(Md5, FinalWipesTheWholeContext) {
  Md5Context context;
  Md5Init(&context);
  const Bytes secret(40, 0xA5);
  Md5Update(&context, secret.data(), 40);
  uint8_t digest[16];
  Md5Final(digest, &context);
  // A value-initialised Md5Context is the all-zero reference. The memcmp holds only if Md5Final
  // leaves every byte of the context zero once the digest is written.
  const Md5Context zero{};
  EXPECT_EQ(std::memcmp(&context, &zero, sizeof context), 0);
}

}  // namespace
