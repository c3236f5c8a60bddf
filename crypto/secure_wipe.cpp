#include "crypto/secure_wipe.h"

#include <cstring>

void SecureWipe(void* memory, uint32_t length) {
  std::memset(memory, 0, length);
  // The empty assembly statement claims to read the memory, so the stores above cannot be dropped
  // as dead stores, not even under link-time optimisation.
  __asm__ __volatile__("" : : "r"(memory) : "memory");
}
