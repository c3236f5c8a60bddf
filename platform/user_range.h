// The bounds of the simulated 32-bit user address space, under the platform's names: user
// addresses lie in [MM_LOWEST_USER_ADDRESS, MM_USER_PROBE_ADDRESS). A UserMode probe
// (MmProbeAndLockPages) fails for any range that does not lie wholly inside it, whatever memory
// the addresses would reach, so a driver probing a request's buffer in the request's requestor
// mode never takes a caller's address for a kernel one.
#pragma once

#include "platform/nt.h"

#define MM_LOWEST_USER_ADDRESS (reinterpret_cast<PVOID>(ULONG_PTR{0x20000000}))
constexpr ULONG_PTR MM_USER_PROBE_ADDRESS = 0x7FFF0000;
