// The VAES backend on 64-byte AVX-512 registers: four blocks per register and eight registers in
// flight, so one step covers 32 blocks, a whole 512-byte group of a sector. Compiled for AVX-512
// (foundation and byte and word instructions) with VAES; AesSelectBackend hands it out only when
// the processor has them and the operating system saves the 64-byte registers.
#include <immintrin.h>

#include <cstdint>

#include "crypto/aes.h"
#include "crypto/aes_backend.h"
#include "crypto/aes_backend_wiping.h"
#include "crypto/secure_wipe.h"

#pragma GCC push_options
#pragma GCC target("aes,ssse3,avx512f,avx512bw,vaes")

#include "crypto/aes_vector_kernels.h"
#include "crypto/aes_vector_lanes_avx512.h"

namespace {

struct AesZmm : ZmmLanes {
  using Narrow = AesXmm;
  static constexpr uint32_t WIDE = 8;
  AES_VECTOR_INLINE static Reg Encrypt(Reg s, Reg k) { return _mm512_aesenc_epi128(s, k); }
  AES_VECTOR_INLINE static Reg EncryptLast(Reg s, Reg k) { return _mm512_aesenclast_epi128(s, k); }
  AES_VECTOR_INLINE static Reg Decrypt(Reg s, Reg k) { return _mm512_aesdec_epi128(s, k); }
  AES_VECTOR_INLINE static Reg DecryptLast(Reg s, Reg k) { return _mm512_aesdeclast_epi128(s, k); }
};

}  // namespace

// Its kernels were measured to use up to 984 bytes of stack in an optimised build.
const AesBackend AES_VAES512_BACKEND = WipingBackend<1536, VectorSectorEncrypt<AesZmm>, VectorSectorDecrypt<AesZmm>,
                                                     VectorEcbEncrypt<AesZmm>, VectorEcbDecrypt<AesZmm>>();

#pragma GCC pop_options
