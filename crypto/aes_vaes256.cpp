// The VAES backend on 32-byte AVX2 registers, for processors that have VAES without AVX-512:
// two blocks per register and eight registers in flight, 16 blocks per step. AesSelectBackend
// hands it out only when the processor has AVX2 and VAES and the operating system saves the
// 32-byte registers.
#include <immintrin.h>

#include <cstdint>

#include "crypto/aes.h"
#include "crypto/aes_backend.h"
#include "crypto/secure_wipe.h"

#pragma GCC push_options
#pragma GCC target("aes,ssse3,avx2,vaes")

#include "crypto/aes_vector_kernels.h"

namespace {

struct AesYmm {
  using Reg = __m256i;
  using Narrow = AesXmm;
  static constexpr uint32_t LANES = 2;
  static constexpr uint32_t WIDE = 8;
  AES_VECTOR_INLINE static Reg Load(const uint8_t* p) { return _mm256_loadu_si256(reinterpret_cast<const Reg*>(p)); }
  AES_VECTOR_INLINE static void Store(uint8_t* p, Reg v) { _mm256_storeu_si256(reinterpret_cast<Reg*>(p), v); }
  AES_VECTOR_INLINE static Reg Xor(Reg a, Reg b) { return _mm256_xor_si256(a, b); }
  AES_VECTOR_INLINE static Reg Add32(Reg a, Reg b) { return _mm256_add_epi32(a, b); }
  AES_VECTOR_INLINE static Reg Add64(Reg a, Reg b) { return _mm256_add_epi64(a, b); }
  AES_VECTOR_INLINE static Reg ByteShuffle(Reg v, Reg mask) { return _mm256_shuffle_epi8(v, mask); }
  AES_VECTOR_INLINE static Reg Broadcast(__m128i v) { return _mm256_broadcastsi128_si256(v); }
  // Lane 0 holds zero, lane 1 the unit.
  AES_VECTOR_INLINE static Reg Ramp(__m128i unit) { return _mm256_inserti128_si256(_mm256_setzero_si256(), unit, 1); }
  AES_VECTOR_INLINE static Reg Encrypt(Reg s, Reg k) { return _mm256_aesenc_epi128(s, k); }
  AES_VECTOR_INLINE static Reg EncryptLast(Reg s, Reg k) { return _mm256_aesenclast_epi128(s, k); }
  AES_VECTOR_INLINE static Reg Decrypt(Reg s, Reg k) { return _mm256_aesdec_epi128(s, k); }
  AES_VECTOR_INLINE static Reg DecryptLast(Reg s, Reg k) { return _mm256_aesdeclast_epi128(s, k); }
};

}  // namespace

const AesBackend AES_VAES256_BACKEND = {VectorSectorEncrypt<AesYmm>, VectorSectorDecrypt<AesYmm>,
                                        VectorEcbEncrypt<AesYmm>, VectorEcbDecrypt<AesYmm>};

#pragma GCC pop_options
