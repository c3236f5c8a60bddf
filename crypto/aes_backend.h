// The one dispatch point for the bulk AES work. A backend enciphers runs of blocks for the sector
// and buffer ciphers; every backend takes the same arguments and must give identical bytes. The
// portable table-driven backend is the only one today; a hardware backend (AES-NI) can be added
// behind AesSelectBackend without touching the callers: the schedules hold the standard round
// keys (the decryption schedule is the equivalent inverse cipher's, as such instructions expect),
// only as big-endian words.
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
extern const AesBackend AES_PORTABLE_BACKEND;

// The backend the ciphers use. rounds given to any backend must be 10, 12 or 14.
const AesBackend& AesSelectBackend();
