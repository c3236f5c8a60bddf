// Pool: tagged blocks with a hidden header, per-tag accounting and fault injection.
//
// New blocks are filled with 0xCD so a driver that forgets to zero what it allocates sees garbage,
// and freed blocks with 0xDD before they go back, so use after free reads garbage too. Like the
// platform's checked build, the debug builds that run the tests fill; optimised builds (the tools
// and benchmarks) do not, so that throughput figures measure the driver, not the fills.
#include <malloc.h>

#include <atomic>
#include <cstdlib>
#include <map>
#include <new>
#include <mutex>

#include "platform/src/internal.h"
#include "platform/src/live_table.h"
#include "platform/src/table_lock.h"

namespace {

constexpr ULONG POOL_MAGIC = 0x4C4F4F50;  // "POOL"
constexpr UCHAR NEW_BLOCK_FILL = 0xCD;
constexpr UCHAR FREED_BLOCK_FILL = 0xDD;
constexpr bool FILL_BLOCKS = standin::internal::FILL_MEMORY;

// Sits right before every block handed out. Resting is read only once the table has shown the
// block to be live, so a stray pointer is never dereferenced.
struct alignas(16) PoolHeader {
  ULONG Magic;
  ULONG Tag;
  SIZE_T Size;
  POOL_TYPE Type;
  std::atomic<bool> Resting;  // kept by a lookaside list for reuse: owned by the list, not outstanding
};

struct BlockRecord {
  ULONG Tag;
  SIZE_T Size;
  POOL_TYPE Type;
  bool Abandoned;
};

standin::internal::TableLock poolLock;
standin::internal::LiveTable<BlockRecord> liveBlocks;
// Paged blocks by address (start, then size), for telling pageable memory apart.
std::map<ULONG_PTR, SIZE_T> pagedBlocks;

// The platform's pool keeps the pages it has taken. The host allocator, left to itself, maps
// large blocks one by one and trims its heap after frees; with it, many large requests in flight
// (1 MiB write bounce buffers) were measured slower than one. Large blocks therefore come from a
// heap that is not trimmed back after every free.
bool KeepPoolPages() {
  mallopt(M_MMAP_THRESHOLD, 32 << 20);
  mallopt(M_TRIM_THRESHOLD, 256 << 20);
  mallopt(M_TOP_PAD, 64 << 20);
  return true;
}

PoolHeader* HeaderOf(const void* block) { return static_cast<PoolHeader*>(const_cast<void*>(block)) - 1; }

bool IsResting(const void* block) { return HeaderOf(block)->Resting.load(std::memory_order_relaxed); }

std::string Quoted(ULONG tag) { return "'" + standin::TagText(tag) + "'"; }

// Gives a block, already out of the table, back to the host.
void ReturnBlock(void* block, SIZE_T size) {
  PoolHeader* header = HeaderOf(block);
  if (FILL_BLOCKS) std::memset(block, FREED_BLOCK_FILL, size);
  header->Magic = 0;
  std::free(header);
}

}  // namespace

PVOID ExAllocatePoolWithTag(POOL_TYPE poolType, SIZE_T numberOfBytes, ULONG tag, CallSite where) {
  if (poolType == PagedPool && KeGetCurrentIrql() > APC_LEVEL) {
    standin::BugCheck(BAD_POOL_CALLER, "paged pool allocated above APC_LEVEL (tag " + Quoted(tag) + ") by " +
                                           standin::internal::CallerText(where));
  }
  standin::internal::RequireIrql(DISPATCH_LEVEL, "ExAllocatePoolWithTag", where);
  if (standin::internal::AllocationShouldFail(standin::Allocation::Pool)) return nullptr;
  return standin::internal::NewPoolBlock(poolType, numberOfBytes, tag);
}

void ExFreePoolWithTag(PVOID block, ULONG tag, CallSite where) {
  standin::internal::RequireIrql(DISPATCH_LEVEL, "ExFreePoolWithTag", where);
  BlockRecord record;
  {
    std::lock_guard lock(poolLock);
    BlockRecord* found = liveBlocks.Find(block);
    if (!found) {
      standin::BugCheck(BAD_POOL_CALLER, "freeing a pointer that is not an allocated pool block "
                                         "(freed twice, or never allocated), tag " + Quoted(tag));
    }
    record = *found;
    if (IsResting(block)) {
      standin::BugCheck(BAD_POOL_CALLER, "freeing a block that rests in a lookaside list (freed twice), tag " +
                                             Quoted(tag));
    }
    if (record.Tag != tag) {
      standin::BugCheck(BAD_POOL_CALLER,
                        "freed with tag " + Quoted(tag) + " but allocated with " + Quoted(record.Tag));
    }
    if (record.Type == PagedPool && KeGetCurrentIrql() > APC_LEVEL) {
      standin::BugCheck(BAD_POOL_CALLER, "paged pool freed above APC_LEVEL (tag " + Quoted(tag) + ") by " +
                                             standin::internal::CallerText(where));
    }
    if (record.Type == PagedPool) pagedBlocks.erase(reinterpret_cast<ULONG_PTR>(block));
    liveBlocks.EraseFound(found);
  }
  ReturnBlock(block, record.Size);
}

