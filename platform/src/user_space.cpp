// The simulated user address space: host buffers get 32-bit user addresses below 0x80000000, with
// page-granular accessibility, so "the caller's buffer is not accessible" can be tested.
//
// The range is reserved in the host (when the host allows it) so that no host pointer can ever look
// like a user address.
#include <sys/mman.h>

#include <algorithm>
#include <map>
#include <mutex>
#include <vector>

#include "platform/src/internal.h"
#include "platform/user_range.h"

namespace {

const ULONG_PTR USER_SPACE_BASE = reinterpret_cast<ULONG_PTR>(MM_LOWEST_USER_ADDRESS);
constexpr ULONG_PTR USER_SPACE_END = MM_USER_PROBE_ADDRESS;
constexpr ULONG_PTR PAGE_MASK = PAGE_SIZE - 1;

struct UserMapping {
  ULONG_PTR Start;  // user address of the first byte
  ULONG Length;
  UCHAR* Host;
  std::vector<bool> PageAccessible;  // per page, counted from the page holding Start
  bool Abandoned;
};

std::mutex userMutex;
std::map<ULONG_PTR, UserMapping> mappings;  // keyed by Start
ULONG_PTR nextFreePage = USER_SPACE_BASE;   // where the search for free pages starts

void ReserveUserRangeOnce() {
  static const bool reserved = [] {
    void* wanted = reinterpret_cast<void*>(USER_SPACE_BASE);
    void* got = mmap(wanted, USER_SPACE_END - USER_SPACE_BASE, PROT_NONE,
                     MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE | MAP_FIXED_NOREPLACE, -1, 0);
    return got == wanted;
  }();
  (void)reserved;
}

ULONG_PTR PageOf(ULONG_PTR address) { return address & ~PAGE_MASK; }

ULONG_PTR PagesSpanned(ULONG_PTR start, ULONG_PTR length) { return ((start & PAGE_MASK) + length + PAGE_MASK) / PAGE_SIZE; }

// The pages a mapping holds, with the unmapped guard page after them that keeps a range from
// running into the next buffer.
ULONG_PTR ReservedEnd(const UserMapping& mapping) {
  return PageOf(mapping.Start) + (PagesSpanned(mapping.Start, mapping.Length) + 1) * PAGE_SIZE;
}

// The first page at or after `from` where `span` bytes are free, or 0 when none is below the end
// of the user space. Mappings are sorted and never overlap, so the first gap wide enough is found
// walking forward from the mapping before `from`.
ULONG_PTR FreeRunFrom(ULONG_PTR from, ULONG_PTR span) {
  ULONG_PTR candidate = from;
  auto next = mappings.lower_bound(candidate);
  if (next != mappings.begin()) candidate = std::max(candidate, ReservedEnd(std::prev(next)->second));
  for (; next != mappings.end() && PageOf(next->first) < candidate + span; ++next) {
    candidate = std::max(candidate, ReservedEnd(next->second));
  }
  return candidate + span <= USER_SPACE_END ? candidate : 0;
}

// The mapping whose pages contain the address, or null.
UserMapping* FindMapping(ULONG_PTR address) {
  auto after = mappings.upper_bound(address);
  if (after == mappings.begin()) return nullptr;
  UserMapping& candidate = std::prev(after)->second;
  const ULONG_PTR lastPageEnd = PageOf(candidate.Start + candidate.Length + PAGE_MASK);
  if (address < PageOf(candidate.Start) || address >= lastPageEnd) return nullptr;
  return &candidate;
}

UserMapping& RequireMapping(ULONG_PTR address, const char* operation) {
  UserMapping* mapping = FindMapping(address);
  if (!mapping) standin::BugCheck(PFN_LIST_CORRUPT, std::string(operation) + " of an address that is not mapped");
  return *mapping;
}

void SetPages(UserMapping& mapping, ULONG_PTR from, ULONG_PTR to, bool accessible) {
  const ULONG_PTR firstPage = PageOf(mapping.Start);
  for (ULONG_PTR page = PageOf(from); page < to; page += PAGE_SIZE) {
    const std::size_t index = (page - firstPage) / PAGE_SIZE;
    if (index < mapping.PageAccessible.size()) mapping.PageAccessible[index] = accessible;
  }
}

}  // namespace

