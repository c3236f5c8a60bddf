// The read and write routines of the medium layouts, called by ClassifyScsiRequest for READ(6/10/12)
// and WRITE(6/10/12), WRITE AND VERIFY(10) by state. Each takes (extension, irp, view) and returns
// the request's status once it has taken the request over, or SCSI_NOT_HANDLED to have it
// forwarded unchanged. A request taken over carries its remove-lock hold with it.
#pragma once

#include "device/filter_extension.h"
#include "platform/wdm.h"
#include "scsi/request_view.h"

// IRQL <= DISPATCH_LEVEL. Reads of a medium whose state is not known yet.
NTSTATUS ReadUndetermined(FilterExtension* extension, PIRP irp, RequestView* view);
// IRQL <= DISPATCH_LEVEL. Reads of an open medium in the disk, removable and floppy layouts.
NTSTATUS ReadDisk(FilterExtension* extension, PIRP irp, RequestView* view);
NTSTATUS ReadRemovable(FilterExtension* extension, PIRP irp, RequestView* view);
NTSTATUS ReadFloppy(FilterExtension* extension, PIRP irp, RequestView* view);
// IRQL <= DISPATCH_LEVEL. Writes of an open medium in the disk, removable and floppy layouts.
NTSTATUS WriteDisk(FilterExtension* extension, PIRP irp, RequestView* view);
NTSTATUS WriteRemovable(FilterExtension* extension, PIRP irp, RequestView* view);
NTSTATUS WriteFloppy(FilterExtension* extension, PIRP irp, RequestView* view);
