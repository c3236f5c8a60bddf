// benchmark: how fast this machine enciphers sectors with each AES backend the processor can run,
// and what one key derivation costs, so that a person can judge the tool's speed and the price of
// a passphrase guess. Everything runs in memory; no medium is touched.
#include <sodium.h>

#include <chrono>
#include <cstdio>
#include <vector>

#include "crypto/aes.h"
#include "crypto/aes_backend.h"
#include "tools/tarnwall/build_hooks.h"
#include "tools/tarnwall/commands.h"
#include "tools/tarnwall/key_source.h"
#include "tools/tarnwall/tool_error.h"

namespace tarnwall {
namespace {

// Sector size given to the cipher calls; the MiB/s figure assumes it too.
constexpr std::uint32_t SECTOR_BYTES = 512;
constexpr std::uint32_t BUFFER_SECTORS = 2048;  // 1 MiB per call
// Each figure keeps calling for at least this long, so fast backends make many calls and slow ones
// at least one.
constexpr double SECONDS_PER_MEASUREMENT = 0.25;

struct BackendName {
  AesBackendKind Kind;
  const char* Name;
};
// Row order of the table; every kind is tried, and one the processor cannot run prints a line
// saying so.
constexpr BackendName BACKENDS[] = {
    {AesBackendKind::Table, "table"},
    {AesBackendKind::Permute, "permute"},
    {AesBackendKind::AesNi, "aesni"},
    {AesBackendKind::Vaes256, "vaes256"},
    {AesBackendKind::Vaes512, "vaes512"},
};

using Clock = std::chrono::steady_clock;

// Runs `work` (one call moves one buffer) until the measurement time is up; MiB/s.
template <typename Work>
double MebibytesPerSecond(Work work) {
  const auto start = Clock::now();
  std::uint64_t calls = 0;
  double seconds = 0;
  do {
    // Each call starts at the sector after the previous call's last, so each buffer is whitened
    // with new sector numbers.
    work(static_cast<std::uint32_t>(calls * BUFFER_SECTORS));
    ++calls;
    seconds = std::chrono::duration<double>(Clock::now() - start).count();
  } while (seconds < SECONDS_PER_MEASUREMENT);
  // One call moves 2048 × 512 bytes = 1 MiB, so 1000 calls in 0.25 s give 4000 MiB/s; the do-while
  // ensures at least one call before dividing.
  return static_cast<double>(calls) * BUFFER_SECTORS * SECTOR_BYTES / (1024.0 * 1024.0) / seconds;
}

void MeasureBackend(const BackendName& backend, unsigned keyBits) {
  const AesBackend* cipher = AesBackendFor(backend.Kind);
  if (!cipher) {
    std::printf("%10s %4ub %16s\n", backend.Name, keyBits, "not available on this processor");
    return;
  }
  std::vector<std::uint8_t> key(AES_MAX_KEY_BYTES);
  randombytes_buf(key.data(), key.size());
  std::uint32_t encryptSchedule[AES_SCHEDULE_WORDS];
  std::uint32_t decryptSchedule[AES_SCHEDULE_WORDS];
  // The round count returned for the encrypt schedule is reused for decryption, as both come from
  // the same key size.
  const std::int32_t rounds = AesSetEncryptKey(keyBits, encryptSchedule, key.data());
  AesSetDecryptKey(keyBits, decryptSchedule, key.data());
  // Each key size is timed with the whitening scheme it is paired with here: SectorOffset for 128
  // bits, ByteAddress otherwise.
  const WhiteningScheme scheme = keyBits == 128 ? WhiteningScheme::SectorOffset : WhiteningScheme::ByteAddress;
  std::vector<std::uint8_t> buffer(std::size_t{BUFFER_SECTORS} * SECTOR_BYTES, 0x5A);
  // Encryption works in place on the 0x5A-filled buffer; decryption then runs on the result, and
  // the contents do not matter to the timing.
  const double encrypt = MebibytesPerSecond([&](std::uint32_t first) {
    cipher->SectorEncrypt(encryptSchedule, rounds, scheme, buffer.data(), buffer.data(), first, BUFFER_SECTORS,
                          SECTOR_BYTES);
  });
  const double decrypt = MebibytesPerSecond([&](std::uint32_t first) {
    cipher->SectorDecrypt(decryptSchedule, rounds, scheme, buffer.data(), first, BUFFER_SECTORS, SECTOR_BYTES);
  });
  // Schedules and key are wiped before printing, although the key is random and used only here.
  sodium_memzero(encryptSchedule, sizeof encryptSchedule);
  sodium_memzero(decryptSchedule, sizeof decryptSchedule);
  sodium_memzero(key.data(), key.size());
  std::printf("%10s %4ub %10.1f MiB/s %10.1f MiB/s%s\n", backend.Name, keyBits, encrypt, decrypt,
              AesSelectedBackendKind() == backend.Kind ? "   (used)" : "");
}

}  // namespace

void RunBenchmark() {
  // libsodium must be initialised before randombytes_buf in MeasureBackend.
  if (sodium_init() < 0) throw ToolError("libsodium could not be initialised");
  std::printf("# Tests are approximate and use memory only (no storage I/O); one core.\n");
  const KdfParameters kdf = CurrentKdfParameters();
  const char passphrase[] = "benchmark passphrase";
  std::uint8_t key[32];
  const auto start = Clock::now();
  // One derivation with the current parameters is timed; sizeof - 1 leaves out the terminating
  // NUL.
  DeriveKey({reinterpret_cast<const std::uint8_t*>(passphrase), sizeof passphrase - 1}, key);
  const double seconds = std::chrono::duration<double>(Clock::now() - start).count();
  sodium_memzero(key, sizeof key);
  // Guesses per second is the inverse of one derivation: 0.5 s per key gives 2.0.
  std::printf("Argon2id %llu passes, %zu KiB, 1 thread: %.3f s per key (%.1f guesses per second per core)\n",
              kdf.Passes, kdf.MemoryKiB, seconds, seconds > 0 ? 1.0 / seconds : 0.0);
  std::printf("%10s %5s %16s %16s\n", "backend", "key", "encryption", "decryption");
  for (const BackendName& backend : BACKENDS) {
    // Five backends times two key sizes give ten rows.
    for (unsigned keyBits : {128u, 256u}) MeasureBackend(backend, keyBits);
  }
}

}  // namespace tarnwall
