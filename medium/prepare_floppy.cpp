// PrepareFloppyMedium: the locked volume in the reserved sectors of the floppy geometry, then an
// empty encrypted FAT12 file system (two FATs and the root directory), written a track at a time.
#include "crypto/sector_cipher.h"
#include "format/floppy_geometry.h"
#include "format/floppy_locked_volume.h"
#include "format/locked_volume.h"
#include "medium/medium_io.h"
#include "medium/prepare_header.h"
#include "medium/prepare_medium.h"
#include "scsi/floppy_capacity.h"

namespace {

// The locked volume in the first geometry.ReservedSectors blocks of `track`, and HeaderSector.
void BuildFloppyImage(FilterExtension* extension, const FloppyGeometry& geometry, UCHAR* track) {
  FillFloppyHeaderBootSector(extension->Layout.Floppy.BootSector, geometry.BlockSize, geometry,
                             extension->HeaderSector);
  SealBootSectorHeader(extension);
  BuildFloppyLockedVolume(track, geometry, geometry.BlockSize, extension->StampTime);
  RtlCopyMemory(track, extension->HeaderSector, SECTOR_BYTES);
}

// Number of sectors from 0 to the end of the root directory of the whole-medium file system.
ULONG FileSystemSectors(const FloppyGeometry& geometry, ULONG blockSize) {
  const ULONG sectors = ULONG{geometry.ReservedSectors} + 2 * ULONG{geometry.SectorsPerFat} +
                        geometry.RootEntries * DIRECTORY_ENTRY_BYTES / blockSize;
  return static_cast<USHORT>(sectors);
}

// Fills sectors [begin, first + count) of the track that starts at sector `first` with the empty
// encrypted file system: zeros, the start of each FAT, enciphered at their sector numbers. False
// when the key is gone (the medium was locked or changed meanwhile): nothing may then be written.
bool BuildEncryptedSectors(FilterExtension* extension, const FloppyGeometry& geometry, UCHAR* track,
                           ULONG first, ULONG begin, ULONG count) {
  const ULONG blockSize = geometry.BlockSize;
  const ULONG end = first + count;
  UCHAR* start = track + (begin - first) * blockSize;
  RtlZeroMemory(start, (end - begin) * blockSize);
  const ULONG fatStarts[2] = {geometry.ReservedSectors, static_cast<ULONG>(geometry.ReservedSectors) +
                                                            geometry.SectorsPerFat};
  for (ULONG fatStart : fatStarts) {
    if (fatStart < begin || fatStart >= end) continue;
    UCHAR* fat = track + (fatStart - first) * blockSize;
    fat[0] = geometry.MediaByte;
    fat[1] = 0xFF;
    fat[2] = 0xFF;
  }
  return SectorEncrypt(&extension->SectorCipher, start, start, begin, end - begin, blockSize);
}

}  // namespace

NTSTATUS PrepareFloppyMedium(FilterExtension* extension) {
  // The geometry the boot sector was built for, not FloppyFormat read again: a capacity answer
  // handled meanwhile clears and rebuilds that.
  const FloppyGeometry* geometry = nullptr;
  NTSTATUS status = BuildFloppyBootSector(extension, &geometry);
  if (!NT_SUCCESS(status)) return status;
  const ULONG blockSize = geometry->BlockSize;
  const ULONG trackBytes = geometry->SectorsPerTrack * blockSize;
  auto* track = static_cast<UCHAR*>(ExAllocatePoolWithTag(NonPagedPool, trackBytes, EncP));
  if (track == nullptr) return STATUS_INSUFFICIENT_RESOURCES;
  RtlZeroMemory(track, trackBytes);
  BuildFloppyImage(extension, *geometry, track);
  const ULONG sectors = FileSystemSectors(*geometry, blockSize);
  status = STATUS_SUCCESS;
  for (ULONG first = 0; first < sectors; first += geometry->SectorsPerTrack) {
    ULONG count = sectors - first;
    if (count > geometry->SectorsPerTrack) count = geometry->SectorsPerTrack;
    const ULONG begin = first < geometry->ReservedSectors ? geometry->ReservedSectors : first;
    if (begin < first + count && !BuildEncryptedSectors(extension, *geometry, track, first, begin, count)) {
      status = STATUS_DEVICE_NOT_READY;
      break;
    }
    status = WriteSectors(extension, first, count, track, count * blockSize);
    if (!NT_SUCCESS(status)) break;
  }
  ExFreePoolWithTag(track, EncP);
  return status;
}
