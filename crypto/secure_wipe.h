// Wiping key material so that it does not linger in memory after use.
#pragma once

#include <cstdint>

// Overwrites length bytes at memory with zeros in a way the compiler cannot drop, even when the
// object goes out of scope right after.
void SecureWipe(void* memory, uint32_t length);
