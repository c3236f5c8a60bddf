// Memory descriptor lists, page locking and system-space mapping of the kernel stand-in.
//
// Kernel (system) addresses are host addresses. User addresses are 32-bit addresses of the
// simulated user address space (see platform/harness.h); an MDL over a user address resolves to
// host memory only when its pages are probed and locked, and only while the user range is
// accessible. Mapping pages that are not locked is a bug check.
#pragma once

#include "platform/ke.h"

constexpr ULONG PAGE_SIZE = 4096;
constexpr ULONG PAGE_SHIFT = 12;

constexpr USHORT MDL_MAPPED_TO_SYSTEM_VA = 0x0001;
constexpr USHORT MDL_PAGES_LOCKED = 0x0002;
constexpr USHORT MDL_SOURCE_IS_NONPAGED_POOL = 0x0004;
constexpr USHORT MDL_ALLOCATED_FIXED_SIZE = 0x0008;
constexpr USHORT MDL_PARTIAL = 0x0010;
constexpr USHORT MDL_PARTIAL_HAS_BEEN_MAPPED = 0x0020;

struct MDL {
  MDL* Next;
  SHORT Size;
  USHORT MdlFlags;
  PVOID Process;          // non-null for an MDL over user addresses
  PVOID MappedSystemVa;   // host address of the first byte, once mapped or built for pool
  PVOID StartVa;          // page-aligned virtual address (user or system)
  ULONG ByteCount;
  ULONG ByteOffset;
};
using PMDL = MDL*;

enum LOCK_OPERATION { IoReadAccess = 0, IoWriteAccess = 1, IoModifyAccess = 2 };
enum MEMORY_CACHING_TYPE { MmNonCached = 0, MmCached = 1, MmWriteCombined = 2 };
enum MM_PAGE_PRIORITY { LowPagePriority = 0, NormalPagePriority = 16, HighPagePriority = 32 };

inline PVOID MmGetMdlVirtualAddress(const MDL* mdl) {
  return static_cast<PUCHAR>(mdl->StartVa) + mdl->ByteOffset;
}
inline ULONG MmGetMdlByteCount(const MDL* mdl) { return mdl->ByteCount; }
inline ULONG MmGetMdlByteOffset(const MDL* mdl) { return mdl->ByteOffset; }

// Bytes of an MDL over `length` bytes from `base`: the descriptor and a page entry per page.
inline SIZE_T MmSizeOfMdl(PVOID base, SIZE_T length) {
  const SIZE_T offset = reinterpret_cast<ULONG_PTR>(base) & (PAGE_SIZE - 1);
  return sizeof(MDL) + (offset + length + PAGE_SIZE - 1) / PAGE_SIZE * sizeof(ULONG_PTR);
}
// The most MmSizeOfMdl(base, length) can be for any base: room a caller sets aside to describe
// any buffer of up to `length` bytes, wherever it starts in its first page, with MmInitializeMdl.
// The first page holds as little as one byte of it, so the range can touch one page more than
// its whole pages, and two more when it is not a whole number of pages.
constexpr SIZE_T MmSizeOfMdlAnywhere(SIZE_T length) {
  return sizeof(MDL) + (length + 2 * (PAGE_SIZE - 1)) / PAGE_SIZE * sizeof(ULONG_PTR);
}
// Makes MmSizeOfMdl(base, length) bytes of the caller's non-paged memory an MDL over the range, as
// IoAllocateMdl would (no flags, not chained). The caller owns it: it is never given to IoFreeMdl,
// and it is not counted among the allocated MDLs.
void MmInitializeMdl(PMDL mdl, PVOID base, SIZE_T length, STANDIN_CALLER);
// Describes a non-paged pool buffer: the MDL gets MDL_SOURCE_IS_NONPAGED_POOL and its system
// address is the buffer itself.
void MmBuildMdlForNonPagedPool(PMDL mdl, STANDIN_CALLER);
// Probes and locks the pages the MDL describes. An inaccessible range raises an exception on the
// real platform; here an unguarded failure is a bug check. Use the guarded form inside what would
// be a __try/__except block. Pageable memory (user addresses, paged pool) at IRQL <= APC_LEVEL,
// non-paged memory <= DISPATCH_LEVEL.
void MmProbeAndLockPages(PMDL mdl, KPROCESSOR_MODE accessMode, LOCK_OPERATION operation, STANDIN_CALLER);
// The __try { MmProbeAndLockPages } __except form: STATUS_SUCCESS, or STATUS_ACCESS_VIOLATION
// with nothing locked.
NTSTATUS MmProbeAndLockPagesGuarded(PMDL mdl, KPROCESSOR_MODE accessMode, LOCK_OPERATION operation,
                                    STANDIN_CALLER);
void MmUnlockPages(PMDL mdl, STANDIN_CALLER);
// Maps locked pages into system space and returns the host address of the MDL's first byte (null
// when the range became inaccessible and the mode is KernelMode with bugCheckOnFailure FALSE).
// A fault injected by the harness (standin::Allocation::Mapping) makes a mapping that bugCheckOnFailure
// allows to fail return null too.
PVOID MmMapLockedPagesSpecifyCache(PMDL mdl, KPROCESSOR_MODE accessMode, MEMORY_CACHING_TYPE cacheType,
                                   PVOID baseAddress, ULONG bugCheckOnFailure, MM_PAGE_PRIORITY priority,
                                   STANDIN_CALLER);
PVOID MmMapLockedPages(PMDL mdl, KPROCESSOR_MODE accessMode, STANDIN_CALLER);
void MmUnmapLockedPages(PVOID baseAddress, PMDL mdl, STANDIN_CALLER);

// The usual macro: the mapped address when the MDL is mapped or describes pool, else a new mapping.
inline PVOID MmGetSystemAddressForMdlSafe(PMDL mdl, MM_PAGE_PRIORITY priority, STANDIN_CALLER) {
  if (mdl->MdlFlags & (MDL_MAPPED_TO_SYSTEM_VA | MDL_SOURCE_IS_NONPAGED_POOL)) return mdl->MappedSystemVa;
  return MmMapLockedPagesSpecifyCache(mdl, KernelMode, MmCached, nullptr, FALSE, priority, where);
}
