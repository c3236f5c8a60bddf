// The buffer cipher: electronic-codebook AES over metadata blocks.
#include <gtest/gtest.h>

#include <cstdint>
#include <random>

#include "crypto/buffer_cipher.h"
#include "crypto/cipher_context.h"
#include "tests/crypto/openssl_oracle.h"

namespace {

using oracle::Bytes;

// Lengths are whole 16-byte blocks, 1 to 20 of them (16 to 320 bytes). One context serves both
// directions, so its encrypt and decrypt schedules must come from the same key.
TEST(BufferCipher, MatchesOpenSslEcbForRandomKeysAndLengths) {
  std::mt19937 random(1321);
  for (int trial = 0; trial < 45; ++trial) {
    const uint32_t keyBits = 128U + 64U * static_cast<uint32_t>(trial % 3);
    const Bytes key = oracle::RandomBytes(random, keyBits / 8);
    const Bytes plain = oracle::RandomBytes(random, 16 * (1 + random() % 20));
    CipherContext context{};
    CipherInit(&context, keyBits, key.data(), static_cast<int32_t>(key.size()));
    Bytes cipher(plain.size());
    BufferEncrypt(&context, cipher.data(), plain.data(), static_cast<uint32_t>(plain.size()));
    ASSERT_EQ(cipher, oracle::Ecb(true, keyBits, key.data(), plain)) << "trial " << trial;
    Bytes recovered(plain.size());
    BufferDecrypt(&context, recovered.data(), cipher.data(), static_cast<uint32_t>(cipher.size()));
    ASSERT_EQ(recovered, plain) << "trial " << trial;
  }
}

TEST(BufferCipher, InPlaceEncryptionOpensWithAFreshContextOfTheSameKey) {
  // The key-check round trip: enciphered in place under one context, deciphered into another
  // buffer by a context set up again from the same key.
  const Bytes key(32, 0x3C);
  CipherContext writer{};
  CipherInit(&writer, 256, key.data(), 32);
  Bytes block(64);
  for (size_t i = 0; i < block.size(); ++i) block[i] = static_cast<uint8_t>(i * 3);
  const Bytes original = block;
  BufferEncrypt(&writer, block.data(), block.data(), 64);
  EXPECT_NE(block, original);

  CipherContext tester{};
  CipherInit(&tester, 256, key.data(), 32);
  Bytes opened(64);
  // The fresh context shows that deciphering depends only on the key given to CipherInit, not on
  // anything the writer's context held.
  BufferDecrypt(&tester, opened.data(), block.data(), 64);
  EXPECT_EQ(opened, original);
}

// Under electronic codebook each 16-byte block is ciphered on its own, so four identical 0x99
// blocks must give four identical ciphertext blocks. A chained mode would make them differ.
TEST(BufferCipher, EqualBlocksGiveEqualCiphertext) {
  const Bytes key(16, 0x01);
  CipherContext context{};
  CipherInit(&context, 128, key.data(), 16);
  Bytes data(64, 0x99);
  BufferEncrypt(&context, data.data(), data.data(), 64);
  for (size_t block = 1; block < 4; ++block) {
    EXPECT_TRUE(std::equal(data.begin(), data.begin() + 16, data.begin() + 16 * static_cast<long>(block)));
  }
}

// A zero length must write nothing. A value-initialised context must write nothing even when 64
// bytes are asked for. The output keeps its 0x20 fill only if all four calls leave it alone.
TEST(BufferCipher, TouchesNothingWithoutWorkOrWithoutAKey) {
  const Bytes input(64, 0x10);
  Bytes output(64, 0x20);
  const Bytes key(16, 0x02);
  CipherContext loaded{};
  CipherInit(&loaded, 128, key.data(), 16);
  BufferEncrypt(&loaded, output.data(), input.data(), 0);
  BufferDecrypt(&loaded, output.data(), input.data(), 0);
  // A context that was never set up has no schedule to run.
  const CipherContext never{};
  BufferEncrypt(&never, output.data(), input.data(), 64);
  BufferDecrypt(&never, output.data(), input.data(), 64);
  EXPECT_EQ(output, Bytes(64, 0x20));
}

}  // namespace
