// The AES backends: how one is chosen, and that every backend this processor can run
// gives the bytes of the table path (and of OpenSSL) for sector and electronic-codebook
// runs of every shape: key sizes, both whitening schemes, sector sizes, long and short runs,
// sector numbers at the 32-bit wrap, in place and out of place, unaligned buffers.
#include "crypto/aes_backend.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <random>
#include <string>
#include <vector>

#include "crypto/aes.h"
#include "crypto/cipher_context.h"
#include "crypto/sector_cipher.h"
#include "tests/crypto/openssl_oracle.h"

namespace {

std::string KindName(AesBackendKind kind) {
  switch (kind) {
    case AesBackendKind::Table:
      return "Table";
    case AesBackendKind::Permute:
      return "Permute";
    case AesBackendKind::AesNi:
      return "AesNi";
    case AesBackendKind::Vaes256:
      return "Vaes256";
    case AesBackendKind::Vaes512:
      return "Vaes512";
  }
  return "Unknown";
}

}  // namespace

// Found by argument-dependent lookup, so it lives beside AesBackendKind in the global namespace.
static void PrintTo(AesBackendKind kind, std::ostream* out) { *out << KindName(kind); }

namespace {

using oracle::Bytes;

// ---------------------------------------------------------------------------------------------
// Choosing a backend.

struct ChoiceCase {
  const char* Name;
  AesCpuFeatures Features;
  const char* ForcePortable;
  const char* Widest;
  AesBackendKind Expected;
};

// Fields: AesNi, Vaes256, Vaes512, Ssse3, Avx2, Avx512.
constexpr AesCpuFeatures NOTHING{false, false, false, false, false, false};
constexpr AesCpuFeatures NO_AES{false, false, false, true, true, true};
constexpr AesCpuFeatures AES_ONLY{true, false, false, true, false, false};
constexpr AesCpuFeatures AVX2_VAES{true, true, false, true, true, false};
constexpr AesCpuFeatures ALL{true, true, true, true, true, true};
// VAES without AES-NI is not a usable combination: the last blocks of a run need AES-NI.
constexpr AesCpuFeatures VAES_ALONE{false, true, true, true, true, true};
// AVX-512 with VAES but no AVX2 does not occur in practice; each VAES backend stands alone.
constexpr AesCpuFeatures AVX512_VAES_ONLY{true, false, true, true, false, true};

const ChoiceCase CHOICE_CASES[] = {
    {"WidestTheProcessorHas", ALL, nullptr, nullptr, AesBackendKind::Vaes512},
    {"VaesWithoutAvx512", AVX2_VAES, nullptr, nullptr, AesBackendKind::Vaes256},
    {"Avx512VaesWithoutAvx2", AVX512_VAES_ONLY, nullptr, nullptr, AesBackendKind::Vaes512},
    {"AesNiWithoutVaes", AES_ONLY, nullptr, nullptr, AesBackendKind::AesNi},
    {"NoAesInstructionsTakesTheConstantTimePermute", NO_AES, nullptr, nullptr, AesBackendKind::Permute},
    {"NoShuffleEitherLeavesTheTable", NOTHING, nullptr, nullptr, AesBackendKind::Table},
    {"VaesAloneIsNotEnough", VAES_ALONE, nullptr, nullptr, AesBackendKind::Permute},
    {"ForcedPortable", ALL, "1", nullptr, AesBackendKind::Permute},
    {"ForcedPortableWinsOverALimit", ALL, "yes", "vaes512", AesBackendKind::Permute},
    {"ForcedPortableKeepsANarrowerLimit", ALL, "1", "table", AesBackendKind::Table},
    {"ForcedPortableWithoutShuffle", NOTHING, "1", nullptr, AesBackendKind::Table},
    {"ForceSetToZeroIsOff", ALL, "0", nullptr, AesBackendKind::Vaes512},
    {"ForceSetEmptyIsOff", ALL, "", nullptr, AesBackendKind::Vaes512},
    {"LimitedToVaes256", ALL, nullptr, "vaes256", AesBackendKind::Vaes256},
    {"LimitedToAesNi", ALL, nullptr, "aesni", AesBackendKind::AesNi},
    {"LimitedToPortable", ALL, nullptr, "portable", AesBackendKind::Permute},
    {"LimitedToPermute", ALL, nullptr, "permute", AesBackendKind::Permute},
    {"LimitedToTable", ALL, nullptr, "table", AesBackendKind::Table},
    {"LimitAboveWhatTheProcessorHas", AES_ONLY, nullptr, "vaes512", AesBackendKind::AesNi},
    {"LimitSkipsAMissingMiddleBackend", AVX512_VAES_ONLY, nullptr, "vaes256", AesBackendKind::AesNi},
    {"LimitTheProcessorCannotMeet", NO_AES, nullptr, "aesni", AesBackendKind::Permute},
    {"UnknownLimitIsIgnored", ALL, nullptr, "fastest", AesBackendKind::Vaes512},
};

void PrintTo(const ChoiceCase& c, std::ostream* out) { *out << c.Name; }

class AesBackendChoice : public ::testing::TestWithParam<ChoiceCase> {};

TEST_P(AesBackendChoice, FollowsTheFeaturesAndTheEnvironment) {
  const ChoiceCase& c = GetParam();
  EXPECT_EQ(AesChooseBackend(c.Features, c.ForcePortable, c.Widest), c.Expected);
}

INSTANTIATE_TEST_SUITE_P(Cases, AesBackendChoice, ::testing::ValuesIn(CHOICE_CASES),
                         [](const auto& testInfo) { return std::string(testInfo.param.Name); });

TEST(AesBackendDetection, AgreesWithTheCompilersFeatureTests) {
  // An independent reading of the same CPUID bits (and of the register state the system saves).
  __builtin_cpu_init();
  const AesCpuFeatures features = AesDetectCpuFeatures();
  const bool aesNi = __builtin_cpu_supports("aes") != 0 && __builtin_cpu_supports("ssse3") != 0;
  const bool vaes = aesNi && __builtin_cpu_supports("vaes") != 0;
  EXPECT_EQ(features.AesNi, aesNi);
  EXPECT_EQ(features.AesNi && features.Vaes256, vaes && __builtin_cpu_supports("avx2") != 0);
  EXPECT_EQ(features.AesNi && features.Vaes512,
            vaes && __builtin_cpu_supports("avx512f") != 0 && __builtin_cpu_supports("avx512bw") != 0);
  EXPECT_EQ(features.Ssse3, __builtin_cpu_supports("ssse3") != 0);
  EXPECT_EQ(features.Avx2, __builtin_cpu_supports("avx2") != 0);
  EXPECT_EQ(features.Avx512, __builtin_cpu_supports("avx512f") != 0 && __builtin_cpu_supports("avx512bw") != 0);
}

// Restores the automatic choice after a test that switched backends.
class AesBackendSwitch : public ::testing::Test {
 protected:
  void TearDown() override { AesUseAutomaticBackend(); }
};

TEST_F(AesBackendSwitch, UseBackendTakesEffectAndRefusesWhatTheProcessorLacks) {
  const AesCpuFeatures features = AesDetectCpuFeatures();
  for (const auto& [kind, runnable] :
       {std::pair{AesBackendKind::Table, true}, std::pair{AesBackendKind::Permute, features.Ssse3},
        std::pair{AesBackendKind::AesNi, features.AesNi},
        std::pair{AesBackendKind::Vaes256, features.AesNi && features.Vaes256},
        std::pair{AesBackendKind::Vaes512, features.AesNi && features.Vaes512}}) {
    SCOPED_TRACE(KindName(kind));
    ASSERT_TRUE(AesUseBackend(AesBackendKind::Table));
    EXPECT_EQ(AesUseBackend(kind), runnable);
    EXPECT_EQ(AesBackendFor(kind) != nullptr, runnable);
    EXPECT_EQ(AesSelectedBackendKind(), runnable ? kind : AesBackendKind::Table);
  }
  ASSERT_TRUE(AesUseBackend(AesBackendKind::Table));
  EXPECT_EQ(&AesSelectBackend(), &AES_TABLE_BACKEND);
  // The permute kind is its widest register form.
  if (features.Ssse3) {
    ASSERT_TRUE(AesUseBackend(AesBackendKind::Permute));
    EXPECT_EQ(&AesSelectBackend(), AesPermuteBackendFor(features.Avx512 ? 64 : features.Avx2 ? 32 : 16));
  }
  EXPECT_EQ(AesPermuteBackendFor(16) != nullptr, features.Ssse3);
  EXPECT_EQ(AesPermuteBackendFor(32) != nullptr, features.Ssse3 && features.Avx2);
  EXPECT_EQ(AesPermuteBackendFor(64) != nullptr, features.Ssse3 && features.Avx512);
  EXPECT_EQ(AesPermuteBackendFor(8), nullptr);
}

// Sets an environment variable for one scope and puts the old value back afterwards.
class ScopedEnvironment {
 public:
  ScopedEnvironment(const char* name, const char* value) : Name(name) {
    const char* old = std::getenv(name);
    HadValue = old != nullptr;
    OldValue = HadValue ? old : "";
    if (value != nullptr) {
      setenv(name, value, 1);
    } else {
      unsetenv(name);
    }
  }
  ~ScopedEnvironment() {
    if (HadValue) {
      setenv(Name.c_str(), OldValue.c_str(), 1);
    } else {
      unsetenv(Name.c_str());
    }
  }
  ScopedEnvironment(const ScopedEnvironment&) = delete;
  ScopedEnvironment& operator=(const ScopedEnvironment&) = delete;

