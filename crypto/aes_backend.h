// The one dispatch point for the bulk AES work. A backend enciphers runs of blocks for the sector
// and buffer ciphers; every backend takes the same arguments and gives identical bytes. The
// schedules hold the standard round keys as big-endian words (the decryption schedule is the
// equivalent inverse cipher's, which is what the AES instructions expect); the hardware backends
// byte-swap them once per call.
//
// Backends:
//   table     table-driven C++, runs everywhere. Its table lookups are indexed by key and data,
//             so its timing leaks through the cache: kept for comparison and for processors
//             without SSSE3, never chosen where anything else runs;
//   permute   constant-time vector permute: the AES rounds from byte shuffles (SSSE3, on 16-,
//             32- or 64-byte registers as the processor allows); the choice without AES
//             instructions;
//   aesni     AES-NI on 16-byte registers, eight blocks in flight;
//   vaes256   VAES on 32-byte AVX2 registers, 16 blocks in flight (VAES without AVX-512);
//   vaes512   VAES on 64-byte AVX-512 registers, 32 blocks in flight.
// All but the table backend take constant time: no branch or memory address depends on key or
// data. The key expansions (aes.h) are constant time on every backend.
//
// Selection. The first call of AesSelectBackend picks the widest backend the processor has (and
// the operating system supports), once. Two environment variables, read at that moment, narrow
// the choice for tests and benchmarks:
//   TARNWALL_FORCE_PORTABLE_AES=1          use no AES instructions: the permute backend (the
//                                          table one on a processor without SSSE3);
//   TARNWALL_AES_BACKEND=table|permute|portable|aesni|vaes256|vaes512
//                                          use at most the named backend (the widest the
//                                          processor has at or below it); "portable" is
//                                          "permute".
// AesUseBackend and AesUseAutomaticBackend let a test switch backends in-process.
#pragma once

#include <cstdint>

// Which whitening the sector cipher applies (see sector_cipher.h).
enum class WhiteningScheme : uint8_t {
  SectorOffset = 1,  // sector number and byte offset of the block, big-endian (128-bit keys)
  ByteAddress = 2,   // 64-bit byte address of the sector plus block index, little-endian, "QX"
};

struct AesBackend {
  // Enciphers sectorCount sectors of sectorSize bytes from input to output (may be the same
  // buffer) with the whitening of scheme; schedule/rounds as from AesSetEncryptKey.
  void (*SectorEncrypt)(const uint32_t* schedule, int32_t rounds, WhiteningScheme scheme, uint8_t* output,
                        const uint8_t* input, uint32_t firstSector, uint32_t sectorCount, uint32_t sectorSize);
  // Deciphers sectors in place; schedule/rounds as from AesSetDecryptKey.
  void (*SectorDecrypt)(const uint32_t* schedule, int32_t rounds, WhiteningScheme scheme, uint8_t* buffer,
                        uint32_t firstSector, uint32_t sectorCount, uint32_t sectorSize);
  // Enciphers blockCount independent 16-byte blocks (electronic codebook).
  void (*EcbEncrypt)(const uint32_t* schedule, int32_t rounds, uint8_t* output, const uint8_t* input,
                     uint32_t blockCount);
  // Deciphers blockCount independent 16-byte blocks with a decryption schedule.
  void (*EcbDecrypt)(const uint32_t* schedule, int32_t rounds, uint8_t* output, const uint8_t* input,
                     uint32_t blockCount);
};

// The table-driven backend, written in portable C++.
extern const AesBackend AES_TABLE_BACKEND;
// The vector-permute backend on 16-, 32- and 64-byte registers (SSSE3, AVX2, AVX-512 BW).
extern const AesBackend AES_PERMUTE_SSSE3_BACKEND;
extern const AesBackend AES_PERMUTE_AVX2_BACKEND;
extern const AesBackend AES_PERMUTE_AVX512_BACKEND;
// The hardware backends. Calling one on a processor without its instructions faults: obtain
// them through AesBackendFor or AesSelectBackend, which check.
extern const AesBackend AES_NI_BACKEND;
extern const AesBackend AES_VAES256_BACKEND;
extern const AesBackend AES_VAES512_BACKEND;

// The backends from narrowest to widest.
enum class AesBackendKind : uint8_t { Table, Permute, AesNi, Vaes256, Vaes512 };

// What the processor and operating system offer the hardware backends. Both VAES backends also
// need AES-NI: the last blocks of a run go through it.
struct AesCpuFeatures {
  bool AesNi;    // AES and SSSE3 instructions
  bool Vaes256;  // VAES and AVX2, and 32-byte register state saved by the system
  bool Vaes512;  // VAES with AVX-512 F and BW, and 64-byte register state saved by the system
  bool Ssse3;    // the byte shuffle of the permute backend
  bool Avx2;     // AVX2, and 32-byte register state saved by the system
  bool Avx512;   // AVX-512 F and BW, and 64-byte register state saved by the system
};

// Reads the processor's features (CPUID, and XGETBV for the register state the system saves).
AesCpuFeatures AesDetectCpuFeatures();

// The backend to use.
//   features:      what the processor offers.
//   forcePortable: the value of TARNWALL_FORCE_PORTABLE_AES, or null when it is not set; any
//                  value other than "" and "0" caps the choice at the permute backend.
//   widest:        the value of TARNWALL_AES_BACKEND, or null; "table", "permute", "portable",
//                  "aesni", "vaes256" or "vaes512" caps the choice, any other value is ignored.
// Returns the widest backend that the features allow within those limits.
AesBackendKind AesChooseBackend(AesCpuFeatures features, const char* forcePortable, const char* widest);

// The backend the ciphers use: chosen on the first call from the processor's features and the
// environment, then kept. rounds given to any backend must be 10, 12 or 14.
const AesBackend& AesSelectBackend();

// The kind of the backend AesSelectBackend returns.
AesBackendKind AesSelectedBackendKind();

// The backend of kind, or null when this processor cannot run it. For the permute kind, the
// widest register form the processor has.
const AesBackend* AesBackendFor(AesBackendKind kind);

// The permute backend on registers of registerBytes (16, 32 or 64), or null when this processor
// cannot run that form (or for another size). For tests and benchmarks that compare the forms.
const AesBackend* AesPermuteBackendFor(uint32_t registerBytes);

// Makes AesSelectBackend return the permute backend on registers of registerBytes, as
// AesUseBackend does for a kind. Returns false, and changes nothing, when this processor cannot
// run that form.
bool AesUsePermuteBackend(uint32_t registerBytes);

// Makes AesSelectBackend return the backend of kind from now on. Returns false, and changes
// nothing, when this processor cannot run it. For tests and benchmarks; not to be called while
// ciphers run on other threads.
bool AesUseBackend(AesBackendKind kind);

// Forgets the choice, so that the next AesSelectBackend chooses again from the processor and the
// environment.
void AesUseAutomaticBackend();
