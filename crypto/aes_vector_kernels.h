// The bulk AES work of the hardware backends, written once over a vector policy V whose register
// holds V::LANES blocks side by side: the 16-byte AES-NI registers (AesXmm, below) and the 32- and
// 64-byte VAES registers (aes_vaes256.cpp, aes_vaes512.cpp). Each backend file includes this
// header inside its own instruction-set target region, so everything here is compiled for the
// instructions of that backend and none of it runs on a processor without them. For the same
// reason the header is wrapped in an unnamed namespace: every including file keeps its own copy,
// and the linker can never merge a wider build of a helper into the code that must run on plain
// AES-NI. Including it outside such a region fails to compile (the intrinsics refuse to inline).
//
// Sector runs fold their whitening into the first key addition (encryption) or the last one
// (decryption), as the table path does. The whitening comes from the sector number and the block
// index only, and the instructions take constant time, so nothing depends on key or data.
//
// A policy V provides, all always-inline: the register operations of aes_vector_lanes.h, WIDE
// (registers kept in flight), Narrow (the one-block policy for a run's last few blocks), and
// Encrypt, EncryptLast, Decrypt, DecryptLast (one round of the AES instructions' meaning on every
// lane). The hardware policies use the AES instructions; the vector-permute ones compute the same
// rounds from byte shuffles (aes_permute_rounds.h).
#pragma once

#include <immintrin.h>

#include <cstdint>

#include "crypto/aes.h"
#include "crypto/aes_backend.h"
#include "crypto/aes_vector_lanes.h"
#include "crypto/secure_wipe.h"

#define AES_VECTOR_INLINE [[gnu::always_inline]] inline

