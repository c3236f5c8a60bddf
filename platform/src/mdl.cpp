// Memory descriptor lists: allocation, partial MDLs, probing and locking, system-space mapping.
//
// Kernel addresses are host pointers and need no translation. User addresses resolve to host memory
// through the simulated user space, checked again at every lock and map so that a buffer that became
// inaccessible is noticed.
#include <cstring>
#include <mutex>

#include "platform/src/block_cache.h"
#include "platform/src/internal.h"
#include "platform/src/live_table.h"
#include "platform/src/table_lock.h"
#include "platform/user_range.h"

namespace {

// Written over an MDL that IoFreeMdl has just released, when FILL_MEMORY is set, so a later read
// through the stale pointer sees fill bytes instead of plausible fields.
constexpr UCHAR FREED_MDL_FILL = 0xDD;
// Stands for the owning process in MDLs over user addresses.
UCHAR simulatedProcess;

// One record per MDL from IoAllocateMdl not yet freed. Abandoned hides the MDL from
// OutstandingMdls and ReportMdls but leaves it in the table, so IoFreeMdl still finds it.
struct MdlRecord {
  bool Abandoned;
};

// Guards liveMdls. Every Find, Insert, EraseFound and ForEach on the table runs under it.
standin::internal::TableLock mdlLock;
standin::internal::LiveTable<MdlRecord> liveMdls;

ULONG_PTR AddressOf(const void* address) { return reinterpret_cast<ULONG_PTR>(address); }
ULONG_PTR FirstByte(const MDL* mdl) { return AddressOf(MmGetMdlVirtualAddress(mdl)); }
bool DescribesUserMemory(const MDL* mdl) { return standin::IsUserAddress(mdl->StartVa); }

// Splits the address into its page base and offset. With 4096-byte pages, 0x12345 gives StartVa
// 0x12000 and ByteOffset 0x345. MdlFlags, Size and MappedSystemVa are left as they are.
void Describe(PMDL mdl, PVOID virtualAddress, ULONG length) {
  const ULONG_PTR address = AddressOf(virtualAddress);
  mdl->StartVa = reinterpret_cast<PVOID>(address & ~ULONG_PTR{PAGE_SIZE - 1});
  mdl->ByteOffset = static_cast<ULONG>(address & (PAGE_SIZE - 1));
  mdl->ByteCount = length;
  mdl->Process = standin::IsUserAddress(virtualAddress) ? &simulatedProcess : nullptr;
}

// Host address of the MDL's first byte, or null when a user range is no longer accessible.
PVOID HostAddress(const MDL* mdl) {
  // Kernel addresses come back unchanged. User ranges are resolved on every call, so a range that
  // became inaccessible after the MDL was built yields null here.
  if (!DescribesUserMemory(mdl)) return MmGetMdlVirtualAddress(mdl);
  return standin::internal::ResolveUserRange(FirstByte(mdl), mdl->ByteCount);
}

// Only IoAllocateMdl inserts into liveMdls, so an MDL laid out by MmInitializeMdl in the caller's
// own memory is not found here and stops the probe.
void RequireLiveMdl(const MDL* mdl, const char* operation) {
  std::lock_guard lock(mdlLock);
  if (!liveMdls.Find(mdl)) {
    standin::BugCheck(PFN_LIST_CORRUPT, std::string(operation) + " on a pointer that is not an allocated MDL");
  }
}

// A user-mode probe accepts only ranges wholly inside user space, as the platform's probe does.
bool LiesInUserSpace(const MDL* mdl) {
  // The length is checked by subtraction so that first plus ByteCount is never computed and cannot
  // wrap. A first byte 16 below MM_USER_PROBE_ADDRESS accepts at most 16 bytes.
  const ULONG_PTR first = FirstByte(mdl);
  const ULONG_PTR lowest = AddressOf(MM_LOWEST_USER_ADDRESS);
  return first >= lowest && first < MM_USER_PROBE_ADDRESS && mdl->ByteCount <= MM_USER_PROBE_ADDRESS - first;
}

// Probes and locks; false (nothing locked) when a user range is not accessible, or a user-mode
// probe names memory outside user space.
bool ProbeAndLock(PMDL mdl, KPROCESSOR_MODE mode) {
  // Misuse of the MDL stops the run before any access test. Only an inaccessible or out-of-range
  // buffer returns false, which leaves the outcome to the caller: a bugcheck or a status.
  if (mdl->MdlFlags & MDL_PAGES_LOCKED) standin::BugCheck(PFN_LIST_CORRUPT, "MDL pages locked twice");
  if (mdl->MdlFlags & (MDL_PARTIAL | MDL_SOURCE_IS_NONPAGED_POOL)) {
    standin::BugCheck(PFN_LIST_CORRUPT, "probing a partial MDL or one built for non-paged pool");
  }
  // A KernelMode probe skips the range test, but a user address must still resolve.
  if (mode == UserMode && !LiesInUserSpace(mdl)) return false;
  if (DescribesUserMemory(mdl) && !HostAddress(mdl)) return false;
  mdl->MdlFlags |= MDL_PAGES_LOCKED;
  return true;
}

// Pageable memory (user addresses, paged pool) is probed at APC_LEVEL at most; non-paged memory
// at DISPATCH_LEVEL at most.
void RequireProbeIrql(const MDL* mdl, CallSite where) {
  // Only the first byte is looked up among the paged blocks.
  const bool pageable = DescribesUserMemory(mdl) || standin::internal::IsPagedPoolAddress(MmGetMdlVirtualAddress(mdl));
  standin::internal::RequireIrql(pageable ? APC_LEVEL : DISPATCH_LEVEL,
                                 pageable ? "MmProbeAndLockPages (pageable memory)" : "MmProbeAndLockPages", where);
}

}  // namespace

