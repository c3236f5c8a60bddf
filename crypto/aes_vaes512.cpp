// The VAES backend on 64-byte AVX-512 registers: four blocks per register and eight registers in
// flight, so one step covers 32 blocks, a whole 512-byte group of a sector. Compiled for AVX-512
// (foundation and byte and word instructions) with VAES; AesSelectBackend hands it out only when
// the processor has them and the operating system saves the 64-byte registers.
#include <immintrin.h>

#include <cstdint>

#include "crypto/aes.h"
#include "crypto/aes_backend.h"
#include "crypto/secure_wipe.h"

#pragma GCC push_options
#pragma GCC target("aes,ssse3,avx512f,avx512bw,vaes")

#include "crypto/aes_vector_kernels.h"

namespace {

struct AesZmm {
  using Reg = __m512i;
  using Narrow = AesXmm;
  static constexpr uint32_t LANES = 4;
  static constexpr uint32_t WIDE = 8;
  AES_VECTOR_INLINE static Reg Load(const uint8_t* p) { return _mm512_loadu_si512(p); }
  AES_VECTOR_INLINE static void Store(uint8_t* p, Reg v) { _mm512_storeu_si512(p, v); }
  AES_VECTOR_INLINE static Reg Xor(Reg a, Reg b) { return _mm512_xor_si512(a, b); }
  AES_VECTOR_INLINE static Reg Add32(Reg a, Reg b) { return _mm512_add_epi32(a, b); }
  AES_VECTOR_INLINE static Reg Add64(Reg a, Reg b) { return _mm512_add_epi64(a, b); }
  AES_VECTOR_INLINE static Reg ByteShuffle(Reg v, Reg mask) { return _mm512_shuffle_epi8(v, mask); }
  // The zero-masking form with every lane selected: the plain form starts from an undefined
  // register, which GCC 12 reports as maybe uninitialised in optimised builds.
  AES_VECTOR_INLINE static Reg Broadcast(__m128i v) { return _mm512_maskz_broadcast_i32x4(0xFFFF, v); }
  // Lanes 0 to 3 hold 0, unit, 2 x unit and 3 x unit.
  AES_VECTOR_INLINE static Reg Ramp(__m128i unit) {
    const __m128i twice = _mm_add_epi64(unit, unit);
    Reg ramp = _mm512_setzero_si512();
    ramp = _mm512_inserti32x4(ramp, unit, 1);
    ramp = _mm512_inserti32x4(ramp, twice, 2);
    return _mm512_inserti32x4(ramp, _mm_add_epi64(twice, unit), 3);
  }
  AES_VECTOR_INLINE static Reg Encrypt(Reg s, Reg k) { return _mm512_aesenc_epi128(s, k); }
  AES_VECTOR_INLINE static Reg EncryptLast(Reg s, Reg k) { return _mm512_aesenclast_epi128(s, k); }
  AES_VECTOR_INLINE static Reg Decrypt(Reg s, Reg k) { return _mm512_aesdec_epi128(s, k); }
  AES_VECTOR_INLINE static Reg DecryptLast(Reg s, Reg k) { return _mm512_aesdeclast_epi128(s, k); }
};

}  // namespace

const AesBackend AES_VAES512_BACKEND = {VectorSectorEncrypt<AesZmm>, VectorSectorDecrypt<AesZmm>,
                                        VectorEcbEncrypt<AesZmm>, VectorEcbDecrypt<AesZmm>};

#pragma GCC pop_options
