// Whole-register integer operations on 16-byte registers, one block per register: what the
// vector AES backends need besides the rounds themselves. aes_vector_lanes_avx2.h and
// aes_vector_lanes_avx512.h give the same operations on 32- and 64-byte registers (LANES blocks
// side by side). Include each only inside an instruction-set target region that has its
// instructions (see aes_vector_kernels.h).
//
// Every form provides Reg, LANES, Load, Store, Xor, And, Add8, Add32, Add64, AddSaturate8,
// WordShiftRight4 (every 16-bit word shifted right by four bits),
// ByteShuffle (within each 16-byte lane), SignMask (0xFF where a byte's top bit is set),
// Broadcast (a 16-byte value into every lane), Ramp (lane k holds k times a 16-byte value) and
// LoadRow (the first LANES x 16 bytes of a 64-byte aligned table row).
#pragma once

#include <immintrin.h>

#include <cstdint>

#define AES_LANES_INLINE [[gnu::always_inline]] inline

namespace {

struct XmmLanes {
  using Reg = __m128i;
  static constexpr uint32_t LANES = 1;
  AES_LANES_INLINE static Reg Load(const uint8_t* p) { return _mm_loadu_si128(reinterpret_cast<const Reg*>(p)); }
  AES_LANES_INLINE static void Store(uint8_t* p, Reg v) { _mm_storeu_si128(reinterpret_cast<Reg*>(p), v); }
  AES_LANES_INLINE static Reg Xor(Reg a, Reg b) { return _mm_xor_si128(a, b); }
  AES_LANES_INLINE static Reg And(Reg a, Reg b) { return _mm_and_si128(a, b); }
  AES_LANES_INLINE static Reg Add8(Reg a, Reg b) { return _mm_add_epi8(a, b); }
  AES_LANES_INLINE static Reg Add32(Reg a, Reg b) { return _mm_add_epi32(a, b); }
  AES_LANES_INLINE static Reg Add64(Reg a, Reg b) { return _mm_add_epi64(a, b); }
  AES_LANES_INLINE static Reg AddSaturate8(Reg a, Reg b) { return _mm_adds_epu8(a, b); }
  AES_LANES_INLINE static Reg WordShiftRight4(Reg v) { return _mm_srli_epi16(v, 4); }
  AES_LANES_INLINE static Reg ByteShuffle(Reg v, Reg mask) { return _mm_shuffle_epi8(v, mask); }
  AES_LANES_INLINE static Reg SignMask(Reg v) { return _mm_cmpgt_epi8(_mm_setzero_si128(), v); }
  AES_LANES_INLINE static Reg Broadcast(__m128i v) { return v; }
  AES_LANES_INLINE static Reg Ramp(__m128i /*unit*/) { return _mm_setzero_si128(); }
  AES_LANES_INLINE static Reg LoadRow(const uint8_t* row) { return _mm_load_si128(reinterpret_cast<const Reg*>(row)); }
};

}  // namespace
