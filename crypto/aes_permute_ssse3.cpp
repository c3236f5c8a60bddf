// The constant-time vector-permute AES backend on 16-byte SSSE3 registers: one block per
// register, eight registers in flight. AesSelectBackend hands it out only when the processor has
// SSSE3 (every x86-64 processor since about 2006 but a few early ones).
#include <immintrin.h>

#include <cstdint>

#include "crypto/aes.h"
#include "crypto/aes_backend.h"
#include "crypto/aes_backend_wiping.h"
#include "crypto/secure_wipe.h"

#pragma GCC push_options
#pragma GCC target("ssse3")

#include "crypto/aes_permute_rounds.h"
#include "crypto/aes_vector_kernels.h"

// Its kernels were measured to use up to 776 bytes of stack in an optimised build.
const AesBackend AES_PERMUTE_SSSE3_BACKEND =
    WipingBackend<1216, VectorSectorEncrypt<PermuteXmm>, VectorSectorDecrypt<PermuteXmm>, VectorEcbEncrypt<PermuteXmm>,
                  VectorEcbDecrypt<PermuteXmm>>();

#pragma GCC pop_options
