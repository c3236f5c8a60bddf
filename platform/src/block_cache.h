// Host memory for the stand-in's own per-request objects (IRPs, MDLs), kept per thread for reuse.
//
// Every request allocates and frees an IRP and an MDL; the host allocator's own per-thread cache
// costs about fifty instructions a call, this one a handful. A thread keeps at most a few blocks
// of each size (in 64-byte steps up to 1 KiB) and gives the rest, and all it keeps when it ends,
// back to the host. Address-sanitizer builds keep nothing, so that a driver touching an IRP or MDL
// after freeing it is caught there as a use after free of the host block.
#pragma once

#include <cstddef>

namespace standin::internal {

// A block of at least `bytes` bytes, or null when the host has no memory.
void* AllocateHostBlock(std::size_t bytes);
// Gives back a block from AllocateHostBlock of the same `bytes`.
void FreeHostBlock(void* block, std::size_t bytes);

}  // namespace standin::internal
