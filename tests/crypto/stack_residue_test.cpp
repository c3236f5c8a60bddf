// No key-derived bytes stay on the stack once a cipher call returns: the stack region below the
// caller is cleared, each cipher call (and each key set-up) is made from the same frame, and the
// region is then searched for any eight consecutive bytes of the key or of a round key of either
// schedule, in the schedule's word order and in the block's byte order, on every backend.
#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <functional>
#include <random>
#include <string>
#include <unordered_map>
#include <vector>

#include "crypto/aes.h"
#include "crypto/aes_backend.h"
#include "crypto/buffer_cipher.h"
#include "crypto/cipher_context.h"
#include "crypto/sector_cipher.h"
#include "tests/crypto/openssl_oracle.h"

namespace {

using oracle::Bytes;

// How far below the caller the search looks: well beyond what any cipher call uses.
constexpr size_t SCANNED_BYTES = 96 * 1024;

[[gnu::always_inline]] inline uint8_t* StackPointer() {
  uint8_t* sp = nullptr;
  __asm__ __volatile__("mov %%rsp, %0" : "=r"(sp));
  return sp;
}

// Zeroes the region below this call. Called, like the cipher and the search, from one frame, so
// that all three start at the same stack pointer.
[[gnu::noinline, gnu::no_sanitize_address]] void ClearStackBelow() {
  // From the top down, so that the stack grows page by page. Leaves room for this call's spills.
  volatile uint8_t* end = StackPointer() - 256;
  for (volatile uint8_t* p = end - 1; p >= end - SCANNED_BYTES; --p) *p = 0;
}

struct Residue {
  size_t Depth;       // how far below the call's stack pointer the piece lies
  std::string Piece;  // what it is a piece of
};

// Copies the region below this call (the part that ClearStackBelow cleared) out for searching.
[[gnu::noinline, gnu::no_sanitize_address]] void CopyStackBelow(uint8_t* copy) {
  const volatile uint8_t* end = StackPointer() - 256;
  const volatile uint8_t* start = end - SCANNED_BYTES;
  for (size_t i = 0; i < SCANNED_BYTES; ++i) copy[i] = start[i];
}

class Needles {
 public:
  Needles(const Bytes& key, uint32_t keyBits) {
    Add(key.data(), key.size(), "the key");
    uint32_t encrypt[AES_SCHEDULE_WORDS];
    uint32_t decrypt[AES_SCHEDULE_WORDS];
    const int32_t rounds = AesSetEncryptKey(keyBits, encrypt, key.data());
    AesSetDecryptKey(keyBits, decrypt, key.data());
    for (int32_t r = 0; r <= rounds; ++r) {
      AddRoundKey(encrypt + 4 * r, "encryption round key " + std::to_string(r));
      AddRoundKey(decrypt + 4 * r, "decryption round key " + std::to_string(r));
    }
  }

  // The piece nearest the caller found in region, if any.
  bool Find(const std::vector<uint8_t>& region, Residue* found) const {
    for (size_t at = region.size() - 8; at-- > 0;) {
      uint64_t window = 0;
      std::memcpy(&window, region.data() + at, 8);
      const auto piece = Pieces.find(window);
      if (piece != Pieces.end()) {
        *found = {region.size() - at, piece->second};
        return true;
      }
    }
    return false;
  }

 private:
  // Every eight-byte window, so that a half key XORed with whitening still shows its plain half.
  void Add(const uint8_t* bytes, size_t size, const std::string& name) {
    for (size_t at = 0; at + 8 <= size; at += 4) {
      uint64_t window = 0;
      std::memcpy(&window, bytes + at, 8);
      Pieces.emplace(window, name);
    }
  }

  void AddRoundKey(const uint32_t* words, const std::string& name) {
    uint8_t native[16];
    std::memcpy(native, words, 16);
    Add(native, 16, name + " (schedule words)");
    uint8_t blockOrder[16];
    for (int w = 0; w < 4; ++w) {
      for (int b = 0; b < 4; ++b) blockOrder[4 * w + b] = static_cast<uint8_t>(words[w] >> (24 - 8 * b));
    }
    Add(blockOrder, 16, name + " (block order)");
  }

  std::unordered_map<uint64_t, std::string> Pieces;
};

struct BackendUnderTest {
  const char* Name;
  AesBackendKind Kind;
  uint32_t PermuteBytes;
};

const BackendUnderTest BACKENDS[] = {
    {"table", AesBackendKind::Table, 0},        {"permute16", AesBackendKind::Permute, 16},
    {"permute32", AesBackendKind::Permute, 32}, {"permute64", AesBackendKind::Permute, 64},
    {"aesni", AesBackendKind::AesNi, 0},        {"vaes256", AesBackendKind::Vaes256, 0},
    {"vaes512", AesBackendKind::Vaes512, 0},
};

// Clears the region, runs call, and searches what it left behind. Not inlined, so every call
// it makes starts from this one frame.
[[gnu::noinline]] bool RunAndSearch(const std::function<void()>& call, const Needles& needles, Residue* found) {
  std::vector<uint8_t> region(SCANNED_BYTES);
  ClearStackBelow();
  call();
  CopyStackBelow(region.data());
  return needles.Find(region, found);
}

class StackResidue : public ::testing::TestWithParam<BackendUnderTest> {
 protected:
  void SetUp() override {
    const BackendUnderTest& backend = GetParam();
    const bool usable =
        backend.PermuteBytes != 0 ? AesUsePermuteBackend(backend.PermuteBytes) : AesUseBackend(backend.Kind);
    if (!usable) GTEST_SKIP() << "this processor cannot run the backend";
  }
  void TearDown() override { AesUseAutomaticBackend(); }
};

TEST_P(StackResidue, NoKeyBytesBelowTheCallerAfterAnyCipherCall) {
  std::mt19937 random(0x53544B31);
  for (const uint32_t keyBits : {128U, 192U, 256U}) {
    const Bytes key = oracle::RandomBytes(random, keyBits / 8);
    const Needles needles(key, keyBits);
    CipherContext context{};
    Bytes data = oracle::RandomBytes(random, 8 * 512);
    Bytes output(data.size());
    const std::pair<const char*, std::function<void()>> calls[] = {
        {"CipherInit", [&] { CipherInit(&context, keyBits, key.data(), static_cast<int32_t>(key.size())); }},
        {"SectorEncrypt", [&] { SectorEncrypt(&context, output.data(), data.data(), 0xFFFFFFFE, 8, 512); }},
        {"SectorEncrypt in place", [&] { SectorEncrypt(&context, data.data(), data.data(), 77, 1, 512); }},
        {"SectorDecrypt", [&] { SectorDecrypt(&context, data.data(), 77, 8, 512); }},
        {"BufferEncrypt", [&] { BufferEncrypt(&context, output.data(), data.data(), 48); }},
        {"BufferDecrypt", [&] { BufferDecrypt(&context, output.data(), data.data(), 4096); }},
        {"CipherClear", [&] { CipherClear(&context); }},
    };
    for (const auto& [name, call] : calls) {
      Residue found{};
      EXPECT_FALSE(RunAndSearch(call, needles, &found))
          << name << " with a " << keyBits << "-bit key left " << found.Piece << " " << found.Depth
          << " bytes below the caller";
    }
  }
}

INSTANTIATE_TEST_SUITE_P(Backends, StackResidue, ::testing::ValuesIn(BACKENDS),
                         [](const auto& testInfo) { return std::string(testInfo.param.Name); });

}  // namespace
