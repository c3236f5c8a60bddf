/*
 * Slow paths of the inline block cache: NewHostBlock gets a block from the host at its class's
 * full size, and ReleaseHostBlock creates the thread's kept set on the first give-back, fills each
 * class up to HOST_BLOCKS_KEPT and frees the set when the thread ends.
 */
#include "platform/src/block_cache.h"

#include <cstdlib>

namespace standin::internal {

constinit thread_local KeptHostBlocks* keptHostBlocks STANDIN_THREAD_STATE = nullptr;

KeptHostBlocks::~KeptHostBlocks() {
  for (std::size_t size = 0; size < HOST_BLOCK_CLASSES; ++size) {
    while (Count[size] != 0) std::free(Blocks[size][--Count[size]]);
  }
}

void* NewHostBlock(std::size_t bytes) {
  const std::size_t size = HostBlockClass(bytes);
  // 100 bytes is class 1 and gets a 128-byte block, big enough for any later request of class 1;
  // sizes past the classes get exactly `bytes`.
  return std::malloc(size < HOST_BLOCK_CLASSES ? (size + 1) * HOST_BLOCK_STEP : bytes);
}

namespace {

// Gives the thread's kept blocks back when the thread ends; a block freed after that goes
// straight to the host.
struct HostBlocksOwner {
  KeptHostBlocks* Blocks = nullptr;
  bool Ended = false;
  ~HostBlocksOwner() {
    keptHostBlocks = nullptr;
    Ended = true;
    delete Blocks;
    Blocks = nullptr;
  }
};

}  // namespace

void ReleaseHostBlock(void* block, std::size_t bytes) {
  const std::size_t size = HostBlockClass(bytes);
  if (KEEP_HOST_BLOCKS && size < HOST_BLOCK_CLASSES && !keptHostBlocks) {
    thread_local HostBlocksOwner owner;
    if (!owner.Ended) {
      if (!owner.Blocks) owner.Blocks = new KeptHostBlocks{};
      keptHostBlocks = owner.Blocks;
      if (owner.Blocks->Count[size] < HOST_BLOCKS_KEPT) {
        owner.Blocks->Blocks[size][owner.Blocks->Count[size]++] = block;
        return;
      }
    }
  }
  std::free(block);
}

}  // namespace standin::internal