namespace {

// The round keys of one schedule in the byte order the instructions take. The schedule holds
// big-endian words as native integers, so each word is byte-swapped once per call here; the copy
// is wiped when the call ends.
struct AesVectorKeys {
  __m128i Round[AES_ROUNDS_256 + 1];
  int32_t Rounds;
};

// Reverses the bytes of each 32-bit word: native schedule words <-> the block's byte order.
AES_VECTOR_INLINE __m128i WordByteSwapMask() {
  return _mm_setr_epi8(3, 2, 1, 0, 7, 6, 5, 4, 11, 10, 9, 8, 15, 14, 13, 12);
}

// False (and nothing loaded) for a round count the schedule array cannot hold.
AES_VECTOR_INLINE bool LoadVectorKeys(const uint32_t* schedule, int32_t rounds, AesVectorKeys* keys) {
  if (rounds != AES_ROUNDS_128 && rounds != AES_ROUNDS_192 && rounds != AES_ROUNDS_256) {
    return false;
  }
  keys->Rounds = rounds;
  for (int32_t r = 0; r <= rounds; ++r) {
    const __m128i words = _mm_loadu_si128(reinterpret_cast<const __m128i*>(schedule + 4 * r));
    keys->Round[r] = _mm_shuffle_epi8(words, WordByteSwapMask());
  }
  return true;
}

// One block per register: AES-NI on 16-byte registers. Eight registers in flight hide the
// latency of the round instruction.
struct AesXmm : XmmLanes {
  using Narrow = AesXmm;
  static constexpr uint32_t WIDE = 8;
  AES_VECTOR_INLINE static Reg Encrypt(Reg s, Reg k) { return _mm_aesenc_si128(s, k); }
  AES_VECTOR_INLINE static Reg EncryptLast(Reg s, Reg k) { return _mm_aesenclast_si128(s, k); }
  AES_VECTOR_INLINE static Reg Decrypt(Reg s, Reg k) { return _mm_aesdec_si128(s, k); }
  AES_VECTOR_INLINE static Reg DecryptLast(Reg s, Reg k) { return _mm_aesdeclast_si128(s, k); }
};

// Where a run of blocks sits: the sector number and size its whitening is made from.
struct RunPlace {
  uint32_t Sector;
  uint32_t SectorSize;
};

// Electronic codebook: the key additions stay as they are.
template <typename V>
struct NoWhitening {
  AES_VECTOR_INLINE NoWhitening(RunPlace /*place*/, uint32_t /*firstBlock*/) {}
  AES_VECTOR_INLINE typename V::Reg Next(typename V::Reg key) { return key; }
};

// Scheme 1. The counter holds, per lane, the words (n, 16 x j, 0, 0) as integers; byte-swapping
// each word gives the whitening block (sector number and byte offset big-endian, then zeros).
template <typename V>
struct SectorOffsetCounter {
  using Reg = typename V::Reg;
  Reg Counter;
  Reg Step;
  Reg Swap;
  AES_VECTOR_INLINE SectorOffsetCounter(RunPlace place, uint32_t firstBlock)
      : Counter(V::Add32(
            V::Broadcast(_mm_setr_epi32(static_cast<int>(place.Sector), static_cast<int>(16U * firstBlock), 0, 0)),
            V::Ramp(_mm_setr_epi32(0, 16, 0, 0)))),
        Step(V::Broadcast(_mm_setr_epi32(0, static_cast<int>(16U * V::LANES), 0, 0))),
        Swap(V::Broadcast(WordByteSwapMask())) {}
  // key XOR the whitening of the next register's blocks.
  AES_VECTOR_INLINE Reg Next(Reg key) {
    const Reg whitening = V::ByteShuffle(Counter, Swap);
    Counter = V::Add32(Counter, Step);
    return V::Xor(key, whitening);
  }
};

// Scheme 2. The whitening block is T = n x sectorSize + j little-endian in bytes 0-7 and "QX" in
// bytes 12-13: a pair of 64-bit lanes (T, 0x0000585100000000) that needs no byte swap.
template <typename V>
struct ByteAddressCounter {
  using Reg = typename V::Reg;
  static constexpr long long QX_LANE = 0x0000585100000000LL;
  Reg Counter;
  Reg Step;
  AES_VECTOR_INLINE ByteAddressCounter(RunPlace place, uint32_t firstBlock)
      : Counter(V::Add64(V::Broadcast(_mm_set_epi64x(
                             QX_LANE, static_cast<long long>(uint64_t{place.Sector} * place.SectorSize + firstBlock))),
                         V::Ramp(_mm_set_epi64x(0, 1)))),
        Step(V::Broadcast(_mm_set_epi64x(0, V::LANES))) {}
  AES_VECTOR_INLINE Reg Next(Reg key) {
    const Reg whitening = Counter;
    Counter = V::Add64(Counter, Step);
    return V::Xor(key, whitening);
  }
};

// Enciphers N registers of blocks: state = input XOR (round key 0 XOR whitening), then the rounds.
// All input is loaded before any output is stored, so input and output may be the same bytes.
template <typename V, uint32_t N, typename Whitening>
AES_VECTOR_INLINE void EncryptRegisters(const AesVectorKeys& keys, uint8_t* output, const uint8_t* input,
                                        Whitening& whitening) {
  using Reg = typename V::Reg;
  constexpr uint32_t BYTES = 16U * V::LANES;
  const Reg first = V::Broadcast(keys.Round[0]);
  Reg state[N];
#pragma GCC unroll 16
  for (uint32_t i = 0; i < N; ++i) {
    state[i] = V::Xor(V::Load(input + BYTES * i), whitening.Next(first));
  }
  for (int32_t r = 1; r < keys.Rounds; ++r) {
    const Reg key = V::Broadcast(keys.Round[r]);
#pragma GCC unroll 16
    for (uint32_t i = 0; i < N; ++i) {
      state[i] = V::Encrypt(state[i], key);
    }
  }
  const Reg last = V::Broadcast(keys.Round[keys.Rounds]);
#pragma GCC unroll 16
  for (uint32_t i = 0; i < N; ++i) {
    V::Store(output + BYTES * i, V::EncryptLast(state[i], last));
  }
}

// Deciphers N registers of blocks with a decryption schedule: the equivalent inverse cipher,
// whose last key addition also removes the whitening.
template <typename V, uint32_t N, typename Whitening>
AES_VECTOR_INLINE void DecryptRegisters(const AesVectorKeys& keys, uint8_t* output, const uint8_t* input,
                                        Whitening& whitening) {
  using Reg = typename V::Reg;
  constexpr uint32_t BYTES = 16U * V::LANES;
  const Reg first = V::Broadcast(keys.Round[0]);
  Reg state[N];
#pragma GCC unroll 16
  for (uint32_t i = 0; i < N; ++i) {
    state[i] = V::Xor(V::Load(input + BYTES * i), first);
  }
  for (int32_t r = 1; r < keys.Rounds; ++r) {
    const Reg key = V::Broadcast(keys.Round[r]);
#pragma GCC unroll 16
    for (uint32_t i = 0; i < N; ++i) {
      state[i] = V::Decrypt(state[i], key);
    }
  }
  const Reg last = V::Broadcast(keys.Round[keys.Rounds]);
#pragma GCC unroll 16
  for (uint32_t i = 0; i < N; ++i) {
    V::Store(output + BYTES * i, V::DecryptLast(state[i], whitening.Next(last)));
  }
}

template <typename V, uint32_t N, bool ENCRYPT, typename Whitening>
AES_VECTOR_INLINE void CipherRegisters(const AesVectorKeys& keys, uint8_t* output, const uint8_t* input,
                                       Whitening& whitening) {
  if constexpr (ENCRYPT) {
    EncryptRegisters<V, N>(keys, output, input, whitening);
  } else {
    DecryptRegisters<V, N>(keys, output, input, whitening);
  }
}

// Runs blockCount consecutive blocks that share one place: V::WIDE registers at a time while
// they last, then single registers, then the last blocks one by one on the narrow policy.
template <typename V, bool ENCRYPT, template <typename> class Whitening>
AES_VECTOR_INLINE void CipherRun(const AesVectorKeys& keys, uint8_t* output, const uint8_t* input, uint32_t blockCount,
                                 RunPlace place) {
  constexpr uint32_t WIDE_BLOCKS = V::WIDE * V::LANES;
  Whitening<V> whitening(place, 0);
  uint32_t block = 0;
  for (; blockCount - block >= WIDE_BLOCKS; block += WIDE_BLOCKS) {
    CipherRegisters<V, V::WIDE, ENCRYPT>(keys, output + 16U * block, input + 16U * block, whitening);
  }
  for (; blockCount - block >= V::LANES; block += V::LANES) {
    CipherRegisters<V, 1, ENCRYPT>(keys, output + 16U * block, input + 16U * block, whitening);
  }
  if (block < blockCount) {
    using Narrow = typename V::Narrow;
    Whitening<Narrow> tail(place, block);
    for (; block < blockCount; ++block) {
      CipherRegisters<Narrow, 1, ENCRYPT>(keys, output + 16U * block, input + 16U * block, tail);
    }
  }
}

// Each sector holds sectorSize / 16 whole blocks and starts sectorSize bytes after the previous
// one; a sector size that is not a multiple of 16 leaves its last bytes untouched, as the table
// path does.
template <typename V, bool ENCRYPT, template <typename> class Whitening>
void CipherSectors(const AesVectorKeys& keys, uint8_t* output, const uint8_t* input, uint32_t firstSector,
                   uint32_t sectorCount, uint32_t sectorSize) {
  const uint32_t blocksPerSector = sectorSize / AES_BLOCK_BYTES;
  uint32_t sector = firstSector;
  for (uint32_t done = 0; done < sectorCount; ++done, ++sector) {
    CipherRun<V, ENCRYPT, Whitening>(keys, output, input, blocksPerSector, RunPlace{sector, sectorSize});
    input += sectorSize;
    output += sectorSize;
  }
}

template <typename V, bool ENCRYPT>
void CipherSectorsWithScheme(const uint32_t* schedule, int32_t rounds, WhiteningScheme scheme, uint8_t* output,
                             const uint8_t* input, uint32_t firstSector, uint32_t sectorCount, uint32_t sectorSize) {
  AesVectorKeys keys;
  if (LoadVectorKeys(schedule, rounds, &keys)) {
    if (scheme == WhiteningScheme::SectorOffset) {
      CipherSectors<V, ENCRYPT, SectorOffsetCounter>(keys, output, input, firstSector, sectorCount, sectorSize);
    } else {
      CipherSectors<V, ENCRYPT, ByteAddressCounter>(keys, output, input, firstSector, sectorCount, sectorSize);
    }
  }
  SecureWipe(&keys, sizeof keys);
}

template <typename V, bool ENCRYPT>
void CipherBlocks(const uint32_t* schedule, int32_t rounds, uint8_t* output, const uint8_t* input,
                  uint32_t blockCount) {
  AesVectorKeys keys;
  if (LoadVectorKeys(schedule, rounds, &keys)) {
    CipherRun<V, ENCRYPT, NoWhitening>(keys, output, input, blockCount, RunPlace{0, 0});
  }
  SecureWipe(&keys, sizeof keys);
}

// The four backend entry points over policy V, with the arguments of AesBackend. Not inlined, so
// that the wrappers of aes_backend_wiping.h can clear the stack they used.
template <typename V>
[[gnu::noinline]] void VectorSectorEncrypt(const uint32_t* schedule, int32_t rounds, WhiteningScheme scheme,
                                           uint8_t* output, const uint8_t* input, uint32_t firstSector,
                                           uint32_t sectorCount, uint32_t sectorSize) {
  CipherSectorsWithScheme<V, true>(schedule, rounds, scheme, output, input, firstSector, sectorCount, sectorSize);
}

template <typename V>
[[gnu::noinline]] void VectorSectorDecrypt(const uint32_t* schedule, int32_t rounds, WhiteningScheme scheme,
                                           uint8_t* buffer, uint32_t firstSector, uint32_t sectorCount,
                                           uint32_t sectorSize) {
  CipherSectorsWithScheme<V, false>(schedule, rounds, scheme, buffer, buffer, firstSector, sectorCount, sectorSize);
}

template <typename V>
[[gnu::noinline]] void VectorEcbEncrypt(const uint32_t* schedule, int32_t rounds, uint8_t* output, const uint8_t* input,
                                        uint32_t blockCount) {
  CipherBlocks<V, true>(schedule, rounds, output, input, blockCount);
}

template <typename V>
[[gnu::noinline]] void VectorEcbDecrypt(const uint32_t* schedule, int32_t rounds, uint8_t* output, const uint8_t* input,
                                        uint32_t blockCount) {
  CipherBlocks<V, false>(schedule, rounds, output, input, blockCount);
}

}  // namespace
