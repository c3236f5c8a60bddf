// A seeded differential test of every AES backend this processor can run (the table code, the
// three register forms of the permute backend, AES-NI, both VAES forms) against each other and
// against OpenSSL: random keys of the three sizes, both whitening schemes, sector numbers near
// and across the 32-bit wrap (and byte addresses across 2^32), usual and unusual sector sizes,
// short and long runs, electronic-codebook runs, buffers at every misalignment, in place and out
// of place, with guard bytes around every buffer.
//
// The test command runs a short pass. A long one, with any seed:
//   TARNWALL_DIFF_ITERATIONS=20000 TARNWALL_DIFF_SEED=7 crypto_tests --gtest_filter='AesDifferential*'
// A failure names its seed and iteration, so that it can be run again alone.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <random>
#include <string>
#include <vector>

#include "crypto/aes.h"
#include "crypto/aes_backend.h"
#include "tests/crypto/openssl_oracle.h"

namespace {

using oracle::Bytes;

uint64_t EnvironmentNumber(const char* name, uint64_t fallback) {
  const char* value = std::getenv(name);
  return (value != nullptr && value[0] != '\0') ? std::strtoull(value, nullptr, 0) : fallback;
}

struct NamedBackend {
  std::string Name;
  const AesBackend* Backend;
};

std::vector<NamedBackend> RunnableBackends() {
  std::vector<NamedBackend> backends;
  const auto add = [&](const char* name, const AesBackend* backend) {
    if (backend != nullptr) backends.push_back({name, backend});
  };
  add("table", AesBackendFor(AesBackendKind::Table));
  add("permute16", AesPermuteBackendFor(16));
  add("permute32", AesPermuteBackendFor(32));
  add("permute64", AesPermuteBackendFor(64));
  add("aesni", AesBackendFor(AesBackendKind::AesNi));
  add("vaes256", AesBackendFor(AesBackendKind::Vaes256));
  add("vaes512", AesBackendFor(AesBackendKind::Vaes512));
  return backends;
}

// A buffer at a chosen misalignment inside guard bytes.
class Guarded {
 public:
  static constexpr size_t GUARD = 64;
  static constexpr uint8_t GUARD_BYTE = 0xA7;
  Guarded(const Bytes& contents, size_t misalignment)
      : Storage(contents.size() + misalignment + 2 * GUARD, GUARD_BYTE),
        Offset(static_cast<std::ptrdiff_t>(GUARD + misalignment)),
        Size(static_cast<std::ptrdiff_t>(contents.size())) {
    std::copy(contents.begin(), contents.end(), Data());
  }
  uint8_t* Data() { return Storage.data() + Offset; }
  Bytes Contents() const { return Bytes(Storage.begin() + Offset, Storage.begin() + Offset + Size); }
  bool GuardsIntact() const {
    const auto guard = [](uint8_t b) { return b == GUARD_BYTE; };
    return std::all_of(Storage.begin(), Storage.begin() + Offset, guard) &&
           std::all_of(Storage.begin() + Offset + Size, Storage.end(), guard);
  }

 private:
  Bytes Storage;
  std::ptrdiff_t Offset;
  std::ptrdiff_t Size;
};

// One random case: a key, and either a sector run or an electronic-codebook run.
struct DiffCase {
  uint32_t KeyBits;
  Bytes Key;
  bool Ecb;
  WhiteningScheme Scheme;
  uint32_t SectorSize;
  uint32_t Count;  // sectors, or blocks for a codebook run
  uint32_t FirstSector;
  size_t InputMisalignment;
  size_t OutputMisalignment;
  bool InPlace;

