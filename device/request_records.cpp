// The device's lookaside lists of request records and of write records with their bounce buffers.
#include "device/request_records.h"

void InitializeRequestLists(FilterExtension* extension) {
  // Request records use tag EncS, REQUEST_RECORD_BYTES each, and keep up to 32 spare entries. The
  // null routines select the default pool allocate and free.
  ExInitializeNPagedLookasideList(&extension->RequestRecords, nullptr, nullptr, 0, REQUEST_RECORD_BYTES, EncS,
                                  REQUEST_LIST_DEPTH);
  // Each entry is 768 record bytes, then the MDL room, then a 65536-byte bounce buffer, so a write
  // of that size or less needs one allocation.
  ExInitializeNPagedLookasideList(&extension->WriteRecords, nullptr, nullptr, 0,
                                  REQUEST_RECORD_BYTES + BOUNCE_LIST_BYTES + WRITE_RECORD_MDL_BYTES, EncP, REQUEST_LIST_DEPTH);
}

// Entries still on loan are not freed here, so every record must have been returned first.
void DeleteRequestLists(FilterExtension* extension) {
  ExDeleteNPagedLookasideList(&extension->RequestRecords);
  ExDeleteNPagedLookasideList(&extension->WriteRecords);
}

// A bounce buffer for a write above 65536 bytes comes straight from the nonpaged pool.
PVOID AllocateLargeBounce(ULONG bytes) { return ExAllocatePoolWithTag(NonPagedPool, bytes, EncP); }

void FreeLargeBounce(PVOID buffer) { ExFreePoolWithTag(buffer, EncP); }
