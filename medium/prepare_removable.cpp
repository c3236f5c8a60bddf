// PrepareRemovableMedium: the eight-sector locked volume with the header in its boot sector, then
// the first encrypted sectors of the data area behind it.
#include "format/locked_volume.h"
#include "medium/medium_io.h"
#include "medium/prepare_header.h"
#include "medium/prepare_medium.h"

namespace {

// The locked volume image in `volume` (REMOVABLE_LOCKED_SECTORS zeroed blocks) and HeaderSector.
void BuildRemovableImage(FilterExtension* extension, UCHAR* volume, bool fat16) {
  RtlZeroMemory(extension->HeaderSector, SECTOR_BYTES);
  FillRemovableBootSector(extension->HeaderSector, extension->BlockSize, fat16);
  SealBootSectorHeader(extension);
  BuildRemovableLockedVolume(volume, extension->BlockSize, fat16, extension->StampTime);
  RtlCopyMemory(volume, extension->HeaderSector, SECTOR_BYTES);
}

}  // namespace

NTSTATUS PrepareRemovableMedium(FilterExtension* extension) {
  const ULONG blockSize = extension->BlockSize;
  if (!IsPreparableBlockSize(blockSize)) return STATUS_UNRECOGNIZED_MEDIA;
  const bool fat16 = RemovableUsesFat16(blockSize, extension->SectorCount);
  const ULONG volumeBytes = REMOVABLE_LOCKED_SECTORS * blockSize;
  auto* volume = static_cast<UCHAR*>(ExAllocatePoolWithTag(NonPagedPool, volumeBytes, EncP));
  if (volume == nullptr) return STATUS_INSUFFICIENT_RESOURCES;
  RtlZeroMemory(volume, volumeBytes);
  extension->Layout.Disk.DataStartSector = REMOVABLE_DATA_START;
  BuildRemovableImage(extension, volume, fat16);
  NTSTATUS status = WriteSectors(extension, 0, REMOVABLE_LOCKED_SECTORS, volume, volumeBytes);
  ExFreePoolWithTag(volume, EncP);
  // Without the new header on the medium its old data area is still its own: leave it alone.
  if (!NT_SUCCESS(status)) return status;
  // A failure here leaves a header under the new key over a data area that is not readable under
  // it, so the preparation as a whole has failed.
  status = WriteEncryptedSectors(extension, REMOVABLE_DATA_START, REMOVABLE_INITIAL_DATA_SECTORS, nullptr, 0,
                                 true, 0);
  return status;
}
