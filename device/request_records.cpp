// The device's lookaside lists of request records and bounce buffers.
#include "device/request_records.h"

void InitializeRequestLists(FilterExtension* extension) {
  ExInitializeNPagedLookasideList(&extension->RequestRecords, nullptr, nullptr, 0, REQUEST_RECORD_BYTES, EncS,
                                  REQUEST_LIST_DEPTH);
  ExInitializeNPagedLookasideList(&extension->BounceBuffers, nullptr, nullptr, 0, BOUNCE_LIST_BYTES, EncP,
                                  REQUEST_LIST_DEPTH);
}

void DeleteRequestLists(FilterExtension* extension) {
  ExDeleteNPagedLookasideList(&extension->RequestRecords);
  ExDeleteNPagedLookasideList(&extension->BounceBuffers);
}

PVOID AllocateRequestRecord(FilterExtension* extension) {
  return ExAllocateFromNPagedLookasideList(&extension->RequestRecords);
}

void FreeRequestRecord(FilterExtension* extension, PVOID record) {
  ExFreeToNPagedLookasideList(&extension->RequestRecords, record);
}

PVOID AllocateBounceBuffer(FilterExtension* extension, ULONG bytes) {
  if (bytes > BOUNCE_LIST_BYTES) {
    return ExAllocatePoolWithTag(NonPagedPool, bytes, EncP);
  }
  return ExAllocateFromNPagedLookasideList(&extension->BounceBuffers);
}

void FreeBounceBuffer(FilterExtension* extension, PVOID buffer, ULONG bytes) {
  if (bytes > BOUNCE_LIST_BYTES) {
    ExFreePoolWithTag(buffer, EncP);
    return;
  }
  ExFreeToNPagedLookasideList(&extension->BounceBuffers, buffer);
}
