// The record a write of the SCSI path carries from its write routine to its completion routine,
// the bounce buffer that takes the ciphertext in place of the caller's data, and the steps the
// write routines share. The caller's buffer is never changed for an SRB request; its MDL, data
// buffer and CDB are its own again before the request completes, on every outcome.
#pragma once

#include <cstddef>

#include "device/filter_extension.h"
#include "device/request_records.h"
#include "platform/wdm.h"
#include "scsi/request_view.h"

constexpr ULONG SAVED_CDB_BYTES = 16;
// Bounce buffers are never smaller than this, so that one allocation size serves small writes.
constexpr ULONG BOUNCE_MIN_BYTES = 4096;
// DATA PROTECT 27/00: a write into the reserved sectors of an open floppy.
constexpr ULONG SENSE_CODE_WRITE_PROTECTED = 0x02072700;
// ILLEGAL REQUEST 24/00: a write whose data does not cover the blocks its CDB names.
constexpr ULONG SENSE_CODE_INVALID_FIELD = 0x02052400;

// One write in flight, freed by its completion routine: a write record of the device with its
// bounce buffer behind it, or, for a bounce buffer over BOUNCE_LIST_BYTES, a request record.
struct WriteContext {
  FilterExtension* Extension;          // the device
  RequestView View;                    // the request's view as the caller built it
  PMDL SavedMdl;                       // the request's MDL before substitution
  PMDL BounceMdl;                      // MDL over Bounce (SRB requests), or null
  UCHAR CdbChanged;                    // 1 when the request's CDB was rewritten
  UCHAR SavedCdb[SAVED_CDB_BYTES];     // the caller's CDB
  UCHAR StartsAtSectorZero;            // disk layout: the write starts at LBA 0
  UCHAR OnlySectorZero;                // disk layout: the write is LBA 0, one block
  UCHAR CoversHiddenSector;            // disk layout: the range sent holds DataStartSector
  PVOID Bounce;                        // BounceBytes bytes: behind this record, or from the pool
  ULONG BounceBytes;                   // max(data length, BOUNCE_MIN_BYTES)
  PUCHAR NewFirstDataTail;             // disk layout, blocks over 512 bytes: the rest of block 0 as
                                       // this write brings it (tag EncP, FirstDataTailBytes long), or null
  // Last, and not zeroed with the fields above: only a write that brings block 0 fills and reads it.
  UCHAR NewFirstDataSector[SECTOR_BYTES];  // disk layout: sector 0 as this write brings it
};

// True when the context is a write record (AllocateWriteRecord) with its bounce buffer and the
// buffer's MDL behind it; false for a request record whose bounce buffer came from the pool.
inline bool BounceInRecord(const WriteContext* context) { return context->BounceBytes <= BOUNCE_LIST_BYTES; }

// StartWrite sets every field before NewFirstDataSector one by one: a field added there must be
// set there too.
static_assert(offsetof(WriteContext, NewFirstDataTail) + sizeof(PUCHAR) == offsetof(WriteContext, NewFirstDataSector));

static_assert(sizeof(WriteContext) <= REQUEST_RECORD_BYTES);

// What a write sends to the device and enciphers.
struct WritePlan {
  ULONG Lba;                // first sector number given to the cipher
  ULONG Count;              // blocks to encipher and send
  ULONG SourceOffset;       // where in the caller's data the first of them starts
  ULONG Length;             // data length sent to the device
  bool CaptureSectorZero;   // copy the caller's block 0 to NewFirstDataSector (and NewFirstDataTail)
};

// IRQL <= DISPATCH_LEVEL. First step of a write routine, given the caller's range as
// GetTransferRange read it (6-byte count 0 is 256 blocks): a context holding the view, MDL and CDB
// as the caller built them, every other field zero (NewFirstDataSector is left as it was). Returns null after completing the request when the data length
// does not cover the `count` blocks named (ILLEGAL REQUEST 24/00) or pool is exhausted; *answer is
// then the status to return, and the request (already completed, its hold given back) must not be
// touched again. A refused pass-through request completes with STATUS_SUCCESS and CHECK CONDITION
// in its header, so only the null context tells the caller that the request is gone. A bounce
// buffer of up to BOUNCE_LIST_BYTES comes with the context.
WriteContext* StartWrite(FilterExtension* extension, PIRP irp, RequestView* view, ULONG count, NTSTATUS* answer);

// IRQL <= DISPATCH_LEVEL. Allocates the bounce buffer unless it came with the context, substitutes
// it in the request and enciphers the plan's blocks into the buffer the device will read. Returns
// that buffer (*answer STATUS_SUCCESS), or null after completing the request with *answer (context
// freed, the caller's request as it was, nothing sent): STATUS_INSUFFICIENT_RESOURCES, or the
// not-ready answer when the key was gone or changed since the request was dispatched
// (AbandonUnkeyedWrite).
PUCHAR EncipherIntoBounce(FilterExtension* extension, PIRP irp, WriteContext* context, const WritePlan& plan,
                          NTSTATUS* answer);

// Any IRQL. True when a cipher call of the write had a key (keyed) and the key generation the
// write was dispatched under still holds, so what it enciphered may go to the medium.
bool WriteStillKeyed(FilterExtension* extension, const WriteContext* context, bool keyed);

// IRQL <= DISPATCH_LEVEL. Gives up a prepared write whose key went before it was sent: the
// caller's buffer and MDL are its own again (its plain data never leaves), the context is freed
// and the request is answered not ready as the locked view answers, and completed. Returns the
// answer's status.
NTSTATUS AbandonUnkeyedWrite(FilterExtension* extension, PIRP irp, WriteContext* context);

// IRQL <= DISPATCH_LEVEL. Makes Bounce the data the device reads: for an SRB request a new MDL over
// it becomes the request's MDL and the SRB's buffer and length (length bytes) point at it; for a
// pass-through request the caller's plain data is saved in Bounce and the ciphertext goes over
// its own buffer. Returns the buffer the cipher must fill, or null (nothing changed) when no MDL
// can be had or the request is neither kind.
PUCHAR SubstituteWriteBuffer(FilterExtension* extension, WriteContext* context, PIRP irp, ULONG length);

// IRQL <= DISPATCH_LEVEL. Undoes SubstituteWriteBuffer: the SRB's buffer and the request's MDL are
// the caller's again (the transferred length stays as the device reported it), or the caller's
// plain data is copied back over the ciphertext.
void RestoreWriteBuffer(WriteContext* context, PIRP irp);

// IRQL <= DISPATCH_LEVEL, in a completion routine. Common completion start: propagates the pending
// flag, restores buffer, MDL and CDB and frees the bounce buffer.
void RestoreCallerRequest(PIRP irp, WriteContext* context);

// Any IRQL. Frees the context with what it still owns (bounce buffer, captured rest of block 0).
void FreeWriteContext(WriteContext* context);

// IRQL <= DISPATCH_LEVEL, in a completion routine. Common completion end: frees the context,
// releases the view's buffer and completes irp with boost. Returns STATUS_MORE_PROCESSING_REQUIRED.
NTSTATUS FinishWrite(PIRP irp, WriteContext* context, KPRIORITY boost);

// IRQL <= DISPATCH_LEVEL. Answers a write the layout refuses with senseCode and status before
// anything is sent, and completes it. Returns the answer's status.
NTSTATUS RefuseWrite(FilterExtension* extension, PIRP irp, RequestView* view, ULONG senseCode, NTSTATUS status);
