// The memory every request of the data paths needs: its record (read, write or passed-request
// context) and, for a write, the bounce buffer that takes the ciphertext. Both come from lookaside
// lists of the device, so that a steady stream of requests reuses the same blocks instead of going
// to the pool for each one; a write of up to BOUNCE_LIST_BYTES takes its record and its bounce
// buffer as one entry. An allocation from a list can fail like any pool allocation, and the
// callers handle that as before.
#pragma once

#include "device/filter_extension.h"
#include "platform/wdm.h"

// Bytes of every request record: each record type of the SCSI path checks that it fits.
constexpr SIZE_T REQUEST_RECORD_BYTES = 768;
// Bounce buffers up to this size come with their write's record; larger ones from the pool.
constexpr ULONG BOUNCE_LIST_BYTES = 65536;
// Entries each list keeps for reuse.
constexpr USHORT REQUEST_LIST_DEPTH = 32;

// PASSIVE_LEVEL, at device creation. Readies both lists.
void InitializeRequestLists(FilterExtension* extension);
// PASSIVE_LEVEL, at removal, once no request holds the device. Frees what the lists keep.
void DeleteRequestLists(FilterExtension* extension);

// IRQL <= DISPATCH_LEVEL. A record of REQUEST_RECORD_BYTES (tag EncS, not zeroed), or null when
// the pool refuses. Freed with FreeRequestRecord.
inline PVOID AllocateRequestRecord(FilterExtension* extension) {
  return ExAllocateFromNPagedLookasideList(&extension->RequestRecords);
}
inline void FreeRequestRecord(FilterExtension* extension, PVOID record) {
  ExFreeToNPagedLookasideList(&extension->RequestRecords, record);
}

// Bytes of a write record's room for the MDL of its bounce buffer: the descriptor and its page
// entries for BOUNCE_LIST_BYTES at any offset in a page, rounded up to whole cache lines.
constexpr SIZE_T WRITE_RECORD_MDL_BYTES = (MmSizeOfMdlAnywhere(BOUNCE_LIST_BYTES) + 63) / 64 * 64;

// IRQL <= DISPATCH_LEVEL. A write record of REQUEST_RECORD_BYTES followed by room for an MDL at
// WriteRecordMdl and a bounce buffer of BOUNCE_LIST_BYTES at WriteRecordBounce (tag EncP, not
// zeroed), or null when the pool refuses. Freed with FreeWriteRecord.
inline PVOID AllocateWriteRecord(FilterExtension* extension) {
  return ExAllocateFromNPagedLookasideList(&extension->WriteRecords);
}
inline void FreeWriteRecord(FilterExtension* extension, PVOID record) {
  ExFreeToNPagedLookasideList(&extension->WriteRecords, record);
}

// Any IRQL. The bounce buffer of a record from AllocateWriteRecord.
inline PUCHAR WriteRecordBounce(PVOID record) {
  return static_cast<PUCHAR>(record) + REQUEST_RECORD_BYTES + WRITE_RECORD_MDL_BYTES;
}
// Any IRQL. The room for the bounce buffer's MDL (MmInitializeMdl) of a record from
// AllocateWriteRecord, so that a write of up to BOUNCE_LIST_BYTES allocates no MDL. It sits
// between the record and the buffer, in the lines the request touches anyway.
inline PMDL WriteRecordMdl(PVOID record) {
  static_assert(REQUEST_RECORD_BYTES % alignof(MDL) == 0);
  return reinterpret_cast<PMDL>(static_cast<PUCHAR>(record) + REQUEST_RECORD_BYTES);
}

// IRQL <= DISPATCH_LEVEL. A bounce buffer larger than BOUNCE_LIST_BYTES, for a write whose record
// came from AllocateRequestRecord (tag EncP, not zeroed), or null. Freed with FreeLargeBounce.
PVOID AllocateLargeBounce(ULONG bytes);
void FreeLargeBounce(PVOID buffer);
