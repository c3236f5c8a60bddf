// Wiping key material so that it does not linger in memory after use.
#pragma once

#include <cstdint>

// Overwrites length bytes at memory with zeros in a way the compiler cannot drop, even when the
// object goes out of scope right after.
void SecureWipe(void* memory, uint32_t length);

// How far below its caller SecureWipeStack clears in unoptimised builds, which keep every
// temporary of the vector kernels in memory and so use far more stack than optimised ones.
constexpr uint32_t SECURE_STACK_WIPE_UNOPTIMISED_BYTES = 64 * 1024;

// Zeroes the stack area below the caller that a cipher call made from the same frame has just
// used: the round keys the kernels spill there (and copies of the key) outlive the call
// otherwise, and a kernel stack outlives any one request. Call it right after the call, from the
// function that made it. OPTIMISED_BYTES is the area in optimised builds: about one and a half
// times what the deepest such call was measured to use (the stack-residue test shows it when it
// is too small).
//
// Not inlined, so that its frame starts where the cipher call's did; not instrumented, so that
// the area is one plain block with no guard zones left unwritten between its parts.
template <uint32_t OPTIMISED_BYTES>
[[gnu::noinline, gnu::no_sanitize_address]] void SecureWipeStack() {
#if defined(__OPTIMIZE__) && !defined(__SANITIZE_ADDRESS__) && !defined(__SANITIZE_THREAD__)
  uint8_t area[OPTIMISED_BYTES];
#else
  uint8_t area[SECURE_STACK_WIPE_UNOPTIMISED_BYTES];
#endif
  SecureWipe(area, sizeof area);
}
