// The floppy geometries the filter knows on USB floppy units, and the FAT12 layout of each. A
// medium's class is found from its block size and block count; any other combination has none.
#pragma once

#include "platform/wdm.h"

struct FloppyGeometry {
  UCHAR Class;              // 1 to 4, the value kept in FloppyFormat
  ULONG BlockSize;          // bytes per block
  ULONG Blocks;             // blocks of the medium
  UCHAR SectorsPerCluster;
  USHORT ReservedSectors;   // the plain locked volume; the encrypted file system starts after it
  USHORT RootEntries;
  UCHAR MediaByte;
  USHORT SectorsPerFat;
  USHORT SectorsPerTrack;   // also the number of sectors the preparation writes at once
};

constexpr UCHAR FLOPPY_CLASS_NONE = 0;

// Any IRQL. The class of a medium with blockSize bytes per block and sectorCount blocks: 1.44 MB
// (512 x 2880), 1.25 MB (1024 x 1232), 1.2 MB (512 x 2400) or 720 KB (512 x 1440); null for any
// other medium.
const FloppyGeometry* FindFloppyGeometry(ULONG blockSize, ULONG sectorCount);

// Any IRQL. The geometry of class 1 to 4; null for any other value.
const FloppyGeometry* FloppyGeometryOfClass(UCHAR floppyClass);
