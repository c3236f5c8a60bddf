// Backend entry points that clear the stack their kernel used once it returns: the kernels
// spill round keys (and the key itself, round key 0) to stack slots that their own wipes of the
// key structures do not reach. Each wrapper calls its kernel, which must not be inlined into it
// (so that the kernel's frame lies below the wrapper's), then SecureWipeStack from the same
// frame. Every backend is built with WipingBackend, with the area its kernels need in optimised
// builds (see SecureWipeStack).
#pragma once

#include <cstdint>

#include "crypto/aes_backend.h"
#include "crypto/secure_wipe.h"

namespace {

template <uint32_t WIPE_BYTES, auto Kernel>
void WipingSectorEncrypt(const uint32_t* schedule, int32_t rounds, WhiteningScheme scheme, uint8_t* output,
                         const uint8_t* input, uint32_t firstSector, uint32_t sectorCount, uint32_t sectorSize) {
  Kernel(schedule, rounds, scheme, output, input, firstSector, sectorCount, sectorSize);
  SecureWipeStack<WIPE_BYTES>();
}

template <uint32_t WIPE_BYTES, auto Kernel>
void WipingSectorDecrypt(const uint32_t* schedule, int32_t rounds, WhiteningScheme scheme, uint8_t* buffer,
                         uint32_t firstSector, uint32_t sectorCount, uint32_t sectorSize) {
  Kernel(schedule, rounds, scheme, buffer, firstSector, sectorCount, sectorSize);
  SecureWipeStack<WIPE_BYTES>();
}

template <uint32_t WIPE_BYTES, auto Kernel>
void WipingEcb(const uint32_t* schedule, int32_t rounds, uint8_t* output, const uint8_t* input, uint32_t blockCount) {
  Kernel(schedule, rounds, output, input, blockCount);
  SecureWipeStack<WIPE_BYTES>();
}

template <uint32_t WIPE_BYTES, auto SectorEncrypt, auto SectorDecrypt, auto EcbEncrypt, auto EcbDecrypt>
constexpr AesBackend WipingBackend() {
  return {WipingSectorEncrypt<WIPE_BYTES, SectorEncrypt>, WipingSectorDecrypt<WIPE_BYTES, SectorDecrypt>,
          WipingEcb<WIPE_BYTES, EcbEncrypt>, WipingEcb<WIPE_BYTES, EcbDecrypt>};
}

}  // namespace