  size_t Length() const { return Ecb ? 16 * size_t{Count} : size_t{SectorSize} * Count; }
};

std::ostream& operator<<(std::ostream& out, const DiffCase& c) {
  out << c.KeyBits << "-bit key, ";
  if (c.Ecb) return out << c.Count << " codebook blocks";
  return out << "scheme " << static_cast<int>(c.Scheme) << ", " << c.Count << " sectors of " << c.SectorSize << " from "
             << c.FirstSector << ", misalignment " << c.InputMisalignment << "/" << c.OutputMisalignment
             << (c.InPlace ? ", in place" : ", out of place");
}

DiffCase RandomCase(std::mt19937_64& random) {
  const auto below = [&](uint64_t n) { return static_cast<uint32_t>(random() % n); };
  DiffCase c{};
  c.KeyBits = 128 + 64 * below(3);
  c.Key = Bytes(c.KeyBits / 8);
  for (auto& b : c.Key) b = static_cast<uint8_t>(random());
  c.Ecb = below(5) == 0;
  c.Scheme = below(2) == 0 ? WhiteningScheme::SectorOffset : WhiteningScheme::ByteAddress;
  // Mostly the real sector sizes; now and then one whose last bytes are not a whole block.
  const uint32_t sizes[] = {512, 1024, 2048, 4096, 512, 2048, 16, 48, 528, 520, 1040, 4100};
  c.SectorSize = sizes[below(12)];
  c.Count = below(8) == 0 ? 64 + below(200) : 1 + below(16);
  switch (below(4)) {
    case 0:  // the sector number wraps within the run
      c.FirstSector = 0xFFFFFFFFU - below(8);
      break;
    case 1:  // the byte address of a 512-byte sector crosses 2^32
      c.FirstSector = (1U << 23) - below(4);
      break;
    default:
      c.FirstSector = static_cast<uint32_t>(random());
  }
  c.InputMisalignment = below(64);
  c.OutputMisalignment = below(64);
  c.InPlace = below(2) == 0;
  return c;
}

// The expected output from OpenSSL: each whole block E(P xor W) or D(C) xor W; bytes after the
// last whole block of a sector are left as they were.
Bytes Expected(const DiffCase& c, bool encrypt, const Bytes& input) {
  if (c.Ecb) return oracle::Ecb(encrypt, c.KeyBits, c.Key.data(), input);
  const uint32_t whiteningBits = c.Scheme == WhiteningScheme::SectorOffset ? 128 : 256;
  const uint32_t blocks = c.SectorSize / 16;
  Bytes whitened;
  std::vector<size_t> offsets;
  for (uint32_t s = 0; s < c.Count; ++s) {
    for (uint32_t j = 0; j < blocks; ++j) {
      const size_t offset = size_t{s} * c.SectorSize + 16 * size_t{j};
      offsets.push_back(offset);
      const auto w = oracle::Whitening(whiteningBits, c.FirstSector + s, j, c.SectorSize);
      for (size_t i = 0; i < 16; ++i)
        whitened.push_back(static_cast<uint8_t>(input[offset + i] ^ (encrypt ? w[i] : 0)));
    }
  }
  Bytes output = input;
  if (whitened.empty()) return output;
  const Bytes ciphered = oracle::Ecb(encrypt, c.KeyBits, c.Key.data(), whitened);
  for (size_t k = 0; k < offsets.size(); ++k) {
    const size_t offset = offsets[k];
    const uint32_t sector = static_cast<uint32_t>(offset / c.SectorSize);
    const uint32_t j = static_cast<uint32_t>((offset % c.SectorSize) / 16);
    const auto w = oracle::Whitening(whiteningBits, c.FirstSector + sector, j, c.SectorSize);
    for (size_t i = 0; i < 16; ++i)
      output[offset + i] = static_cast<uint8_t>(ciphered[16 * k + i] ^ (encrypt ? 0 : w[i]));
  }
  return output;
}

// Runs one case on one backend: enciphers into the output buffer, deciphers it again (in place,
// which is the only way the sector decryption works), and checks both against OpenSSL.
void CheckBackend(const NamedBackend& named, const DiffCase& c, const Bytes& plain, const Bytes& cipher) {
  SCOPED_TRACE(named.Name);
  uint32_t encrypt[AES_SCHEDULE_WORDS];
  uint32_t decrypt[AES_SCHEDULE_WORDS];
  const int32_t rounds = AesSetEncryptKey(c.KeyBits, encrypt, c.Key.data());
  AesSetDecryptKey(c.KeyBits, decrypt, c.Key.data());
  const AesBackend& backend = *named.Backend;

  Guarded source(plain, c.InputMisalignment);
  // Out of place, the output starts as other bytes, so that bytes a sector size leaves alone
  // must still hold them afterwards.
  Bytes stale(plain.size(), 0x3C);
  Guarded target(stale, c.OutputMisalignment);
  Guarded& result = c.InPlace ? source : target;
  if (c.Ecb) {
    backend.EcbEncrypt(encrypt, rounds, result.Data(), source.Data(), c.Count);
  } else {
    backend.SectorEncrypt(encrypt, rounds, c.Scheme, result.Data(), source.Data(), c.FirstSector, c.Count,
                          c.SectorSize);
  }
  // Bytes after a sector's last whole block keep what the output held.
  Bytes expected = cipher;
  for (size_t i = 0; i < expected.size() && !c.InPlace && !c.Ecb; ++i) {
    if (i % c.SectorSize >= c.SectorSize / 16 * 16) expected[i] = stale[i];
  }
  ASSERT_EQ(result.Contents(), expected) << "enciphering";
  if (!c.InPlace) {
    ASSERT_EQ(source.Contents(), plain) << "the input was modified";
  }

  if (c.Ecb) {
    backend.EcbDecrypt(decrypt, rounds, result.Data(), result.Data(), c.Count);
  } else {
    backend.SectorDecrypt(decrypt, rounds, c.Scheme, result.Data(), c.FirstSector, c.Count, c.SectorSize);
  }
  ASSERT_EQ(result.Contents(), Expected(c, false, expected)) << "deciphering";
  if (c.InPlace || c.Ecb || c.SectorSize % 16 == 0) {
    ASSERT_EQ(result.Contents(), plain) << "not the plaintext back";
  }
  EXPECT_TRUE(source.GuardsIntact());
  EXPECT_TRUE(target.GuardsIntact());
}

TEST(AesDifferential, EveryBackendAgreesWithOpenSslOnRandomRuns) {
  const uint64_t seed = EnvironmentNumber("TARNWALL_DIFF_SEED", 0x5EC70125);
  const uint64_t iterations = EnvironmentNumber("TARNWALL_DIFF_ITERATIONS", 40);
  const std::vector<NamedBackend> backends = RunnableBackends();
  std::mt19937_64 random(seed);
  for (uint64_t iteration = 0; iteration < iterations; ++iteration) {
    const DiffCase c = RandomCase(random);
    SCOPED_TRACE(::testing::Message() << "seed " << seed << " iteration " << iteration << ": " << c);
    Bytes plain(c.Length());
    for (auto& b : plain) b = static_cast<uint8_t>(random());
    const Bytes cipher = Expected(c, true, plain);
    for (const NamedBackend& backend : backends) {
      CheckBackend(backend, c, plain, cipher);
      if (HasFatalFailure()) return;
    }
  }
  RecordProperty("iterations", std::to_string(iterations));
  std::printf("AesDifferential: seed %llu, %llu cases on %zu backends\n", static_cast<unsigned long long>(seed),
              static_cast<unsigned long long>(iterations), backends.size());
}

}  // namespace