namespace standin {

std::vector<PoolTagUsage> OutstandingPool() {
  std::map<ULONG, PoolTagUsage> byTag;
  {
    std::lock_guard lock(poolLock);
    liveBlocks.ForEach([&byTag](const void* block, const BlockRecord& record) {
      if (record.Abandoned || IsResting(block)) return;
      auto& usage = byTag.try_emplace(record.Tag, PoolTagUsage{record.Tag, 0, 0}).first->second;
      ++usage.Blocks;
      usage.Bytes += record.Size;
    });
  }
  std::vector<PoolTagUsage> result;
  for (const auto& [tag, usage] : byTag) result.push_back(usage);
  return result;
}

std::size_t OutstandingPoolBlocks(ULONG tag) {
  for (const auto& usage : OutstandingPool()) {
    if (usage.Tag == tag) return usage.Blocks;
  }
  return 0;
}

std::string TagText(ULONG tag) {
  std::string text;
  for (int i = 0; i < 4; ++i) {
    const auto c = static_cast<char>((tag >> (8 * i)) & 0xFF);
    text += (c >= 0x20 && c < 0x7F) ? c : '?';
  }
  return text;
}

}  // namespace standin

namespace standin::internal {

void* NewPoolBlock(POOL_TYPE poolType, SIZE_T numberOfBytes, ULONG tag) {
  static const bool pagesKept = KeepPoolPages();
  (void)pagesKept;
  auto* header = static_cast<PoolHeader*>(std::malloc(sizeof(PoolHeader) + numberOfBytes));
  if (!header) return nullptr;
  new (header) PoolHeader{POOL_MAGIC, tag, numberOfBytes, poolType, false};
  void* block = header + 1;
  if (FILL_BLOCKS) std::memset(block, NEW_BLOCK_FILL, numberOfBytes);
  std::lock_guard lock(poolLock);
  liveBlocks.Insert(block, BlockRecord{tag, numberOfBytes, poolType, false});
  if (poolType == PagedPool) pagedBlocks[reinterpret_cast<ULONG_PTR>(block)] = numberOfBytes;
  return block;
}

// Called only by FillPoolBlock, in the builds that fill.
void FillPoolBlockNow(void* block, SIZE_T size, bool freed) {
  std::memset(block, freed ? FREED_BLOCK_FILL : NEW_BLOCK_FILL, size);
}

namespace {

// Names why a block cannot rest in a list, and stops (record null: not a pool block).
[[noreturn, gnu::cold, gnu::noinline]] void RefuseRest(const BlockRecord* record, ULONG tag, SIZE_T size,
                                                       const char* routine) {
  if (!record) {
    standin::BugCheck(BAD_POOL_CALLER, std::string(routine) + " of a pointer that is not an allocated pool block "
                                       "(freed twice, or never allocated), tag " + Quoted(tag));
  }
  if (record->Tag != tag || record->Size != size || record->Type != NonPagedPool) {
    standin::BugCheck(BAD_POOL_CALLER, std::string(routine) + " of a block of " + std::to_string(record->Size) +
                                           " bytes with tag " + Quoted(record->Tag) + " to a list of " +
                                           std::to_string(size) + "-byte blocks with tag " + Quoted(tag));
  }
  standin::BugCheck(BAD_POOL_CALLER, std::string(routine) + " of a block already in the list (freed twice), tag " +
                                         Quoted(tag));
}

}  // namespace

void PutPoolBlockToRest(void* block, ULONG tag, SIZE_T size, const char* routine) {
  std::lock_guard lock(poolLock);
  const BlockRecord* record = liveBlocks.Find(block);
  if (!record || record->Tag != tag || record->Size != size || record->Type != NonPagedPool || IsResting(block))
      [[unlikely]] {
    RefuseRest(record, tag, size, routine);
  }
  HeaderOf(block)->Resting.store(true, std::memory_order_relaxed);
}

void WakePoolBlock(void* block) { HeaderOf(block)->Resting.store(false, std::memory_order_relaxed); }

void DisposePoolBlock(void* block) {
  SIZE_T size = 0;
  {
    std::lock_guard lock(poolLock);
    BlockRecord* record = liveBlocks.Find(block);
    if (!record) standin::BugCheck(BAD_POOL_CALLER, "a lookaside list holds a block that is not in the pool");
    size = record->Size;
    liveBlocks.EraseFound(record);
  }
  ReturnBlock(block, size);
}

void ReportPool(std::vector<std::string>& lines) {
  for (const auto& usage : OutstandingPool()) {
    lines.push_back("pool tag " + Quoted(usage.Tag) + ": " + Count(usage.Blocks, "block", "blocks") + ", " +
                    std::to_string(usage.Bytes) + " bytes");
  }
}

bool IsPagedPoolAddress(const void* address) {
  const auto at = reinterpret_cast<ULONG_PTR>(address);
  std::lock_guard lock(poolLock);
  auto block = pagedBlocks.upper_bound(at);
  if (block == pagedBlocks.begin()) return false;
  --block;
  return at < block->first + block->second;
}

void AbandonPool() {
  std::lock_guard lock(poolLock);
  liveBlocks.ForEach([](const void*, BlockRecord& record) { record.Abandoned = true; });
}

}  // namespace standin::internal
