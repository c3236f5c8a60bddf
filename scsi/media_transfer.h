// Small helpers shared by the read and write paths and the medium probe: the block range of a read
// or write as the caller meant it, how many whole blocks a buffer holds, and the forwarding and
// pending-flag steps every completion routine of these paths repeats.
#pragma once

#include "device/filter_extension.h"
#include "format/byte_order.h"
#include "platform/wdm.h"
#include "scsi/cdb_range.h"
#include "scsi/request_view.h"

// Highest block address a 6-byte READ or WRITE can carry.
constexpr ULONG SIX_BYTE_MAX_LBA = 0x1FFFFF;
// A 6-byte READ or WRITE with a transfer-length byte of 0 moves this many blocks.
constexpr ULONG SIX_BYTE_ZERO_COUNT_BLOCKS = 256;
// ILLEGAL REQUEST 21/00: logical block address out of range.
constexpr ULONG SENSE_CODE_LBA_OUT_OF_RANGE = 0x02052100;

// Any IRQL. True for the 6-byte command group (READ(6), WRITE(6)).
inline bool IsSixByteCommand(const UCHAR* cdb) { return (cdb[0] >> 5) == 0; }

// Any IRQL. The first block and block count of a read or write described by view. A 6-byte CDB
// with a count byte of 0 asks for 256 blocks, as every device reads it; treating it as nothing
// would let its data pass the cipher untouched. False (outputs unspecified) when the request moves
// no data: a data length of 0 or a block count of 0.
inline bool GetTransferRange(const RequestView& view, ULONG* lba, ULONG* count) {
  if (view.DataTransferLength == 0 || view.Cdb == nullptr || view.CdbLength == 0) {
    return false;
  }
  *lba = 0;
  *count = 0;
  CdbGetRange(view.Cdb, lba, count);
  if (*count == 0 && IsSixByteCommand(view.Cdb)) {
    *count = SIX_BYTE_ZERO_COUNT_BLOCKS;
  }
  return *count != 0;
}

// Any IRQL. The medium's block size for the ciphers; a record that has not seen a capacity yet
// counts in 512-byte sectors.
inline ULONG MediumBlockBytes(const FilterExtension* extension) {
  return extension->BlockSize != 0 ? extension->BlockSize : SECTOR_BYTES;
}

// Any IRQL. Byte offset of block `index` in a buffer of blocks of blockBytes, without overflow.
inline ULONGLONG BlockOffset(ULONG index, ULONG blockBytes) {
  return static_cast<ULONGLONG>(index) * blockBytes;
}

// Any IRQL. How many of count blocks of blockBytes fit whole into bytes: the ciphers never run
// past the buffer the caller gave, whatever its CDB claims.
// The common case, a buffer that holds all of them, is told by a multiplication: a division is
// one of the dearest instructions on the read path.
inline ULONG BlocksWithin(ULONG count, ULONG blockBytes, ULONG bytes) {
  if (BlockOffset(count, blockBytes) <= bytes) {
    return count;
  }
  return bytes / blockBytes;
}

// Any IRQL. The reserved sectors of an open floppy (the plain locked volume and the header), as its
// boot sector states them. A boot sector that claims none still keeps sector 0, the header, apart:
// the read and write paths agree on it.
inline ULONG FloppyReservedSectors(const FilterExtension* extension) {
  constexpr ULONG BOOT_SECTOR_RESERVED_OFFSET = 14;
  const ULONG reserved = LoadLe16(extension->Layout.Floppy.BootSector + BOOT_SECTOR_RESERVED_OFFSET);
  return reserved != 0 ? reserved : 1;
}

// Any IRQL. True when the removable layout's shifted range [lba + DataStartSector, + count) lies on
// the medium, computed without 32-bit wrap, and its start still fits the request's CDB form. Reads
// and writes outside it are refused, so nothing reaches the locked volume or the header.
inline bool ShiftedRangeFits(const FilterExtension* extension, const RequestView* view, ULONG lba, ULONG count) {
  const ULONGLONG start = static_cast<ULONGLONG>(lba) + extension->Layout.Disk.DataStartSector;
  if (start + count > extension->SectorCount) {
    return false;
  }
  return !IsSixByteCommand(view->Cdb) || start <= SIX_BYTE_MAX_LBA;
}

// IRQL <= DISPATCH_LEVEL, in a completion routine. Marks irp pending at its current location when
// the driver below returned STATUS_PENDING. The filter's own requests have no location of theirs
// above the device, so nothing is marked for them.
inline void PropagatePending(PIRP irp) {
  if (irp->PendingReturned && irp->CurrentLocation <= irp->StackCount) {
    IoMarkIrpPending(irp);
  }
}

// IRQL <= DISPATCH_LEVEL. Sends irp on to the lower device with its current parameters (possibly
// rewritten) and completion attached, called on success, error and cancel with context. Returns
// STATUS_PENDING with irp marked pending: the completion routine decides the request's final status
// and may send a request of its own that pends, so what the lower driver returned says nothing
// about when or how irp completes.
inline NTSTATUS ForwardWithRoutine(FilterExtension* extension, PIRP irp, PIO_COMPLETION_ROUTINE completion,
                                   PVOID context) {
  IoMarkIrpPending(irp);
  IoCopyCurrentIrpStackLocationToNext(irp);
  IoSetCompletionRoutine(irp, completion, context, TRUE, TRUE, TRUE);
  IoCallDriver(extension->LowerDevice, irp);
  return STATUS_PENDING;
}

// IRQL <= DISPATCH_LEVEL. Releases the view's buffer, completes irp (which carries its status) with
// boost and gives back its remove-lock hold. For the end of completion routines; returns
// STATUS_MORE_PROCESSING_REQUIRED for them to return.
inline NTSTATUS FinishTakenRequest(FilterExtension* extension, PIRP irp, RequestView* view, KPRIORITY boost) {
  ReleaseViewBuffer(view);
  CompleteScsiRequest(extension, irp, boost);
  return STATUS_MORE_PROCESSING_REQUIRED;
}

// Priority boost of a request completed after its data moved (the platform's disk increment).
constexpr KPRIORITY DATA_PATH_BOOST = 1;
