// The constant-time vector-permute AES backend on 32-byte AVX2 registers: two blocks per
// register, four registers in flight. AesSelectBackend hands it out only when the processor has
// AVX2 and the operating system saves the 32-byte registers.
#include <immintrin.h>

#include <cstdint>

#include "crypto/aes.h"
#include "crypto/aes_backend.h"
#include "crypto/aes_backend_wiping.h"
#include "crypto/secure_wipe.h"

#pragma GCC push_options
#pragma GCC target("ssse3,avx2")

#include "crypto/aes_permute_rounds.h"
#include "crypto/aes_vector_kernels.h"
#include "crypto/aes_vector_lanes_avx2.h"

namespace {

struct PermuteYmm : PermuteRounds<YmmLanes> {
  using Narrow = PermuteXmm;
  static constexpr uint32_t WIDE = 4;
};

}  // namespace

// Its kernels were measured to use up to 888 bytes of stack in an optimised build.
const AesBackend AES_PERMUTE_AVX2_BACKEND =
    WipingBackend<1344, VectorSectorEncrypt<PermuteYmm>, VectorSectorDecrypt<PermuteYmm>, VectorEcbEncrypt<PermuteYmm>,
                  VectorEcbDecrypt<PermuteYmm>>();

#pragma GCC pop_options
