// The data of a request passing through the filter, seen at a system address.
#pragma once

#include "platform/wdm.h"
#include "scsi/request_view.h"

// One mapping, kept by the routine that made it (on its stack: it needs no pool of its own) and
// released by that routine before the request completes.
struct BufferMapping {
  PVOID Address;     // system address of the data
  ULONG Length;      // bytes addressable at Address
  PMDL RequestMdl;   // the request's MDL, or null
  PMDL PartialMdl;   // MDL built by the mapping for an SRB covering part of RequestMdl, or null
};

// IRQL <= DISPATCH_LEVEL. Maps the data of irp as view describes it into *mapping. Without data or
// without an MDL on irp, the view's DataBuffer is used as it stands. For an SRB whose DataBuffer
// starts inside the request's MDL, a partial MDL covering the SRB's buffer is built and mapped
// instead. Returns false (nothing left to release) when an MDL cannot be had, the SRB's buffer lies
// outside the request's MDL, or the pages cannot be mapped.
bool MapRequestBuffer(PIRP irp, const RequestView* view, BufferMapping* mapping);

// IRQL <= DISPATCH_LEVEL. Frees the partial MDL (undoing its mapping) when present.
void ReleaseBufferMapping(BufferMapping* mapping);
