// The locked volume of a floppy medium: its reserved sectors hold a tiny FAT12 volume of their own,
// so that a system without the filter sees the label and the README file.
//   0  the header sector: BootSector reshaped to describe only these sectors, plus the header fields
//   1  the FAT   2  the root directory   3 onward  cluster 2, the README (two sectors in class 4)
#pragma once

#include "format/floppy_geometry.h"
#include "format/sector.h"
#include "platform/wdm.h"

constexpr ULONG FLOPPY_LOCKED_FAT_SECTOR = 1;
constexpr ULONG FLOPPY_LOCKED_ROOT_SECTOR = 2;
constexpr ULONG FLOPPY_LOCKED_README_SECTOR = 3;

// Any IRQL. Writes the boot-sector part of the floppy header sector into a 512-byte sector: the
// medium's boot sector (bootSector, as FillFloppyBootSector built it) with one reserved sector, one
// FAT of one sector, one sector of root entries (blockSize bytes of entries), total sectors and
// sectors per track equal to the class's reserved sectors, and one head.
void FillFloppyHeaderBootSector(const UCHAR* bootSector, ULONG blockSize, const FloppyGeometry& geometry,
                                UCHAR* sector);

// Any IRQL. True when a floppy header sector was written for a medium of this geometry: its block
// size, media byte and locked-volume size (total sectors, the class's reserved sectors) match. A
// medium whose header names another geometry (an image cut short, say) is damaged.
bool FloppyHeaderFitsGeometry(const UCHAR* header, const FloppyGeometry& geometry);

// Any IRQL. Writes sectors 1 onward of the floppy locked volume into a zeroed buffer of at least
// geometry.ReservedSectors x blockSize bytes: the FAT (media byte, then end of chain for the
// README), the root directory (README written at stamp) and the README. Sector 0 is left for the
// header sector.
void BuildFloppyLockedVolume(UCHAR* volume, const FloppyGeometry& geometry, ULONG blockSize,
                             const KeyStampTime& stamp);
