// A context rewritten by CipherInit while ciphers run on it from other threads: every cipher
// call must use one complete key, the old one or the new one, never a mixture.
#include <gtest/gtest.h>

#include <atomic>
#include <cstdint>
#include <latch>
#include <thread>
#include <vector>

#include "crypto/buffer_cipher.h"
#include "crypto/cipher_context.h"
#include "crypto/sector_cipher.h"

namespace {

using Bytes = std::vector<uint8_t>;

constexpr uint32_t SECTOR_SIZE = 512;
constexpr int READER_CALLS = 1500;

struct KeyUnderTest {
  uint32_t KeyBits;
  Bytes Key;
  Bytes SectorImage;  // the test sector enciphered under this key alone
  Bytes BufferImage;  // the test sector through the buffer cipher under this key alone
};

KeyUnderTest MakeKey(uint32_t keyBits, uint8_t seed, const Bytes& plain) {
  KeyUnderTest key{keyBits, Bytes(keyBits / 8), Bytes(SECTOR_SIZE), Bytes(SECTOR_SIZE)};
  for (size_t i = 0; i < key.Key.size(); ++i) key.Key[i] = static_cast<uint8_t>(seed * 31 + i);
  CipherContext alone{};
  CipherInit(&alone, keyBits, key.Key.data(), static_cast<int32_t>(key.Key.size()));
  SectorEncrypt(&alone, key.SectorImage.data(), plain.data(), 77, 1, SECTOR_SIZE);
  BufferEncrypt(&alone, key.BufferImage.data(), plain.data(), SECTOR_SIZE);
  return key;
}

TEST(CipherPublication, CiphersNeverSeeHalfOfAKey) {
  Bytes plain(SECTOR_SIZE);
  for (size_t i = 0; i < plain.size(); ++i) plain[i] = static_cast<uint8_t>(i);
  // Keys of different sizes, so that a torn copy would also mix round counts and schemes.
  const KeyUnderTest keys[] = {MakeKey(128, 1, plain), MakeKey(256, 2, plain), MakeKey(192, 3, plain)};

  CipherContext shared{};
  CipherInit(&shared, keys[0].KeyBits, keys[0].Key.data(), static_cast<int32_t>(keys[0].Key.size()));

  std::atomic<bool> readersDone{false};
  std::atomic<int> mixedResults{0};
  std::latch start(4);

  // Two writers, so that writers also meet each other.
  auto writer = [&](int first) {
    start.arrive_and_wait();
    for (int turn = first; !readersDone.load(); ++turn) {
      const KeyUnderTest& key = keys[turn % 3];
      CipherInit(&shared, key.KeyBits, key.Key.data(), static_cast<int32_t>(key.Key.size()));
    }
  };
  auto reader = [&] {
    start.arrive_and_wait();
    Bytes sector(SECTOR_SIZE);
    Bytes buffer(SECTOR_SIZE);
    for (int call = 0; call < READER_CALLS; ++call) {
      SectorEncrypt(&shared, sector.data(), plain.data(), 77, 1, SECTOR_SIZE);
      BufferEncrypt(&shared, buffer.data(), plain.data(), SECTOR_SIZE);
      bool sectorWhole = false;
      bool bufferWhole = false;
      for (const KeyUnderTest& key : keys) {
        sectorWhole = sectorWhole || sector == key.SectorImage;
        bufferWhole = bufferWhole || buffer == key.BufferImage;
      }
      if (!sectorWhole || !bufferWhole) {
        mixedResults.fetch_add(1);
      }
    }
  };

  std::thread writers[] = {std::thread(writer, 1), std::thread(writer, 2)};
  std::thread readers[] = {std::thread(reader), std::thread(reader)};
  for (std::thread& t : readers) t.join();
  readersDone.store(true);
  for (std::thread& t : writers) t.join();
  EXPECT_EQ(mixedResults.load(), 0);
}

}  // namespace
