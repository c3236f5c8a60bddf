// Choosing the AES backend: the processor's features, the environment's limits, and the one
// stored choice that every cipher call reads.
#include <cstdlib>
#include <cstring>
#include <initializer_list>

#include "crypto/aes_backend.h"

#if defined(__x86_64__) || defined(__i386__)
#include <cpuid.h>
#endif

namespace {

// The chosen backend; null until the first AesSelectBackend. Read and written atomically, since
// ciphers on several processors may make the first call at once (they then choose the same).
const AesBackend* SelectedBackend = nullptr;

#if defined(__x86_64__) || defined(__i386__)

constexpr uint32_t LEAF1_ECX_SSSE3 = 1U << 9;
constexpr uint32_t LEAF1_ECX_AES = 1U << 25;
constexpr uint32_t LEAF1_ECX_OSXSAVE = 1U << 27;
constexpr uint32_t LEAF1_ECX_AVX = 1U << 28;
constexpr uint32_t LEAF7_EBX_AVX2 = 1U << 5;
constexpr uint32_t LEAF7_EBX_AVX512F = 1U << 16;
constexpr uint32_t LEAF7_EBX_AVX512BW = 1U << 30;
constexpr uint32_t LEAF7_ECX_VAES = 1U << 9;
// XCR0: the register state the system saves on a switch. SSE and AVX (upper halves of YMM) for
// the 32-byte registers; with opmask and the upper halves of ZMM0-15 and ZMM16-31 for 64 bytes.
constexpr uint64_t XCR0_AVX_STATE = 0x2 | 0x4;
constexpr uint64_t XCR0_AVX512_STATE = XCR0_AVX_STATE | 0x20 | 0x40 | 0x80;

uint64_t ReadXcr0() {
  uint32_t low = 0;
  uint32_t high = 0;
  __asm__ __volatile__("xgetbv" : "=a"(low), "=d"(high) : "c"(0));
  return (uint64_t{high} << 32) | low;
}

#endif

bool IsSet(const char* value) { return value != nullptr && value[0] != '\0' && std::strcmp(value, "0") != 0; }

// The widest kind that the named limit allows; an unknown or missing name allows all.
AesBackendKind WidestAllowed(const char* widest) {
  if (widest != nullptr && std::strcmp(widest, "table") == 0) {
    return AesBackendKind::Table;
  }
  if (widest != nullptr && (std::strcmp(widest, "permute") == 0 || std::strcmp(widest, "portable") == 0)) {
    return AesBackendKind::Permute;
  }
  if (widest != nullptr && std::strcmp(widest, "aesni") == 0) {
    return AesBackendKind::AesNi;
  }
  if (widest != nullptr && std::strcmp(widest, "vaes256") == 0) {
    return AesBackendKind::Vaes256;
  }
  return AesBackendKind::Vaes512;
}

bool CanRun(AesCpuFeatures features, AesBackendKind kind) {
  switch (kind) {
    case AesBackendKind::Table:
      return true;
    case AesBackendKind::Permute:
      return features.Ssse3;
    case AesBackendKind::AesNi:
      return features.AesNi;
    case AesBackendKind::Vaes256:
      return features.AesNi && features.Vaes256;
    case AesBackendKind::Vaes512:
      return features.AesNi && features.Vaes512;
  }
  return false;
}

// The widest register form of the permute backend that the features allow (they allow SSSE3).
const AesBackend& WidestPermuteBackend(AesCpuFeatures features) {
  if (features.Avx512) {
    return AES_PERMUTE_AVX512_BACKEND;
  }
  return features.Avx2 ? AES_PERMUTE_AVX2_BACKEND : AES_PERMUTE_SSSE3_BACKEND;
}

const AesBackend& BackendOfKind(AesBackendKind kind, AesCpuFeatures features) {
  switch (kind) {
    case AesBackendKind::Permute:
      return WidestPermuteBackend(features);
    case AesBackendKind::AesNi:
      return AES_NI_BACKEND;
    case AesBackendKind::Vaes256:
      return AES_VAES256_BACKEND;
    case AesBackendKind::Vaes512:
      return AES_VAES512_BACKEND;
    case AesBackendKind::Table:
      break;
  }
  return AES_TABLE_BACKEND;
}

bool IsPermuteBackend(const AesBackend* backend) {
  return backend == &AES_PERMUTE_SSSE3_BACKEND || backend == &AES_PERMUTE_AVX2_BACKEND ||
         backend == &AES_PERMUTE_AVX512_BACKEND;
}

}  // namespace

