// The operations of aes_vector_lanes.h on 64-byte AVX-512 registers, four blocks per
// register. Include only inside a target region with AVX-512 F and BW.
#pragma once

#include "crypto/aes_vector_lanes.h"

namespace {

struct ZmmLanes {
  using Reg = __m512i;
  static constexpr uint32_t LANES = 4;
  AES_LANES_INLINE static Reg Load(const uint8_t* p) { return _mm512_loadu_si512(p); }
  AES_LANES_INLINE static void Store(uint8_t* p, Reg v) { _mm512_storeu_si512(p, v); }
  AES_LANES_INLINE static Reg Xor(Reg a, Reg b) { return _mm512_xor_si512(a, b); }
  AES_LANES_INLINE static Reg And(Reg a, Reg b) { return _mm512_and_si512(a, b); }
  AES_LANES_INLINE static Reg Add8(Reg a, Reg b) { return _mm512_add_epi8(a, b); }
  AES_LANES_INLINE static Reg Add32(Reg a, Reg b) { return _mm512_add_epi32(a, b); }
  AES_LANES_INLINE static Reg Add64(Reg a, Reg b) { return _mm512_add_epi64(a, b); }
  AES_LANES_INLINE static Reg AddSaturate8(Reg a, Reg b) { return _mm512_adds_epu8(a, b); }
  AES_LANES_INLINE static Reg WordShiftRight4(Reg v) { return _mm512_srli_epi16(v, 4); }
  AES_LANES_INLINE static Reg ByteShuffle(Reg v, Reg mask) { return _mm512_shuffle_epi8(v, mask); }
  AES_LANES_INLINE static Reg SignMask(Reg v) { return _mm512_movm_epi8(_mm512_movepi8_mask(v)); }
  // The zero-masking form with every lane selected: the plain form starts from an undefined
  // register, which GCC 12 reports as maybe uninitialised in optimised builds.
  AES_LANES_INLINE static Reg Broadcast(__m128i v) { return _mm512_maskz_broadcast_i32x4(0xFFFF, v); }
  // Lanes 0 to 3 hold 0, unit, 2 x unit and 3 x unit.
  AES_LANES_INLINE static Reg Ramp(__m128i unit) {
    const __m128i twice = _mm_add_epi64(unit, unit);
    Reg ramp = _mm512_setzero_si512();
    ramp = _mm512_inserti32x4(ramp, unit, 1);
    ramp = _mm512_inserti32x4(ramp, twice, 2);
    return _mm512_inserti32x4(ramp, _mm_add_epi64(twice, unit), 3);
  }
  AES_LANES_INLINE static Reg LoadRow(const uint8_t* row) { return _mm512_load_si512(row); }
};

}  // namespace
