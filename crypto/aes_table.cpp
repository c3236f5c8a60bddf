// The table-driven backend in portable C++ (not constant time, see aes_backend.h): sector runs
// with their whitening folded into the key additions, and electronic-codebook runs. The whitening scheme is chosen once
// per call by instantiating the sector loops for each scheme.
#include "crypto/aes.h"
#include "crypto/aes_backend.h"
#include "crypto/aes_backend_wiping.h"
#include "crypto/aes_rounds.h"

namespace {

AES_INLINE uint32_t ReverseBytes(uint32_t value) { return __builtin_bswap32(value); }

// Scheme 1: word 0 carries the sector number, word 1 the byte offset 16 x j of the block.
struct SectorOffsetWhitening {
  uint32_t Sector = 0;
  AES_INLINE void StartSector(uint32_t sector, uint32_t /*sectorSize*/) { Sector = sector; }
  AES_INLINE AesWords Block(uint32_t index) const { return {Sector, 16U * index, 0, 0}; }
};

// Scheme 2: T = n x sectorSize + j as a full 64-bit value, stored little-endian in bytes 0-7,
// with "QX" in bytes 12-13. Seen as big-endian state words that is each half of T byte-reversed.
struct ByteAddressWhitening {
  static constexpr uint32_t QX_WORD = 0x51580000U;
  uint64_t SectorAddress = 0;
  AES_INLINE void StartSector(uint32_t sector, uint32_t sectorSize) {
    SectorAddress = uint64_t{sector} * uint64_t{sectorSize};
  }
  AES_INLINE AesWords Block(uint32_t index) const {
    const uint64_t counter = SectorAddress + index;
    return {ReverseBytes(static_cast<uint32_t>(counter)), ReverseBytes(static_cast<uint32_t>(counter >> 32)), 0,
            QX_WORD};
  }
};

// Each sector holds sectorSize / 16 whole blocks; a sector size that is not a multiple of 16
// leaves its last few bytes untouched, so no byte outside the caller's sectors is ever touched.
template <typename Whitening>
void EncryptSectors(const uint32_t* schedule, int32_t rounds, uint8_t* output, const uint8_t* input,
                    uint32_t firstSector, uint32_t sectorCount, uint32_t sectorSize) {
  const AesWords firstKey = RoundKeyWords(schedule);
  const AesWords lastKey = RoundKeyWords(schedule + 4 * rounds);
  const uint32_t blocksPerSector = sectorSize / AES_BLOCK_BYTES;
  Whitening whitening;
  uint32_t sector = firstSector;
  for (uint32_t done = 0; done < sectorCount; ++done, ++sector) {
    whitening.StartSector(sector, sectorSize);
    for (uint32_t block = 0; block < blocksPerSector; ++block) {
      const AesWords key = XorWords(firstKey, whitening.Block(block));
      const AesWords state = XorWords(LoadBlock(input + 16U * block), key);
      StoreBlock(output + 16U * block, EncryptRounds(state, schedule, rounds, lastKey));
    }
    input += sectorSize;
    output += sectorSize;
  }
}

template <typename Whitening>
void DecryptSectors(const uint32_t* schedule, int32_t rounds, uint8_t* buffer, uint32_t firstSector,
                    uint32_t sectorCount, uint32_t sectorSize) {
  const AesWords firstKey = RoundKeyWords(schedule);
  const AesWords lastKey = RoundKeyWords(schedule + 4 * rounds);
  const uint32_t blocksPerSector = sectorSize / AES_BLOCK_BYTES;
  Whitening whitening;
  uint32_t sector = firstSector;
  for (uint32_t done = 0; done < sectorCount; ++done, ++sector) {
    whitening.StartSector(sector, sectorSize);
    for (uint32_t block = 0; block < blocksPerSector; ++block) {
      uint8_t* data = buffer + 16U * block;
      const AesWords key = XorWords(lastKey, whitening.Block(block));
      StoreBlock(data, DecryptRounds(XorWords(LoadBlock(data), firstKey), schedule, rounds, key));
    }
    buffer += sectorSize;
  }
}

[[gnu::noinline]] void PortableSectorEncrypt(const uint32_t* schedule, int32_t rounds, WhiteningScheme scheme,
                                             uint8_t* output, const uint8_t* input, uint32_t firstSector,
                                             uint32_t sectorCount, uint32_t sectorSize) {
  if (scheme == WhiteningScheme::SectorOffset) {
    EncryptSectors<SectorOffsetWhitening>(schedule, rounds, output, input, firstSector, sectorCount, sectorSize);
  } else {
    EncryptSectors<ByteAddressWhitening>(schedule, rounds, output, input, firstSector, sectorCount, sectorSize);
  }
}

[[gnu::noinline]] void PortableSectorDecrypt(const uint32_t* schedule, int32_t rounds, WhiteningScheme scheme,
                                             uint8_t* buffer, uint32_t firstSector, uint32_t sectorCount,
                                             uint32_t sectorSize) {
  if (scheme == WhiteningScheme::SectorOffset) {
    DecryptSectors<SectorOffsetWhitening>(schedule, rounds, buffer, firstSector, sectorCount, sectorSize);
  } else {
    DecryptSectors<ByteAddressWhitening>(schedule, rounds, buffer, firstSector, sectorCount, sectorSize);
  }
}

[[gnu::noinline]] void PortableEcbEncrypt(const uint32_t* schedule, int32_t rounds, uint8_t* output,
                                          const uint8_t* input, uint32_t blockCount) {
  const AesWords firstKey = RoundKeyWords(schedule);
  const AesWords lastKey = RoundKeyWords(schedule + 4 * rounds);
  for (uint32_t block = 0; block < blockCount; ++block) {
    const uint32_t offset = 16U * block;
    const AesWords state = XorWords(LoadBlock(input + offset), firstKey);
    StoreBlock(output + offset, EncryptRounds(state, schedule, rounds, lastKey));
  }
}

[[gnu::noinline]] void PortableEcbDecrypt(const uint32_t* schedule, int32_t rounds, uint8_t* output,
                                          const uint8_t* input, uint32_t blockCount) {
  const AesWords firstKey = RoundKeyWords(schedule);
  const AesWords lastKey = RoundKeyWords(schedule + 4 * rounds);
  for (uint32_t block = 0; block < blockCount; ++block) {
    const uint32_t offset = 16U * block;
    const AesWords state = XorWords(LoadBlock(input + offset), firstKey);
    StoreBlock(output + offset, DecryptRounds(state, schedule, rounds, lastKey));
  }
}

}  // namespace

// Its kernels were measured to use up to 264 bytes of stack in an optimised build.
const AesBackend AES_TABLE_BACKEND =
    WipingBackend<512, PortableSectorEncrypt, PortableSectorDecrypt, PortableEcbEncrypt, PortableEcbDecrypt>();
