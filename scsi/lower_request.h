// The filter's own requests to the device below it: a synchronous SRB send that waits for the
// answer (PASSIVE_LEVEL only), and an asynchronous LowerRequest whose completion routine continues
// a sequence on behalf of a request from above, with a queue flush in front when that request left
// the device queue frozen.
#pragma once

#include "device/filter_extension.h"
#include "platform/wdm.h"
#include "scsi/request_view.h"

constexpr UCHAR LOWER_SENSE_BYTES = 32;
// Data buffers of the filter's own transfers are never smaller than this, so that one allocation
// size serves most small transfers.
constexpr ULONG LOWER_MIN_BUFFER_BYTES = 4096;

// One asynchronous command of the filter (pool tag EncS). Built by BuildLowerRequest, owned by the
// completion routine it names, which frees it with FreeLowerRequest after its last use.
struct LowerRequest {
  FilterExtension* Extension;   // the device
  PIRP UpperIrp;                // the request from above on whose behalf this one is issued
  RequestView View;             // copy of the upper request's view
  PIRP IrpToSend;               // what the caller sends next: the main request, or the queue flush
  SCSI_REQUEST_BLOCK Srb;       // the command
  FilterExtension* Owner;       // the device again
  UCHAR Sense[LOWER_SENSE_BYTES];  // sense buffer of Srb
  PVOID Buffer;                 // data buffer (tag EncP, at least LOWER_MIN_BUFFER_BYTES), or null
  ULONG UserContext;            // the caller's value, not interpreted
  PIRP MainIrp;                 // the main request while a queue flush goes first
  PIRP FlushIrp;                // the queue-flush request, null when none is outstanding
  SCSI_REQUEST_BLOCK FlushSrb;  // SRB of the queue flush
};

// PASSIVE_LEVEL. Sends one command to extension's lower device and waits for it.
//   cdb, cdbLength: the command (at most 16 bytes are used).
//   requestFlags:   SRB_FLAGS_DATA_IN / _DATA_OUT or 0; the filter's default flags are added.
//   buffer, length: a non-paged system buffer for the data, or null and 0.
// Returns the request's status, or STATUS_IO_DEVICE_ERROR when the SRB did not succeed
// (STATUS_MEDIA_WRITE_PROTECTED for sense 27/00, STATUS_VERIFY_REQUIRED for 28/00), or
// STATUS_INSUFFICIENT_RESOURCES.
NTSTATUS SendSrbSynchronous(FilterExtension* extension, const UCHAR* cdb, UCHAR cdbLength, ULONG requestFlags,
                            PVOID buffer, ULONG length);

// IRQL <= DISPATCH_LEVEL. Builds an asynchronous command on behalf of upperIrp.
//   view:           the upper request's view, copied into the record (its buffer goes with it).
//   cdb, cdbLength: the command; requestFlags as for SendSrbSynchronous.
//   transferLength: bytes of the data phase (a zeroed buffer of that size is allocated), or 0.
//   completion:     the routine called with the LowerRequest as context when the command is done;
//                   it must call FreeLowerRequest once and return STATUS_MORE_PROCESSING_REQUIRED.
//   userContext:    stored as it is.
//   upperSrb:       the SRB of the request that came before, or null; when it came back with the
//                   device queue frozen, a queue flush is sent first (IrpToSend is then the flush).
// The caller sends IrpToSend to extension->LowerDevice. Returns null (nothing left allocated) when
// pool, a request or an MDL cannot be had.
LowerRequest* BuildLowerRequest(FilterExtension* extension, PIRP upperIrp, const RequestView* view, const UCHAR* cdb,
                                UCHAR cdbLength, ULONG requestFlags, ULONG transferLength,
                                PIO_COMPLETION_ROUTINE completion, ULONG userContext, PSCSI_REQUEST_BLOCK upperSrb);

// IRQL <= DISPATCH_LEVEL. Frees the record's requests (unlocking and freeing the data MDL first),
// its data buffer and the record. The requests must not be held by a driver any more.
void FreeLowerRequest(LowerRequest* request);