 private:
  std::string Name;
  std::string OldValue;
  bool HadValue = false;
};

TEST_F(AesBackendSwitch, TheAutomaticChoiceReadsBothVariables) {
  const AesCpuFeatures features = AesDetectCpuFeatures();
  {
    const ScopedEnvironment force("TARNWALL_FORCE_PORTABLE_AES", "1");
    const ScopedEnvironment widest("TARNWALL_AES_BACKEND", nullptr);
    AesUseAutomaticBackend();
    EXPECT_EQ(AesSelectedBackendKind(), features.Ssse3 ? AesBackendKind::Permute : AesBackendKind::Table);
  }
  {
    const ScopedEnvironment force("TARNWALL_FORCE_PORTABLE_AES", nullptr);
    const ScopedEnvironment widest("TARNWALL_AES_BACKEND", "aesni");
    AesUseAutomaticBackend();
    EXPECT_EQ(AesSelectedBackendKind(), features.AesNi ? AesBackendKind::AesNi : AesBackendKind::Permute);
  }
}

// ---------------------------------------------------------------------------------------------
// Every backend on the published vectors of the standard (appendix C: plaintext 00112233...ff,
// key 000102...), through its electronic-codebook run, one block and a run of several copies.

struct PublishedVector {
  uint32_t KeyBits;
  const char* Ciphertext;
};

const PublishedVector PUBLISHED_VECTORS[] = {
    {128, "69c4e0d86a7b0430d8cdb78070b4c55a"},
    {192, "dda97ca4864cdfe06eaf70a0ec0d7191"},
    {256, "8ea2b7ca516745bfeafc49904b496089"},
};

class EveryBackend : public ::testing::TestWithParam<AesBackendKind> {};

TEST_P(EveryBackend, GivesThePublishedVectors) {
  const AesBackend* backend = AesBackendFor(GetParam());
  if (backend == nullptr) {
    GTEST_SKIP() << "this processor cannot run the backend";
  }
  const Bytes key = oracle::FromHex("000102030405060708090a0b0c0d0e0f101112131415161718191a1b1c1d1e1f");
  const Bytes block = oracle::FromHex("00112233445566778899aabbccddeeff");
  for (const PublishedVector& vector : PUBLISHED_VECTORS) {
    SCOPED_TRACE(vector.KeyBits);
    uint32_t encrypt[AES_SCHEDULE_WORDS];
    uint32_t decrypt[AES_SCHEDULE_WORDS];
    const int32_t rounds = AesSetEncryptKey(vector.KeyBits, encrypt, key.data());
    AesSetDecryptKey(vector.KeyBits, decrypt, key.data());
    const Bytes expected = oracle::FromHex(vector.Ciphertext);
    for (const uint32_t copies : {1U, 37U}) {
      Bytes plain;
      Bytes cipher;
      for (uint32_t i = 0; i < copies; ++i) {
        plain.insert(plain.end(), block.begin(), block.end());
        cipher.insert(cipher.end(), expected.begin(), expected.end());
      }
      Bytes data(plain.size());
      backend->EcbEncrypt(encrypt, rounds, data.data(), plain.data(), copies);
      EXPECT_EQ(data, cipher) << copies << " blocks";
      backend->EcbDecrypt(decrypt, rounds, data.data(), data.data(), copies);
      EXPECT_EQ(data, plain) << copies << " blocks";
    }
  }
}

INSTANTIATE_TEST_SUITE_P(Kinds, EveryBackend,
                         ::testing::Values(AesBackendKind::Table, AesBackendKind::Permute, AesBackendKind::AesNi,
                                           AesBackendKind::Vaes256, AesBackendKind::Vaes512),
                         [](const auto& testInfo) { return KindName(testInfo.param); });

// ---------------------------------------------------------------------------------------------
// Every other backend, and every register form of the permute one, against the table backend.

// A buffer placed at a chosen misalignment with guard bytes on both sides, so that a backend
// writing outside its run is caught.
class GuardedBuffer {
 public:
  static constexpr size_t GUARD = 80;
  static constexpr uint8_t GUARD_BYTE = 0xC5;

