// FillFloppyBootSector.
#include "format/floppy_boot_sector.h"

#include "format/locked_volume.h"

namespace {

// Goes into the boot sector as is; FloppyGeometry carries no head count.
constexpr USHORT FLOPPY_HEADS = 2;

}  // namespace

void FillFloppyBootSector(UCHAR* sector, const FloppyGeometry& geometry, ULONG blockSize, ULONG sectorCount) {
  FatBootParameters parameters{};
  parameters.BytesPerSector = blockSize;
  parameters.SectorsPerCluster = geometry.SectorsPerCluster;
  parameters.ReservedSectors = geometry.ReservedSectors;
  // Two copies of the FAT, each geometry.SectorsPerFat sectors long.
  parameters.FatCount = 2;
  parameters.RootEntries = geometry.RootEntries;
  // The table's largest medium has 2880 blocks, so a sectorCount matched by FindFloppyGeometry
  // fits this 16-bit field.
  parameters.TotalSectors = static_cast<USHORT>(sectorCount);
  parameters.MediaByte = geometry.MediaByte;
  parameters.SectorsPerFat = geometry.SectorsPerFat;
  parameters.SectorsPerTrack = geometry.SectorsPerTrack;
  parameters.Heads = FLOPPY_HEADS;
  parameters.DriveNumber = 0;
  // Selects the 12-bit FAT layout.
  parameters.Fat16 = false;
  FillFatBootSector(sector, parameters);
}
