// Pool allocation of the kernel stand-in.
#pragma once

#include "platform/ke.h"

// A four-character tag as the platform stores it: MakePoolTag("EncS") is the bytes E n c S in memory
// (the same value as the multi-character constant 'ScnE' on the real platform's compiler).
constexpr ULONG MakePoolTag(const char (&text)[5]) {
  return static_cast<ULONG>(static_cast<UCHAR>(text[0])) | static_cast<ULONG>(static_cast<UCHAR>(text[1])) << 8 |
         static_cast<ULONG>(static_cast<UCHAR>(text[2])) << 16 | static_cast<ULONG>(static_cast<UCHAR>(text[3])) << 24;
}

enum POOL_TYPE { NonPagedPool = 0, PagedPool = 1 };

// Allocates from pool with a four-byte tag. Returns null when the pool (or a fault injected by
// the harness) refuses. Non-paged pool at IRQL <= DISPATCH_LEVEL, paged pool <= APC_LEVEL.
PVOID ExAllocatePoolWithTag(POOL_TYPE poolType, SIZE_T numberOfBytes, ULONG tag, STANDIN_CALLER);
// Frees a block (same IRQL rules); a wrong tag, a double free or a pointer that is not a pool
// block is a bug check.
void ExFreePoolWithTag(PVOID block, ULONG tag, STANDIN_CALLER);

// --- Non-paged lookaside lists ---------------------------------------------------------------------

// Fixed-size blocks of one tag kept for reuse, so that a driver's per-request records and buffers
// need no pool allocation in the steady state. Each entry is a non-paged pool block of the list's
// size and tag: an entry handed out is outstanding pool like any other block, an entry resting in
// the list belongs to the list. Allocating from a list counts as a pool allocation for the
// harness's fault injection and fails when the pool does, whether or not an entry rests in the
// list. Freeing an entry that is not one of the list's blocks (wrong tag or size, not pool) or that
// already rests in it is a bug check; a list never deleted appears in the leak report. Debug builds
// fill entries as the pool fills its blocks; address-sanitizer builds poison resting entries.
//
// The platform lets a driver give its own allocate and free functions; the stand-in supports only
// the default pool allocation (both null).
using PALLOCATE_FUNCTION = PVOID (*)(POOL_TYPE poolType, SIZE_T numberOfBytes, ULONG tag);
using PFREE_FUNCTION = void (*)(PVOID buffer);

constexpr USHORT LOOKASIDE_MAXIMUM_DEPTH = 64;

struct NPAGED_LOOKASIDE_LIST {
  ULONG Magic;    // set while the list is initialised (the stand-in's check)
  ULONG Tag;
  SIZE_T Size;
  USHORT Depth;   // entries kept at most
  USHORT Resting; // entries kept now
  LONG Lock;      // guards Entries and Resting
  PVOID Entries[LOOKASIDE_MAXIMUM_DEPTH];
  ULONG TotalAllocates;
  ULONG AllocateMisses;  // allocations that found no entry resting and went to the pool
  ULONG TotalFrees;
  ULONG FreeMisses;      // frees that found the list full and went back to the pool
};
using PNPAGED_LOOKASIDE_LIST = NPAGED_LOOKASIDE_LIST*;

// Readies a list of `size`-byte entries with `tag`, keeping up to `depth` entries (0: the
// platform's default; at most LOOKASIDE_MAXIMUM_DEPTH). Flags must be 0. IRQL <= DISPATCH_LEVEL.
void ExInitializeNPagedLookasideList(PNPAGED_LOOKASIDE_LIST lookaside, PALLOCATE_FUNCTION allocate,
                                     PFREE_FUNCTION free, ULONG flags, SIZE_T size, ULONG tag, USHORT depth,
                                     STANDIN_CALLER);
// Frees the entries resting in the list and retires it. Entries still handed out stay allocated
// (free them with ExFreePoolWithTag). IRQL <= DISPATCH_LEVEL.
void ExDeleteNPagedLookasideList(PNPAGED_LOOKASIDE_LIST lookaside, STANDIN_CALLER);
// An entry of the list's size (not zeroed), or null when the pool refuses. IRQL <= DISPATCH_LEVEL.
PVOID ExAllocateFromNPagedLookasideList(PNPAGED_LOOKASIDE_LIST lookaside, STANDIN_CALLER);
// Gives an entry from this list back to it (or to the pool when the list is full).
// IRQL <= DISPATCH_LEVEL.
void ExFreeToNPagedLookasideList(PNPAGED_LOOKASIDE_LIST lookaside, PVOID entry, STANDIN_CALLER);