  GuardedBuffer(size_t size, size_t offset)
      : Storage(size + offset + 2 * GUARD, GUARD_BYTE), Size(size), Offset(offset + GUARD) {}
  uint8_t* Data() { return Storage.data() + Offset; }
  Bytes Contents() const { return Bytes(Storage.data() + Offset, Storage.data() + Offset + Size); }
  void Fill(const Bytes& bytes) { std::copy(bytes.begin(), bytes.end(), Data()); }
  bool GuardsIntact() const {
    const auto untouched = [](uint8_t b) { return b == GUARD_BYTE; };
    const uint8_t* start = Storage.data();
    return std::all_of(start, start + Offset, untouched) &&
           std::all_of(start + Offset + Size, start + Storage.size(), untouched);
  }

 private:
  Bytes Storage;
  size_t Size;
  size_t Offset;
};

struct Schedules {
  uint32_t KeyBits;
  Bytes Key;
  int32_t Rounds;
  uint32_t Encrypt[AES_SCHEDULE_WORDS];
  uint32_t Decrypt[AES_SCHEDULE_WORDS];
};

Schedules MakeSchedules(uint32_t keyBits, std::mt19937& random) {
  Schedules s{keyBits, oracle::RandomBytes(random, keyBits / 8), 0, {}, {}};
  s.Rounds = AesSetEncryptKey(keyBits, s.Encrypt, s.Key.data());
  AesSetDecryptKey(keyBits, s.Decrypt, s.Key.data());
  return s;
}

// One sector run: where it starts, how it is laid out, and how the buffers are placed.
struct SectorRun {
  WhiteningScheme Scheme;
  uint32_t SectorSize;
  uint32_t SectorCount;
  uint32_t FirstSector;
  size_t Misalignment;
  bool InPlace;
};

std::ostream& operator<<(std::ostream& out, const SectorRun& run) {
  return out << "scheme " << static_cast<int>(run.Scheme) << " size " << run.SectorSize << " count " << run.SectorCount
             << " first " << run.FirstSector << " misalignment " << run.Misalignment
             << (run.InPlace ? " in place" : " out of place");
}

struct BackendCase {
  const char* Name;
  AesBackendKind Kind;
  uint32_t PermuteBytes;  // the register form of the permute backend, 0 for the other kinds
};

void PrintTo(const BackendCase& c, std::ostream* out) { *out << c.Name; }

const AesBackend* BackendOf(const BackendCase& c) {
  return (c.PermuteBytes != 0) ? AesPermuteBackendFor(c.PermuteBytes) : AesBackendFor(c.Kind);
}

class ComparedBackend : public ::testing::TestWithParam<BackendCase> {
 protected:
  void SetUp() override {
    Backend = BackendOf(GetParam());
    if (Backend == nullptr) {
      GTEST_SKIP() << "this processor cannot run the backend";
    }
  }
  void TearDown() override { AesUseAutomaticBackend(); }

