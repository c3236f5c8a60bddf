// Host memory for the stand-in's own per-request objects (IRPs, MDLs), kept per thread for reuse.
//
// Every request allocates and frees an IRP and an MDL; the host allocator's own per-thread cache
// costs about fifty instructions a call, this one a handful (inline here, the rest in
// block_cache.cpp). A thread keeps at most a few blocks of each size (in 64-byte steps up to
// 1 KiB) and gives the rest, and all it keeps when it ends, back to the host. Address-sanitizer
// builds keep nothing, so that a driver touching an IRP or MDL after freeing it is caught there as
// a use after free of the host block.
#pragma once

#include <cstddef>

#include "platform/nt.h"

namespace standin::internal {

#if defined(__SANITIZE_ADDRESS__)
inline constexpr bool KEEP_HOST_BLOCKS = false;
#else
inline constexpr bool KEEP_HOST_BLOCKS = true;
#endif

inline constexpr std::size_t HOST_BLOCK_STEP = 64;
inline constexpr std::size_t HOST_BLOCK_CLASSES = 16;  // blocks up to 1 KiB
inline constexpr std::size_t HOST_BLOCKS_KEPT = 8;     // blocks kept per size

// One thread's kept blocks, by size class. On the heap, not in the thread's own storage: a plug-in
// that carries the stand-in keeps its thread-local data small (see STANDIN_THREAD_STATE).
struct KeptHostBlocks {
  void* Blocks[HOST_BLOCK_CLASSES][HOST_BLOCKS_KEPT];
  unsigned Count[HOST_BLOCK_CLASSES];

  ~KeptHostBlocks();
};

// The calling thread's blocks; made (with its clean-up at thread end) by the first block the
// thread gives back, so taking a block checks a plain pointer.
extern constinit thread_local KeptHostBlocks* keptHostBlocks STANDIN_THREAD_STATE;

inline std::size_t HostBlockClass(std::size_t bytes) { return (bytes + HOST_BLOCK_STEP - 1) / HOST_BLOCK_STEP - 1; }

// From the host, for a block the thread keeps none of; null when the host has no memory.
[[gnu::noinline]] void* NewHostBlock(std::size_t bytes);
// Keeps or gives back a block the fast path below did not keep.
[[gnu::noinline]] void ReleaseHostBlock(void* block, std::size_t bytes);

// A block the thread keeps of the size of `bytes`, or null when it keeps none.
inline void* TakeKeptHostBlock(std::size_t bytes) {
  const std::size_t size = HostBlockClass(bytes);
  KeptHostBlocks* kept = keptHostBlocks;
  if (KEEP_HOST_BLOCKS && kept && size < HOST_BLOCK_CLASSES && kept->Count[size] != 0) {
    return kept->Blocks[size][--kept->Count[size]];
  }
  return nullptr;
}

// A block of at least `bytes` bytes, or null when the host has no memory.
inline void* AllocateHostBlock(std::size_t bytes) {
  if (void* block = TakeKeptHostBlock(bytes)) return block;
  return NewHostBlock(bytes);
}

// Gives back a block from AllocateHostBlock of the same `bytes`.
inline void FreeHostBlock(void* block, std::size_t bytes) {
  const std::size_t size = HostBlockClass(bytes);
  KeptHostBlocks* kept = keptHostBlocks;
  if (KEEP_HOST_BLOCKS && kept && size < HOST_BLOCK_CLASSES && kept->Count[size] < HOST_BLOCKS_KEPT) {
    kept->Blocks[size][kept->Count[size]++] = block;
    return;
  }
  ReleaseHostBlock(block, bytes);
}

}  // namespace standin::internal