AesCpuFeatures AesDetectCpuFeatures() {
  AesCpuFeatures features{false, false, false, false, false, false};
#if defined(__x86_64__) || defined(__i386__)
  uint32_t eax = 0;
  uint32_t ebx = 0;
  uint32_t ecx = 0;
  uint32_t edx = 0;
  if (__get_cpuid(1, &eax, &ebx, &ecx, &edx) == 0) {
    return features;
  }
  features.Ssse3 = (ecx & LEAF1_ECX_SSSE3) != 0;
  features.AesNi = (ecx & LEAF1_ECX_AES) != 0 && features.Ssse3;
  // XGETBV exists only when the system has enabled it (OSXSAVE).
  const uint64_t savedState = ((ecx & LEAF1_ECX_OSXSAVE) != 0) ? ReadXcr0() : 0;
  const bool avx = (ecx & LEAF1_ECX_AVX) != 0 && (savedState & XCR0_AVX_STATE) == XCR0_AVX_STATE;
  if (!avx || __get_cpuid_count(7, 0, &eax, &ebx, &ecx, &edx) == 0) {
    return features;
  }
  features.Avx2 = features.Ssse3 && (ebx & LEAF7_EBX_AVX2) != 0;
  features.Avx512 = features.Ssse3 && (ebx & LEAF7_EBX_AVX512F) != 0 && (ebx & LEAF7_EBX_AVX512BW) != 0 &&
                    (savedState & XCR0_AVX512_STATE) == XCR0_AVX512_STATE;
  const bool vaes = features.AesNi && (ecx & LEAF7_ECX_VAES) != 0;
  features.Vaes256 = vaes && features.Avx2;
  features.Vaes512 = vaes && features.Avx512;
#endif
  return features;
}

AesBackendKind AesChooseBackend(AesCpuFeatures features, const char* forcePortable, const char* widest) {
  AesBackendKind kind = WidestAllowed(widest);
  if (IsSet(forcePortable) && kind > AesBackendKind::Permute) {
    kind = AesBackendKind::Permute;
  }
  while (!CanRun(features, kind)) {
    kind = static_cast<AesBackendKind>(static_cast<uint8_t>(kind) - 1);
  }
  return kind;
}

const AesBackend& AesSelectBackend() {
  const AesBackend* backend = __atomic_load_n(&SelectedBackend, __ATOMIC_ACQUIRE);
  if (backend == nullptr) {
    const AesCpuFeatures features = AesDetectCpuFeatures();
    const AesBackendKind kind =
        AesChooseBackend(features, std::getenv("TARNWALL_FORCE_PORTABLE_AES"), std::getenv("TARNWALL_AES_BACKEND"));
    backend = &BackendOfKind(kind, features);
    __atomic_store_n(&SelectedBackend, backend, __ATOMIC_RELEASE);
  }
  return *backend;
}

AesBackendKind AesSelectedBackendKind() {
  const AesBackend* backend = &AesSelectBackend();
  if (IsPermuteBackend(backend)) {
    return AesBackendKind::Permute;
  }
  for (const AesBackendKind kind : {AesBackendKind::AesNi, AesBackendKind::Vaes256, AesBackendKind::Vaes512}) {
    if (backend == &BackendOfKind(kind, AesCpuFeatures{})) {
      return kind;
    }
  }
  return AesBackendKind::Table;
}

const AesBackend* AesBackendFor(AesBackendKind kind) {
  const AesCpuFeatures features = AesDetectCpuFeatures();
  return CanRun(features, kind) ? &BackendOfKind(kind, features) : nullptr;
}

const AesBackend* AesPermuteBackendFor(uint32_t registerBytes) {
  const AesCpuFeatures features = AesDetectCpuFeatures();
  if (!features.Ssse3) {
    return nullptr;
  }
  switch (registerBytes) {
    case 16:
      return &AES_PERMUTE_SSSE3_BACKEND;
    case 32:
      return features.Avx2 ? &AES_PERMUTE_AVX2_BACKEND : nullptr;
    case 64:
      return features.Avx512 ? &AES_PERMUTE_AVX512_BACKEND : nullptr;
    default:
      return nullptr;
  }
}

namespace {

// Stores backend as the choice; false for null (a backend this processor cannot run).
bool UseBackend(const AesBackend* backend) {
  if (backend == nullptr) {
    return false;
  }
  __atomic_store_n(&SelectedBackend, backend, __ATOMIC_RELEASE);
  return true;
}

}  // namespace

bool AesUseBackend(AesBackendKind kind) { return UseBackend(AesBackendFor(kind)); }

bool AesUsePermuteBackend(uint32_t registerBytes) { return UseBackend(AesPermuteBackendFor(registerBytes)); }

void AesUseAutomaticBackend() {
  __atomic_store_n(&SelectedBackend, static_cast<const AesBackend*>(nullptr), __ATOMIC_RELEASE);
}
