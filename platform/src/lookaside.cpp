// Non-paged lookaside lists: pool blocks of one size and tag kept for reuse (see ex.h).
//
// The resting entries sit in an array inside the list, never linked through their own bytes, so
// that address-sanitizer builds can poison them whole: a driver that touches an entry after giving
// it back is caught there, as it is after freeing a pool block.
#include <mutex>

#include "platform/src/internal.h"
#include "platform/src/live_table.h"
#include "platform/src/table_lock.h"

#if defined(__SANITIZE_ADDRESS__)
#include <sanitizer/asan_interface.h>
#define STANDIN_POISON(address, size) ASAN_POISON_MEMORY_REGION(address, size)
#define STANDIN_UNPOISON(address, size) ASAN_UNPOISON_MEMORY_REGION(address, size)
#else
#define STANDIN_POISON(address, size) ((void)(address), (void)(size))
#define STANDIN_UNPOISON(address, size) ((void)(address), (void)(size))
#endif

namespace {

constexpr ULONG LOOKASIDE_MAGIC = 0x4B4F4F4C;  // "LOOK"
constexpr USHORT DEFAULT_DEPTH = 16;

struct ListRecord {
  ULONG Tag;
  bool Abandoned;
};

// Lists initialised and not deleted, for the leak report.
std::mutex listMutex;
standin::internal::LiveTable<ListRecord> liveLists;

std::string Quoted(ULONG tag) { return "'" + standin::TagText(tag) + "'"; }

[[noreturn, gnu::cold, gnu::noinline]] void NotInitialised(const char* routine) {
  standin::BugCheck(BAD_POOL_CALLER, std::string(routine) + " on a lookaside list that is not initialised "
                                                            "(never, or deleted already)");
}

inline void RequireInitialised(const NPAGED_LOOKASIDE_LIST* lookaside, const char* routine) {
  if (lookaside->Magic != LOOKASIDE_MAGIC) [[unlikely]] NotInitialised(routine);
}

// The list's own short lock: an entry moves in or out under it.
class ListLock {
 public:
  explicit ListLock(NPAGED_LOOKASIDE_LIST* lookaside) : word_(&lookaside->Lock) {
    standin::internal::AcquireLockWord(word_);
  }
  ~ListLock() { standin::internal::ReleaseLockWord(word_); }
  ListLock(const ListLock&) = delete;
  ListLock& operator=(const ListLock&) = delete;

 private:
  LONG* word_;
};

// Takes a resting entry out of the list; null when none rests there.
PVOID TakeResting(NPAGED_LOOKASIDE_LIST* lookaside) {
  ListLock lock(lookaside);
  ++lookaside->TotalAllocates;
  if (lookaside->Resting == 0) {
    ++lookaside->AllocateMisses;
    return nullptr;
  }
  return lookaside->Entries[--lookaside->Resting];
}

// Puts an entry to rest in the list; false when the list is full.
bool PutResting(NPAGED_LOOKASIDE_LIST* lookaside, PVOID entry) {
  ListLock lock(lookaside);
  ++lookaside->TotalFrees;
  if (lookaside->Resting >= lookaside->Depth) {
    ++lookaside->FreeMisses;
    return false;
  }
  lookaside->Entries[lookaside->Resting++] = entry;
  return true;
}

}  // namespace

void ExInitializeNPagedLookasideList(PNPAGED_LOOKASIDE_LIST lookaside, PALLOCATE_FUNCTION allocate,
                                     PFREE_FUNCTION free, ULONG flags, SIZE_T size, ULONG tag, USHORT depth,
                                     CallSite where) {
  standin::internal::RequireIrql(DISPATCH_LEVEL, "ExInitializeNPagedLookasideList", where);
  if (allocate || free || flags) {
    standin::BugCheck(BAD_POOL_CALLER, "ExInitializeNPagedLookasideList with allocate or free functions or flags by " +
                                           standin::internal::CallerText(where) +
                                           ": the stand-in supports only the default pool allocation");
  }
  if (size == 0) standin::BugCheck(BAD_POOL_CALLER, "lookaside list of zero-byte entries");
  *lookaside = NPAGED_LOOKASIDE_LIST{};
  lookaside->Magic = LOOKASIDE_MAGIC;
  lookaside->Tag = tag;
  lookaside->Size = size;
  lookaside->Depth = depth == 0 ? DEFAULT_DEPTH : (depth < LOOKASIDE_MAXIMUM_DEPTH ? depth : LOOKASIDE_MAXIMUM_DEPTH);
  std::lock_guard lock(listMutex);
  liveLists.Insert(lookaside, ListRecord{tag, false});
}

void ExDeleteNPagedLookasideList(PNPAGED_LOOKASIDE_LIST lookaside, CallSite where) {
  standin::internal::RequireIrql(DISPATCH_LEVEL, "ExDeleteNPagedLookasideList", where);
  RequireInitialised(lookaside, "ExDeleteNPagedLookasideList");
  {
    std::lock_guard lock(listMutex);
    liveLists.Erase(lookaside);
  }
  ListLock lock(lookaside);
  for (USHORT index = 0; index < lookaside->Resting; ++index) {
    PVOID entry = lookaside->Entries[index];
    STANDIN_UNPOISON(entry, lookaside->Size);
    standin::internal::DisposePoolBlock(entry);
  }
  lookaside->Resting = 0;
  lookaside->Magic = 0;
}

PVOID ExAllocateFromNPagedLookasideList(PNPAGED_LOOKASIDE_LIST lookaside, CallSite where) {
  standin::internal::RequireIrql(DISPATCH_LEVEL, "ExAllocateFromNPagedLookasideList", where);
  RequireInitialised(lookaside, "ExAllocateFromNPagedLookasideList");
  if (standin::internal::AllocationShouldFail(standin::Allocation::Pool)) return nullptr;
  PVOID entry = TakeResting(lookaside);
  if (!entry) return standin::internal::NewPoolBlock(NonPagedPool, lookaside->Size, lookaside->Tag);
  STANDIN_UNPOISON(entry, lookaside->Size);
  standin::internal::WakePoolBlock(entry);
  standin::internal::FillPoolBlock(entry, lookaside->Size, false);
  return entry;
}

void ExFreeToNPagedLookasideList(PNPAGED_LOOKASIDE_LIST lookaside, PVOID entry, CallSite where) {
  standin::internal::RequireIrql(DISPATCH_LEVEL, "ExFreeToNPagedLookasideList", where);
  RequireInitialised(lookaside, "ExFreeToNPagedLookasideList");
  standin::internal::PutPoolBlockToRest(entry, lookaside->Tag, lookaside->Size, "ExFreeToNPagedLookasideList");
  standin::internal::FillPoolBlock(entry, lookaside->Size, true);
  STANDIN_POISON(entry, lookaside->Size);
  if (PutResting(lookaside, entry)) return;
  STANDIN_UNPOISON(entry, lookaside->Size);
  standin::internal::WakePoolBlock(entry);
  ExFreePoolWithTag(entry, lookaside->Tag, where);
}

namespace standin::internal {

void ReportLookasideLists(std::vector<std::string>& lines) {
  std::lock_guard lock(listMutex);
  // The list's memory may be gone with its device, so only the table's record is read.
  liveLists.ForEach([&lines](const void*, const ListRecord& record) {
    if (!record.Abandoned) lines.push_back("lookaside list with tag " + Quoted(record.Tag) + " not deleted");
  });
}

void AbandonLookasideLists() {
  std::lock_guard lock(listMutex);
  liveLists.ForEach([](const void*, ListRecord& record) { record.Abandoned = true; });
}

}  // namespace standin::internal