PMDL IoAllocateMdl(PVOID virtualAddress, ULONG length, BOOLEAN secondaryBuffer, BOOLEAN, PIRP irp,
                   CallSite where) {
  standin::internal::RequireIrql(DISPATCH_LEVEL, "IoAllocateMdl", where);
  // Injected failure returns before anything is allocated or linked to the IRP.
  if (standin::internal::AllocationShouldFail(standin::Allocation::Mdl)) return nullptr;
  auto* mdl = static_cast<PMDL>(standin::internal::AllocateHostBlock(sizeof(MDL)));
  if (!mdl) return nullptr;
  std::memset(mdl, 0, sizeof(MDL));
  // Counts the pages the range touches, including the offset into the first page. Offset 0xF00
  // with length 0x200 and 0x1000-byte pages gives (0x1100 + 0xFFF) / 0x1000 = 2 pages.
  const ULONG_PTR pages = ((AddressOf(virtualAddress) & (PAGE_SIZE - 1)) + length + PAGE_SIZE - 1) / PAGE_SIZE;
  mdl->Size = static_cast<SHORT>(sizeof(MDL) + pages * sizeof(ULONG_PTR));
  Describe(mdl, virtualAddress, length);
  // A primary MDL overwrites irp->MdlAddress without looking at it. A secondary one is appended at
  // the end of the Next chain.
  if (irp) {
    if (!secondaryBuffer) {
      irp->MdlAddress = mdl;
    } else {
      PMDL* tail = &irp->MdlAddress;
      while (*tail) tail = &(*tail)->Next;
      *tail = mdl;
    }
  }
  // Registered last, so an MDL that failed to allocate leaves nothing in the table.
  std::lock_guard lock(mdlLock);
  liveMdls.Insert(mdl, MdlRecord{false});
  return mdl;
}

void IoFreeMdl(PMDL mdl, CallSite where) {
  standin::internal::RequireIrql(DISPATCH_LEVEL, "IoFreeMdl", where);
  {
    std::lock_guard lock(mdlLock);
    // Find and EraseFound run under one hold of the lock, so no table change falls between them,
    // as EraseFound requires.
    MdlRecord* record = liveMdls.Find(mdl);
    if (!record) {
      standin::BugCheck(PFN_LIST_CORRUPT, "IoFreeMdl of an MDL that is not allocated (freed twice?)");
    }
    // A partial MDL never gets MDL_PAGES_LOCKED from IoBuildPartialMdl. Only a non-partial MDL
    // that is still locked counts as freed with locked pages.
    if (!(mdl->MdlFlags & MDL_PARTIAL) && (mdl->MdlFlags & MDL_PAGES_LOCKED)) {
      standin::BugCheck(DRIVER_LEFT_LOCKED_PAGES_IN_PROCESS, "MDL freed with its pages still locked");
    }
    liveMdls.EraseFound(record);
  }
  // Filled only after it left the table and before the memory goes back to the host.
  if (standin::internal::FILL_MEMORY) std::memset(mdl, FREED_MDL_FILL, sizeof(MDL));
  standin::internal::FreeHostBlock(mdl, sizeof(MDL));
}

