// Until the decrypting and encrypting paths exist, reads and writes of every state go to the device
// with the same completion post-processing as any other request.
#include "scsi/media_paths.h"

#include "scsi/classify.h"

NTSTATUS ReadUndetermined(FilterExtension* extension, PIRP irp, RequestView* view) {
  return ForwardWithCompletion(extension, irp, view);
}

NTSTATUS ReadDisk(FilterExtension* extension, PIRP irp, RequestView* view) {
  return ForwardWithCompletion(extension, irp, view);
}

NTSTATUS ReadRemovable(FilterExtension* extension, PIRP irp, RequestView* view) {
  return ForwardWithCompletion(extension, irp, view);
}

NTSTATUS ReadFloppy(FilterExtension* extension, PIRP irp, RequestView* view) {
  return ForwardWithCompletion(extension, irp, view);
}

NTSTATUS WriteDisk(FilterExtension* extension, PIRP irp, RequestView* view) {
  return ForwardWithCompletion(extension, irp, view);
}

NTSTATUS WriteRemovable(FilterExtension* extension, PIRP irp, RequestView* view) {
  return ForwardWithCompletion(extension, irp, view);
}

NTSTATUS WriteFloppy(FilterExtension* extension, PIRP irp, RequestView* view) {
  return ForwardWithCompletion(extension, irp, view);
}
