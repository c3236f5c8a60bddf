// The floppy locked volume.
#include "format/floppy_locked_volume.h"

#include "format/byte_order.h"
#include "format/locked_volume.h"

void FillFloppyHeaderBootSector(const UCHAR* bootSector, ULONG blockSize, const FloppyGeometry& geometry,
                                UCHAR* sector) {
  // Starting from the medium's boot sector keeps its bytes per sector, media byte and other
  // fields, which FloppyHeaderFitsGeometry later reads back.
  RtlCopyMemory(sector, bootSector, SECTOR_BYTES);
  StoreLe16(sector + BPB_RESERVED_SECTORS, 1);
  sector[BPB_FAT_COUNT] = 1;
  StoreLe16(sector + BPB_ROOT_ENTRIES, blockSize / DIRECTORY_ENTRY_BYTES);
  // The locked volume spans only the reserved sectors. Class 4 gets 5 (header, FAT, root, two
  // README sectors); class 1 gets 4.
  StoreLe16(sector + BPB_TOTAL_SECTORS, geometry.ReservedSectors);
  StoreLe16(sector + BPB_SECTORS_PER_FAT, 1);
  StoreLe16(sector + BPB_SECTORS_PER_TRACK, geometry.ReservedSectors);
  StoreLe16(sector + BPB_HEADS, 1);
}

bool FloppyHeaderFitsGeometry(const UCHAR* header, const FloppyGeometry& geometry) {
  // Tests the fields as FillFloppyHeaderBootSector left them: total sectors must be the class's
  // reserved count, not the medium's block count.
  return LoadLe16(header + BPB_BYTES_PER_SECTOR) == geometry.BlockSize && header[BPB_MEDIA_BYTE] == geometry.MediaByte &&
         LoadLe16(header + BPB_TOTAL_SECTORS) == geometry.ReservedSectors;
}

void BuildFloppyLockedVolume(UCHAR* volume, const FloppyGeometry& geometry, ULONG blockSize,
                             const KeyStampTime& stamp) {
  // Entry 0 the media byte, entry 1 and entry 2 (the README's one cluster) end of chain.
  UCHAR* fat = volume + FLOPPY_LOCKED_FAT_SECTOR * blockSize;
  // FAT12 packs two 12-bit entries into three bytes. Bytes 1 and 2 give entry 1 the value FFFh,
  // and bytes 3 and 4 give entry 2 FFFh.
  fat[0] = geometry.MediaByte;
  fat[1] = 0xFF;
  fat[2] = 0xFF;
  fat[3] = 0xFF;
  fat[4] = 0x0F;
  WriteLockedDirectory(volume + FLOPPY_LOCKED_ROOT_SECTOR * blockSize, stamp);
  WriteLockedReadme(volume + FLOPPY_LOCKED_README_SECTOR * blockSize);
}
