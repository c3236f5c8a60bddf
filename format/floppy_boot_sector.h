// The boot sector of an open floppy medium as the filter presents it: the whole medium described as
// one FAT12 volume of its geometry class.
#pragma once

#include "format/floppy_geometry.h"
#include "platform/wdm.h"

// Any IRQL. Writes the FAT12 boot sector of a medium of this geometry, blockSize bytes per block
// and sectorCount blocks, into a zeroed 512-byte sector (two FATs, two heads, drive number 0).
void FillFloppyBootSector(UCHAR* sector, const FloppyGeometry& geometry, ULONG blockSize, ULONG sectorCount);