void IoBuildPartialMdl(PMDL sourceMdl, PMDL targetMdl, PVOID virtualAddress, ULONG length, CallSite where) {
  standin::internal::RequireIrql(DISPATCH_LEVEL, "IoBuildPartialMdl", where);
  const ULONG_PTR sourceStart = FirstByte(sourceMdl);
  const ULONG_PTR sourceEnd = sourceStart + sourceMdl->ByteCount;
  const ULONG_PTR start = AddressOf(virtualAddress);
  // start may equal sourceEnd. Combined with length zero, this builds an empty partial MDL.
  if (start < sourceStart || start > sourceEnd) {
    standin::BugCheck(PFN_LIST_CORRUPT, "IoBuildPartialMdl address outside the source MDL");
  }
  // For a source of 0x300 bytes at 0x1000 and start 0x1100, a zero length becomes 0x200.
  if (length == 0) length = static_cast<ULONG>(sourceEnd - start);  // zero means "to the end of the source"
  if (start + length > sourceEnd) standin::BugCheck(PFN_LIST_CORRUPT, "IoBuildPartialMdl range runs past the source MDL");
  // A source counts as locked when it has locked pages, was built for non-paged pool, or is itself
  // partial.
  if (!(sourceMdl->MdlFlags & (MDL_PAGES_LOCKED | MDL_SOURCE_IS_NONPAGED_POOL | MDL_PARTIAL))) {
    standin::BugCheck(PFN_LIST_CORRUPT, "IoBuildPartialMdl from a source whose pages are not locked");
  }
  Describe(targetMdl, virtualAddress, length);
  // Of the target's old flags, only MDL_ALLOCATED_FIXED_SIZE is kept. Lock and mapping flags from
  // an earlier use of the target are dropped.
  targetMdl->MdlFlags = static_cast<USHORT>((targetMdl->MdlFlags & MDL_ALLOCATED_FIXED_SIZE) | MDL_PARTIAL);
  targetMdl->MappedSystemVa = nullptr;
  // A source that already has a system address lends the partial MDL the matching part of it.
  if (sourceMdl->MdlFlags & (MDL_MAPPED_TO_SYSTEM_VA | MDL_SOURCE_IS_NONPAGED_POOL)) {
    // A start 0x40 past the source's first byte maps to the source's system address plus 0x40.
    targetMdl->MappedSystemVa = static_cast<PUCHAR>(sourceMdl->MappedSystemVa) + (start - sourceStart);
    targetMdl->MdlFlags |= MDL_MAPPED_TO_SYSTEM_VA;
  }
}

void MmInitializeMdl(PMDL mdl, PVOID base, SIZE_T length, CallSite where) {
  standin::internal::RequireIrql(DISPATCH_LEVEL, "MmInitializeMdl", where);
  // ByteCount is a ULONG, so a longer length could not be described.
  if (length > 0xFFFFFFFFU) standin::BugCheck(PFN_LIST_CORRUPT, "MmInitializeMdl over more than 4 GiB");
  std::memset(mdl, 0, sizeof(MDL));
  mdl->Size = static_cast<SHORT>(MmSizeOfMdl(base, length));
  Describe(mdl, base, static_cast<ULONG>(length));
}

void MmBuildMdlForNonPagedPool(PMDL mdl, CallSite where) {
  standin::internal::RequireIrql(DISPATCH_LEVEL, "MmBuildMdlForNonPagedPool", where);
  if (DescribesUserMemory(mdl)) [[unlikely]] {
    standin::internal::Stop(PFN_LIST_CORRUPT, "MmBuildMdlForNonPagedPool over user addresses");
  }
  // Afterwards, mapping returns MappedSystemVa at once, and the MDL can be the source of a partial
  // MDL without being probed.
  mdl->MdlFlags |= MDL_SOURCE_IS_NONPAGED_POOL;
  mdl->MappedSystemVa = MmGetMdlVirtualAddress(mdl);
}

void MmProbeAndLockPages(PMDL mdl, KPROCESSOR_MODE accessMode, LOCK_OPERATION, CallSite where) {
  RequireLiveMdl(mdl, "MmProbeAndLockPages");
  RequireProbeIrql(mdl, where);
  if (!ProbeAndLock(mdl, accessMode)) {
    standin::BugCheck(KMODE_EXCEPTION_NOT_HANDLED,
                      "access violation probing an inaccessible user buffer outside a guarded block");
  }
}

// Runs the same checks as MmProbeAndLockPages, but an inaccessible buffer becomes
// STATUS_ACCESS_VIOLATION instead of a bugcheck. Misuse still stops.
NTSTATUS MmProbeAndLockPagesGuarded(PMDL mdl, KPROCESSOR_MODE accessMode, LOCK_OPERATION, CallSite where) {
  RequireLiveMdl(mdl, "MmProbeAndLockPages");
  RequireProbeIrql(mdl, where);
  return ProbeAndLock(mdl, accessMode) ? STATUS_SUCCESS : STATUS_ACCESS_VIOLATION;
}

