// The data of a request passing through the filter, seen at a system address.
#pragma once

#include "device/filter_extension.h"
#include "device/request_records.h"
#include "platform/wdm.h"
#include "scsi/request_view.h"

// One mapping (a request record of the device), freed by the routine that made it before the
// request completes.
struct BufferMapping {
  FilterExtension* Extension;  // the device whose record this is
  PVOID Address;     // system address of the data
  ULONG Length;      // bytes addressable at Address
  RequestView View;  // the view it was made for
  PMDL RequestMdl;   // the request's MDL, or null
  PMDL PartialMdl;   // MDL built by the mapping for an SRB covering part of RequestMdl, or null
};

static_assert(sizeof(BufferMapping) <= REQUEST_RECORD_BYTES);

// IRQL <= DISPATCH_LEVEL. Maps the data of irp as view describes it. Without data or without an MDL
// on irp, the view's DataBuffer is used as it stands. For an SRB whose DataBuffer starts inside
// the request's MDL, a partial MDL covering the SRB's buffer is built and mapped instead. Returns
// null when pool or an MDL cannot be had, the SRB's buffer lies outside the request's MDL, or the
// pages cannot be mapped.
BufferMapping* MapRequestBuffer(FilterExtension* extension, PIRP irp, const RequestView* view);

// IRQL <= DISPATCH_LEVEL. Frees the partial MDL (undoing its mapping) when present, then the record.
void FreeBufferMapping(BufferMapping* mapping);