  // Enciphers and deciphers one run with the backend under test and with the table one and
  // expects the same bytes at every step, the plaintext back, and nothing touched outside.
  void ExpectSameAsTable(const Schedules& key, const SectorRun& run, std::mt19937& random) const {
    SCOPED_TRACE(::testing::Message() << key.KeyBits << "-bit key, " << run);
    const size_t size = size_t{run.SectorSize} * run.SectorCount;
    const Bytes plain = oracle::RandomBytes(random, size);
    GuardedBuffer source(size, run.Misalignment);
    GuardedBuffer target(size, (run.Misalignment * 5 + 3) % 64);
    source.Fill(plain);
    GuardedBuffer& result = run.InPlace ? source : target;
    uint8_t* output = result.Data();
    // The table backend works on a copy of what the tested one starts from, so that bytes a
    // sector size leaves alone compare equal too.
    Bytes expected = result.Contents();
    Backend->SectorEncrypt(key.Encrypt, key.Rounds, run.Scheme, output, source.Data(), run.FirstSector, run.SectorCount,
                           run.SectorSize);
    AES_TABLE_BACKEND.SectorEncrypt(key.Encrypt, key.Rounds, run.Scheme, expected.data(),
                                    run.InPlace ? expected.data() : plain.data(), run.FirstSector, run.SectorCount,
                                    run.SectorSize);
    ASSERT_EQ(result.Contents(), expected);
    if (!run.InPlace) {
      ASSERT_EQ(source.Contents(), plain) << "the input was modified";
    }

    Backend->SectorDecrypt(key.Decrypt, key.Rounds, run.Scheme, output, run.FirstSector, run.SectorCount,
                           run.SectorSize);
    AES_TABLE_BACKEND.SectorDecrypt(key.Decrypt, key.Rounds, run.Scheme, expected.data(), run.FirstSector,
                                    run.SectorCount, run.SectorSize);
    ASSERT_EQ(result.Contents(), expected);
    if (run.SectorSize % 16 == 0) {
      ASSERT_EQ(result.Contents(), plain);
    }
    EXPECT_TRUE(source.GuardsIntact());
    EXPECT_TRUE(target.GuardsIntact());
  }

