// MapRequestBuffer and ReleaseBufferMapping.
#include "scsi/buffer_mapping.h"

namespace {

// True when [data, data + length) lies inside the range the MDL describes.
bool InsideMdl(PMDL mdl, const UCHAR* data, ULONG length) {
  const auto start = reinterpret_cast<ULONG_PTR>(MmGetMdlVirtualAddress(mdl));
  const auto first = reinterpret_cast<ULONG_PTR>(data);
  const ULONG bytes = MmGetMdlByteCount(mdl);
  return first >= start && first - start <= bytes && length <= bytes - (first - start);
}

// Builds the partial MDL for an SRB whose buffer starts inside the request's MDL. False on failure.
bool BuildPartialMapping(BufferMapping* mapping, PVOID data, ULONG length) {
  if (!InsideMdl(mapping->RequestMdl, static_cast<const UCHAR*>(data), length)) {
    return false;
  }
  PMDL partial = IoAllocateMdl(data, length, FALSE, FALSE, nullptr);
  if (partial == nullptr) {
    return false;
  }
  IoBuildPartialMdl(mapping->RequestMdl, partial, data, length);
  mapping->PartialMdl = partial;
  mapping->Length = length;
  return true;
}

}  // namespace

bool MapRequestBuffer(PIRP irp, const RequestView* view, BufferMapping* mapping) {
  mapping->Address = view->DataBuffer;
  mapping->Length = view->DataTransferLength;
  mapping->RequestMdl = irp->MdlAddress;
  mapping->PartialMdl = nullptr;
  if (mapping->Length == 0 || mapping->RequestMdl == nullptr) {
    return true;
  }
  PMDL chosen = mapping->RequestMdl;
  mapping->Length = MmGetMdlByteCount(chosen);
  if (view->Srb != nullptr && MmGetMdlVirtualAddress(chosen) != view->Srb->DataBuffer) {
    // The SRB covers only part of the MDL; its length as it was sent down is the part's size.
    if (!BuildPartialMapping(mapping, view->Srb->DataBuffer, view->DataTransferLength)) {
      return false;
    }
    chosen = mapping->PartialMdl;
  }
  mapping->Address = MmGetSystemAddressForMdlSafe(chosen, NormalPagePriority);
  if (mapping->Address == nullptr) {
    ReleaseBufferMapping(mapping);
    return false;
  }
  return true;
}

void ReleaseBufferMapping(BufferMapping* mapping) {
  PMDL partial = mapping->PartialMdl;
  if (partial != nullptr) {
    if (partial->MdlFlags & MDL_PARTIAL_HAS_BEEN_MAPPED) {
      MmUnmapLockedPages(partial->MappedSystemVa, partial);
    }
    IoFreeMdl(partial);
    mapping->PartialMdl = nullptr;
  }
}
