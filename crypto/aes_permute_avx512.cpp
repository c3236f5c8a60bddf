// The constant-time vector-permute AES backend on 64-byte AVX-512 registers: four blocks per
// register, four registers in flight. AesSelectBackend hands it out only when the processor has
// AVX-512 F and BW and the operating system saves the 64-byte registers.
#include <immintrin.h>

#include <cstdint>

#include "crypto/aes.h"
#include "crypto/aes_backend.h"
#include "crypto/aes_backend_wiping.h"
#include "crypto/secure_wipe.h"

#pragma GCC push_options
#pragma GCC target("ssse3,avx2,avx512f,avx512bw")

#include "crypto/aes_permute_rounds.h"
#include "crypto/aes_vector_kernels.h"
#include "crypto/aes_vector_lanes_avx512.h"

namespace {

struct PermuteZmm : PermuteRounds<ZmmLanes> {
  using Narrow = PermuteXmm;
  static constexpr uint32_t WIDE = 4;
};

}  // namespace

// Its kernels were measured to use up to 840 bytes of stack in an optimised build.
const AesBackend AES_PERMUTE_AVX512_BACKEND =
    WipingBackend<1280, VectorSectorEncrypt<PermuteZmm>, VectorSectorDecrypt<PermuteZmm>, VectorEcbEncrypt<PermuteZmm>,
                  VectorEcbDecrypt<PermuteZmm>>();

#pragma GCC pop_options
