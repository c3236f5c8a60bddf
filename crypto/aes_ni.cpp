// The AES-NI backend: one block per 16-byte register, eight registers in flight. Compiled for the
// AES and SSSE3 instructions only; AesSelectBackend hands it out only when the processor has both.
#include <immintrin.h>

#include <cstdint>

#include "crypto/aes.h"
#include "crypto/aes_backend.h"
#include "crypto/aes_backend_wiping.h"
#include "crypto/secure_wipe.h"

#pragma GCC push_options
#pragma GCC target("aes,ssse3")

#include "crypto/aes_vector_kernels.h"

// Its kernels were measured to use up to 632 bytes of stack in an optimised build.
const AesBackend AES_NI_BACKEND = WipingBackend<1024, VectorSectorEncrypt<AesXmm>, VectorSectorDecrypt<AesXmm>,
                                                VectorEcbEncrypt<AesXmm>, VectorEcbDecrypt<AesXmm>>();

#pragma GCC pop_options
