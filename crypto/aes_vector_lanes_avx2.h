// The operations of aes_vector_lanes.h on 32-byte AVX2 registers, two blocks per register.
// Include only inside a target region with AVX2.
#pragma once

#include "crypto/aes_vector_lanes.h"

namespace {

// Two 16-byte blocks side by side in each 32-byte register, block 0 in the low half; ByteShuffle
// indexes only within its own half.
struct YmmLanes {
  using Reg = __m256i;
  static constexpr uint32_t LANES = 2;
  AES_LANES_INLINE static Reg Load(const uint8_t* p) { return _mm256_loadu_si256(reinterpret_cast<const Reg*>(p)); }
  AES_LANES_INLINE static void Store(uint8_t* p, Reg v) { _mm256_storeu_si256(reinterpret_cast<Reg*>(p), v); }
  AES_LANES_INLINE static Reg Xor(Reg a, Reg b) { return _mm256_xor_si256(a, b); }
  AES_LANES_INLINE static Reg And(Reg a, Reg b) { return _mm256_and_si256(a, b); }
  AES_LANES_INLINE static Reg Add8(Reg a, Reg b) { return _mm256_add_epi8(a, b); }
  AES_LANES_INLINE static Reg Add32(Reg a, Reg b) { return _mm256_add_epi32(a, b); }
  AES_LANES_INLINE static Reg Add64(Reg a, Reg b) { return _mm256_add_epi64(a, b); }
  // Unsigned per-byte add that clamps at 0xFF instead of wrapping, e.g. 0xF0 + 0x20 gives 0xFF.
  AES_LANES_INLINE static Reg AddSaturate8(Reg a, Reg b) { return _mm256_adds_epu8(a, b); }
  // Bits cross byte boundaries inside each 16-bit word, e.g. word 0xABCD becomes 0x0ABC.
  AES_LANES_INLINE static Reg WordShiftRight4(Reg v) { return _mm256_srli_epi16(v, 4); }
  AES_LANES_INLINE static Reg ByteShuffle(Reg v, Reg mask) { return _mm256_shuffle_epi8(v, mask); }
  // Zero is greater than a byte only when its signed value is negative, so 0x80 gives 0xFF and
  // 0x7F gives 0x00.
  AES_LANES_INLINE static Reg SignMask(Reg v) { return _mm256_cmpgt_epi8(_mm256_setzero_si256(), v); }
  AES_LANES_INLINE static Reg Broadcast(__m128i v) { return _mm256_broadcastsi128_si256(v); }
  // Lane 0 holds zero, lane 1 the unit.
  AES_LANES_INLINE static Reg Ramp(__m128i unit) { return _mm256_inserti128_si256(_mm256_setzero_si256(), unit, 1); }
  // Aligned load of the first 32 bytes: the row must be at least 32-byte aligned.
  AES_LANES_INLINE static Reg LoadRow(const uint8_t* row) {
    return _mm256_load_si256(reinterpret_cast<const Reg*>(row));
  }
};

}  // namespace