namespace standin {

ULONG MapUserBuffer(void* hostAddress, ULONG length) {
  ReserveUserRangeOnce();
  const auto host = reinterpret_cast<ULONG_PTR>(hostAddress);
  const ULONG_PTR pages = PagesSpanned(host, length);
  const ULONG_PTR span = (pages + 1) * PAGE_SIZE;  // with the guard page
  std::lock_guard lock(userMutex);
  // New ranges follow the last one handed out, so a range given back is not reused at once (a
  // stale user address then still fails); past the end the search starts again from the bottom.
  ULONG_PTR page = FreeRunFrom(nextFreePage, span);
  if (!page) page = FreeRunFrom(USER_SPACE_BASE, span);
  if (!page) BugCheck(PFN_LIST_CORRUPT, "simulated user address space exhausted");
  nextFreePage = page + span;
  const ULONG_PTR start = page + (host & PAGE_MASK);
  mappings[start] = UserMapping{start, length, static_cast<UCHAR*>(hostAddress),
                                std::vector<bool>(std::max<ULONG_PTR>(pages, 1), true), false};
  return static_cast<ULONG>(start);
}

void UnmapUserBuffer(ULONG userAddress) {
  std::lock_guard lock(userMutex);
  UserMapping& mapping = RequireMapping(userAddress, "UnmapUserBuffer");
  mappings.erase(mapping.Start);
}

void SetUserRangeAccessible(ULONG userAddress, bool accessible) {
  std::lock_guard lock(userMutex);
  UserMapping& mapping = RequireMapping(userAddress, "SetUserRangeAccessible");
  SetPages(mapping, mapping.Start, mapping.Start + mapping.Length + 1, accessible);
}

void SetUserPagesAccessible(ULONG userAddress, ULONG length, bool accessible) {
  std::lock_guard lock(userMutex);
  UserMapping& mapping = RequireMapping(userAddress, "SetUserPagesAccessible");
  SetPages(mapping, userAddress, ULONG_PTR{userAddress} + (length ? length : 1), accessible);
}

bool IsUserAddress(const void* address) {
  const auto value = reinterpret_cast<ULONG_PTR>(address);
  return value >= USER_SPACE_BASE && value < USER_SPACE_END;
}

}  // namespace standin

namespace standin::internal {

void* ResolveUserRange(ULONG_PTR userAddress, ULONG length) {
  std::lock_guard lock(userMutex);
  UserMapping* mapping = FindMapping(userAddress);
  if (!mapping) return nullptr;
  if (userAddress < mapping->Start || userAddress + length > mapping->Start + mapping->Length) return nullptr;
  const ULONG_PTR firstPage = PageOf(mapping->Start);
  const ULONG_PTR end = userAddress + (length ? length : 1);
  for (ULONG_PTR page = PageOf(userAddress); page < end; page += PAGE_SIZE) {
    if (!mapping->PageAccessible[(page - firstPage) / PAGE_SIZE]) return nullptr;
  }
  return mapping->Host + (userAddress - mapping->Start);
}

void ReportUserSpace(std::vector<std::string>& lines) {
  std::lock_guard lock(userMutex);
  std::size_t count = 0;
  for (const auto& [start, mapping] : mappings) count += mapping.Abandoned ? 0U : 1U;
  if (count) lines.push_back(Count(count, "user mapping", "user mappings"));
}

void AbandonUserSpace() {
  std::lock_guard lock(userMutex);
  for (auto& [start, mapping] : mappings) mapping.Abandoned = true;
}

}  // namespace standin::internal
