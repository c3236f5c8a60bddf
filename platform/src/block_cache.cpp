#include "platform/src/block_cache.h"

#include <cstdlib>

namespace {

#if defined(__SANITIZE_ADDRESS__)
constexpr bool KEEP_BLOCKS = false;
#else
constexpr bool KEEP_BLOCKS = true;
#endif

constexpr std::size_t STEP = 64;
constexpr std::size_t CLASSES = 16;  // blocks up to 1 KiB
constexpr std::size_t DEPTH = 8;     // blocks kept per size

struct Kept {
  void* Blocks[CLASSES][DEPTH];
  unsigned Count[CLASSES];

  ~Kept() {
    for (std::size_t size = 0; size < CLASSES; ++size) {
      while (Count[size] != 0) std::free(Blocks[size][--Count[size]]);
    }
  }
};

// The calling thread's blocks; the object (and its clean-up at thread end) is made by the first
// block the thread gives back, so taking a block checks a plain pointer.
constinit thread_local Kept* kept = nullptr;

[[gnu::noinline]] Kept* StartKeeping() {
  thread_local Kept blocks{};
  kept = &blocks;
  return kept;
}

std::size_t ClassOf(std::size_t bytes) { return (bytes + STEP - 1) / STEP - 1; }

}  // namespace

namespace standin::internal {

void* AllocateHostBlock(std::size_t bytes) {
  const std::size_t size = ClassOf(bytes);
  if (KEEP_BLOCKS && kept && size < CLASSES && kept->Count[size] != 0) {
    return kept->Blocks[size][--kept->Count[size]];
  }
  return std::malloc(size < CLASSES ? (size + 1) * STEP : bytes);
}

void FreeHostBlock(void* block, std::size_t bytes) {
  const std::size_t size = ClassOf(bytes);
  if (KEEP_BLOCKS && size < CLASSES) {
    Kept* mine = kept ? kept : StartKeeping();
    if (mine->Count[size] < DEPTH) {
      mine->Blocks[size][mine->Count[size]++] = block;
      return;
    }
  }
  std::free(block);
}

}  // namespace standin::internal
