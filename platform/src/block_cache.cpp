#include "platform/src/block_cache.h"

#include <cstdlib>

namespace standin::internal {

constinit thread_local KeptHostBlocks* keptHostBlocks = nullptr;

KeptHostBlocks::~KeptHostBlocks() {
  for (std::size_t size = 0; size < HOST_BLOCK_CLASSES; ++size) {
    while (Count[size] != 0) std::free(Blocks[size][--Count[size]]);
  }
}

void* NewHostBlock(std::size_t bytes) {
  const std::size_t size = HostBlockClass(bytes);
  return std::malloc(size < HOST_BLOCK_CLASSES ? (size + 1) * HOST_BLOCK_STEP : bytes);
}

void ReleaseHostBlock(void* block, std::size_t bytes) {
  const std::size_t size = HostBlockClass(bytes);
  if (KEEP_HOST_BLOCKS && size < HOST_BLOCK_CLASSES && !keptHostBlocks) {
    thread_local KeptHostBlocks blocks{};
    keptHostBlocks = &blocks;
    if (blocks.Count[size] < HOST_BLOCKS_KEPT) {
      blocks.Blocks[size][blocks.Count[size]++] = block;
      return;
    }
  }
  std::free(block);
}

}  // namespace standin::internal
