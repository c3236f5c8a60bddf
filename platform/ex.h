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