  const AesBackend* Backend = nullptr;
};

constexpr WhiteningScheme BOTH_SCHEMES[] = {WhiteningScheme::SectorOffset, WhiteningScheme::ByteAddress};

// Chosen shapes: the four sector sizes with short and long runs, sector numbers that wrap at
// 2^32, byte addresses that cross 2^32, and sizes outside the usual contract whose runs end in
// a part register or a lone block.
struct RunShape {
  uint32_t SectorSize;
  uint32_t SectorCount;
  uint32_t FirstSector;
};

const RunShape RUN_SHAPES[] = {
    {512, 1, 0},
    {512, 300, 0xFFFFFF00},
    {1024, 37, 0x003FFFFF},
    {2048, 9, 0xFFFFFFFC},
    {4096, 65, 12345},
    {4096, 3, 0xFFFFFFFF},
    {512, 2, 0x00800000},
    {16, 5, 7},
    {48, 3, 0xFFFFFFFE},
    {528, 4, 2},
    {520, 3, 9},
    {1040, 2, 0x7FFFFFFF},
};

TEST_P(ComparedBackend, SectorRunsMatchTheTableBackend) {
  std::mt19937 random(0x41455331);
  size_t caseIndex = 0;
  for (const uint32_t keyBits : {128U, 192U, 256U}) {
    const Schedules key = MakeSchedules(keyBits, random);
    for (const WhiteningScheme scheme : BOTH_SCHEMES) {
      for (const RunShape& shape : RUN_SHAPES) {
        ++caseIndex;
        const SectorRun run{
            scheme, shape.SectorSize, shape.SectorCount, shape.FirstSector, (caseIndex * 7) % 64, caseIndex % 2 == 0};
        ExpectSameAsTable(key, run, random);
        if (HasFatalFailure()) return;
      }
    }
  }
}

TEST_P(ComparedBackend, RandomSectorRunsMatchTheTableBackend) {
  std::mt19937 random(0x56414553);
  const uint32_t sizes[] = {512, 1024, 2048, 4096};
  for (int trial = 0; trial < 60; ++trial) {
    const Schedules key = MakeSchedules(128U + 64U * static_cast<uint32_t>(trial % 3), random);
    const uint32_t sectorSize = sizes[random() % 4];
    // Mostly short runs as the read and write paths see them, now and then several hundred.
    const uint32_t count =
        (trial % 10 == 0) ? 100 + static_cast<uint32_t>(random() % 400) : 1 + static_cast<uint32_t>(random() % 16);
    const uint32_t firstSector =
        (trial % 4 == 0) ? 0xFFFFFFFFU - static_cast<uint32_t>(random() % 8) : static_cast<uint32_t>(random());
    const SectorRun run{BOTH_SCHEMES[trial % 2], sectorSize, count, firstSector, random() % 64U, random() % 2 == 0};
    ExpectSameAsTable(key, run, random);
    if (HasFatalFailure()) return;
  }
}

TEST_P(ComparedBackend, EcbRunsMatchOpenSslAndTheTableBackend) {
  std::mt19937 random(0x45434231);
  // Counts around every register and step width: 1, 2, 4, 8, 16 and 32 blocks.
  const uint32_t blockCounts[] = {1, 2, 3, 4, 5, 7, 8, 9, 16, 31, 32, 33, 36, 63, 64, 65, 257};
  size_t caseIndex = 0;
  for (const uint32_t keyBits : {128U, 192U, 256U}) {
    const Schedules key = MakeSchedules(keyBits, random);
    for (const uint32_t blocks : blockCounts) {
      ++caseIndex;
      const bool inPlace = caseIndex % 2 == 0;
      SCOPED_TRACE(::testing::Message() << keyBits << "-bit key, " << blocks << " blocks"
                                        << (inPlace ? " in place" : " out of place"));
      const size_t size = 16 * size_t{blocks};
      const Bytes plain = oracle::RandomBytes(random, size);
      GuardedBuffer source(size, caseIndex % 16);
      GuardedBuffer target(size, (caseIndex * 3) % 64);
      source.Fill(plain);
      uint8_t* output = inPlace ? source.Data() : target.Data();
      GuardedBuffer& result = inPlace ? source : target;

      Backend->EcbEncrypt(key.Encrypt, key.Rounds, output, source.Data(), blocks);
      const Bytes cipher = oracle::Ecb(true, keyBits, key.Key.data(), plain);
      ASSERT_EQ(result.Contents(), cipher);
      Bytes portable(size);
      AES_TABLE_BACKEND.EcbEncrypt(key.Encrypt, key.Rounds, portable.data(), plain.data(), blocks);
      ASSERT_EQ(portable, cipher);

      Backend->EcbDecrypt(key.Decrypt, key.Rounds, output, output, blocks);
      ASSERT_EQ(result.Contents(), plain);
      EXPECT_TRUE(source.GuardsIntact());
      EXPECT_TRUE(target.GuardsIntact());
    }
  }
}

TEST_P(ComparedBackend, SectorRunsMatchTheOracleThroughTheSectorCipher) {
  // The whole path a driver takes: a context, the selected backend, the sector cipher.
  ASSERT_TRUE(AesUseBackend(GetParam().Kind));
  std::mt19937 random(0x4F52434C);
  for (const uint32_t keyBits : {128U, 192U, 256U}) {
    const Bytes key = oracle::RandomBytes(random, keyBits / 8);
    CipherContext context{};
    CipherInit(&context, keyBits, key.data(), static_cast<int32_t>(key.size()));
    const Bytes plain = oracle::RandomBytes(random, 3 * 2048);
    Bytes data = plain;
    SectorEncrypt(&context, data.data(), data.data(), 0xFFFFFFFE, 3, 2048);
    EXPECT_EQ(data, oracle::Sectors(true, keyBits, key.data(), plain, 0xFFFFFFFE, 2048)) << keyBits;
    SectorDecrypt(&context, data.data(), 0xFFFFFFFE, 3, 2048);
    EXPECT_EQ(data, plain) << keyBits;
  }
}

TEST_P(ComparedBackend, RefusesARoundCountItCannotRun) {
  // The schedule array holds 15 round keys; a count outside 10, 12, 14 must not read past it.
  uint32_t schedule[AES_SCHEDULE_WORDS] = {};
  Bytes data(512, 0x3A);
  for (const int32_t rounds : {0, 11, 15, 16, -1}) {
    Backend->SectorEncrypt(schedule, rounds, WhiteningScheme::ByteAddress, data.data(), data.data(), 0, 1, 512);
    Backend->SectorDecrypt(schedule, rounds, WhiteningScheme::SectorOffset, data.data(), 0, 1, 512);
    Backend->EcbEncrypt(schedule, rounds, data.data(), data.data(), 32);
    Backend->EcbDecrypt(schedule, rounds, data.data(), data.data(), 32);
  }
  EXPECT_EQ(data, Bytes(512, 0x3A));
}

const BackendCase COMPARED_BACKENDS[] = {
    {"Permute16", AesBackendKind::Permute, 16}, {"Permute32", AesBackendKind::Permute, 32},
    {"Permute64", AesBackendKind::Permute, 64}, {"AesNi", AesBackendKind::AesNi, 0},
    {"Vaes256", AesBackendKind::Vaes256, 0},    {"Vaes512", AesBackendKind::Vaes512, 0},
};

INSTANTIATE_TEST_SUITE_P(Kinds, ComparedBackend, ::testing::ValuesIn(COMPARED_BACKENDS),
                         [](const auto& testInfo) { return std::string(testInfo.param.Name); });

}  // namespace
