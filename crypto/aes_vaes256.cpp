// The VAES backend on 32-byte AVX2 registers, for processors that have VAES without AVX-512:
// two blocks per register and eight registers in flight, 16 blocks per step. AesSelectBackend
// hands it out only when the processor has AVX2 and VAES and the operating system saves the
// 32-byte registers.
#include <immintrin.h>

#include <cstdint>

#include "crypto/aes.h"
#include "crypto/aes_backend.h"
#include "crypto/aes_backend_wiping.h"
#include "crypto/secure_wipe.h"

#pragma GCC push_options
#pragma GCC target("aes,ssse3,avx2,vaes")

#include "crypto/aes_vector_kernels.h"
#include "crypto/aes_vector_lanes_avx2.h"

namespace {

struct AesYmm : YmmLanes {
  using Narrow = AesXmm;
  static constexpr uint32_t WIDE = 8;
  AES_VECTOR_INLINE static Reg Encrypt(Reg s, Reg k) { return _mm256_aesenc_epi128(s, k); }
  AES_VECTOR_INLINE static Reg EncryptLast(Reg s, Reg k) { return _mm256_aesenclast_epi128(s, k); }
  AES_VECTOR_INLINE static Reg Decrypt(Reg s, Reg k) { return _mm256_aesdec_epi128(s, k); }
  AES_VECTOR_INLINE static Reg DecryptLast(Reg s, Reg k) { return _mm256_aesdeclast_epi128(s, k); }
};

}  // namespace

// Its kernels were measured to use up to 1144 bytes of stack in an optimised build.
const AesBackend AES_VAES256_BACKEND = WipingBackend<1728, VectorSectorEncrypt<AesYmm>, VectorSectorDecrypt<AesYmm>,
                                                     VectorEcbEncrypt<AesYmm>, VectorEcbDecrypt<AesYmm>>();

#pragma GCC pop_options