PVOID MmMapLockedPagesSpecifyCache(PMDL mdl, KPROCESSOR_MODE, MEMORY_CACHING_TYPE, PVOID, ULONG bugCheckOnFailure,
                                   MM_PAGE_PRIORITY, CallSite where) {
  standin::internal::RequireIrql(DISPATCH_LEVEL, "MmMapLockedPagesSpecifyCache", where);
  // An MDL that is already mapped or built for non-paged pool returns its stored address with no
  // lock check, injected failure or re-resolution.
  if (mdl->MdlFlags & (MDL_MAPPED_TO_SYSTEM_VA | MDL_SOURCE_IS_NONPAGED_POOL)) return mdl->MappedSystemVa;
  if (!(mdl->MdlFlags & (MDL_PAGES_LOCKED | MDL_PARTIAL))) {
    standin::BugCheck(PFN_LIST_CORRUPT, "mapping pages that are not locked");
  }
  // Failure is injected only when the caller accepts null, that is, when bugCheckOnFailure is
  // zero.
  if (!bugCheckOnFailure && standin::internal::AllocationShouldFail(standin::Allocation::Mapping)) return nullptr;
  PVOID host = HostAddress(mdl);
  if (!host) {
    if (bugCheckOnFailure) standin::BugCheck(PFN_LIST_CORRUPT, "mapping a user range that is no longer accessible");
    return nullptr;
  }
  mdl->MappedSystemVa = host;
  mdl->MdlFlags |= MDL_MAPPED_TO_SYSTEM_VA;
  if (mdl->MdlFlags & MDL_PARTIAL) mdl->MdlFlags |= MDL_PARTIAL_HAS_BEEN_MAPPED;
  return host;
}

// Passes TRUE for bugCheckOnFailure, so this form never returns null.
PVOID MmMapLockedPages(PMDL mdl, KPROCESSOR_MODE accessMode, CallSite where) {
  return MmMapLockedPagesSpecifyCache(mdl, accessMode, MmCached, nullptr, TRUE, NormalPagePriority, where);
}

void MmUnmapLockedPages(PVOID, PMDL mdl, CallSite where) {
  standin::internal::RequireIrql(DISPATCH_LEVEL, "MmUnmapLockedPages", where);
  // Clearing the partial-mapped flag together with the mapping lets a partial MDL be mapped again
  // after reuse.
  if (!(mdl->MdlFlags & MDL_MAPPED_TO_SYSTEM_VA)) standin::BugCheck(PFN_LIST_CORRUPT, "unmapping an MDL that is not mapped");
  mdl->MdlFlags &= static_cast<USHORT>(~(MDL_MAPPED_TO_SYSTEM_VA | MDL_PARTIAL_HAS_BEEN_MAPPED));
  mdl->MappedSystemVa = nullptr;
}

void MmUnlockPages(PMDL mdl, CallSite where) {
  standin::internal::RequireIrql(DISPATCH_LEVEL, "MmUnlockPages", where);
  if (!(mdl->MdlFlags & MDL_PAGES_LOCKED)) standin::BugCheck(PFN_LIST_CORRUPT, "unlocking MDL pages that are not locked");
  // Unmaps first, so a locked and mapped MDL is fully released by one call.
  if (mdl->MdlFlags & MDL_MAPPED_TO_SYSTEM_VA) MmUnmapLockedPages(mdl->MappedSystemVa, mdl);
  mdl->MdlFlags &= static_cast<USHORT>(~MDL_PAGES_LOCKED);
}

namespace standin {

std::size_t OutstandingMdls() {
  std::lock_guard lock(mdlLock);
  std::size_t count = 0;
  // Abandoned MDLs are still in the table but are not counted.
  liveMdls.ForEach([&count](const void*, const MdlRecord& record) { count += record.Abandoned ? 0U : 1U; });
  return count;
}

}  // namespace standin

namespace standin::internal {

void ReportMdls(std::vector<std::string>& lines) {
  std::lock_guard lock(mdlLock);
  std::size_t count = 0;
  std::size_t locked = 0;
  // Abandoned MDLs are skipped before their flags are read, so only MDLs still counted are
  // dereferenced. A locked partial MDL is not reported as locked.
  liveMdls.ForEach([&count, &locked](const void* key, const MdlRecord& record) {
    if (record.Abandoned) return;
    ++count;
    const auto* mdl = static_cast<const MDL*>(key);
    if ((mdl->MdlFlags & MDL_PAGES_LOCKED) && !(mdl->MdlFlags & MDL_PARTIAL)) ++locked;
  });
  if (!count) return;
  std::string line = Count(count, "MDL", "MDLs");
  // One locked MDL reads "(pages locked)". Three MDLs with two locked read "(2 with pages
  // locked)".
  if (locked == count && count == 1) {
    line += " (pages locked)";
  } else if (locked) {
    line += " (" + std::to_string(locked) + " with pages locked)";
  }
  lines.push_back(line);
}

// Marks the MDLs without removing them, so a later IoFreeMdl of one still succeeds.
void AbandonMdls() {
  std::lock_guard lock(mdlLock);
  liveMdls.ForEach([](const void*, MdlRecord& record) { record.Abandoned = true; });
}

}  // namespace standin::internal
