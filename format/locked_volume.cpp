// FAT boot sector, directory and README of the locked volumes; the removable locked volume.
#include "format/locked_volume.h"

#include "format/byte_order.h"
#include "format/locale.h"

namespace {

constexpr UCHAR BOOT_JUMP[3] = {0xEB, 0xFE, 0x90};  // jumps to itself: the volume does not boot
// Eight bytes are copied to offset 3, so the terminating zero of the literal never reaches the
// sector.
constexpr char OEM_NAME[] = "ZIRUVAZ2";
constexpr char VOLUME_SERIAL[] = "QRX2";
constexpr char FAT12_TYPE[] = "FAT12   ";
constexpr char FAT16_TYPE[] = "FAT16   ";
constexpr ULONG BPB_EXTENDED_SIGNATURE = 38;
constexpr ULONG BPB_VOLUME_SERIAL = 39;
constexpr UCHAR EXTENDED_BOOT_SIGNATURE = 0x29;
// Only the 11-byte FAT name of the label entry goes into the boot sector. Its attribute byte stays
// out.
constexpr ULONG LABEL_NAME_BYTES = 11;

constexpr ULONG ENTRY_WRITE_TIME = 22;
constexpr ULONG ENTRY_WRITE_DATE = 24;
constexpr ULONG ENTRY_FIRST_CLUSTER = 26;
// The size is a 32-bit little-endian field at offset 28, written as two 16-bit halves by
// WriteLockedDirectory.
constexpr ULONG ENTRY_FILE_SIZE = 28;
// Cluster 2 is the first data cluster. With one sector per cluster it is the sector right after
// the root directory, sector 7 on the removable volume.
constexpr USHORT README_CLUSTER = 2;
constexpr USHORT FAT_YEAR_BASE = 1980;

constexpr ULONG REMOVABLE_FAT1_SECTOR = 4;
constexpr ULONG REMOVABLE_FAT2_SECTOR = 5;
constexpr ULONG REMOVABLE_ROOT_SECTOR = 6;
constexpr ULONG REMOVABLE_README_SECTOR = 7;
constexpr UCHAR REMOVABLE_DRIVE_NUMBER = 0x80;

// FAT starts: entry 0 the media byte, entry 1 end-of-chain, entry 2 (the README) end-of-chain.
constexpr UCHAR FAT12_START[5] = {MEDIA_BYTE_FIXED, 0xFF, 0xFF, 0xFF, 0x0F};
constexpr UCHAR FAT16_START[6] = {MEDIA_BYTE_FIXED, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF};

// FAT write time: hour, minute and seconds in two-second units.
USHORT FatWriteTime(const KeyStampTime& stamp) {
  // Hour sits in bits 11-15, minute in bits 5-10 and seconds halved in bits 0-4. For example
  // 14:37:58 gives 14*2048 + 37*32 + 29 = 29885. An odd second such as 59 is stored as 29 and
  // reads back as 58.
  return static_cast<USHORT>(stamp.Hour * 2048 + stamp.Minute * 32 + stamp.Second / 2);
}

// FAT write date: years since 1980, month and day.
USHORT FatWriteDate(const KeyStampTime& stamp) {
  // Years since 1980 sit in bits 9-15, month in bits 5-8 and day in bits 0-4. The seven year bits
  // only hold stamps from 1980 to 2107.
  return static_cast<USHORT>((stamp.Year - FAT_YEAR_BASE) * 512 + stamp.Month * 32 + stamp.Day);
}

}  // namespace

// The sector must arrive zeroed. Bytes not written here, such as the boot code area holding the
// header fields, keep what the caller put there.
void FillFatBootSector(UCHAR* sector, const FatBootParameters& parameters) {
  RtlCopyMemory(sector, BOOT_JUMP, sizeof BOOT_JUMP);
  RtlCopyMemory(sector + 3, OEM_NAME, 8);
  StoreLe16(sector + BPB_BYTES_PER_SECTOR, parameters.BytesPerSector);
  sector[BPB_SECTORS_PER_CLUSTER] = parameters.SectorsPerCluster;
  StoreLe16(sector + BPB_RESERVED_SECTORS, parameters.ReservedSectors);
  sector[BPB_FAT_COUNT] = parameters.FatCount;
  StoreLe16(sector + BPB_ROOT_ENTRIES, parameters.RootEntries);
  StoreLe16(sector + BPB_TOTAL_SECTORS, parameters.TotalSectors);
  sector[BPB_MEDIA_BYTE] = parameters.MediaByte;
  StoreLe16(sector + BPB_SECTORS_PER_FAT, parameters.SectorsPerFat);
  StoreLe16(sector + BPB_SECTORS_PER_TRACK, parameters.SectorsPerTrack);
  StoreLe16(sector + BPB_HEADS, parameters.Heads);
  sector[BPB_DRIVE_NUMBER] = parameters.DriveNumber;
  sector[BPB_EXTENDED_SIGNATURE] = EXTENDED_BOOT_SIGNATURE;
  RtlCopyMemory(sector + BPB_VOLUME_SERIAL, VOLUME_SERIAL, 4);
  // The volume label in the boot sector and the label entry in the root directory come from the
  // same LockedLabelEntry bytes, so both name the volume alike.
  RtlCopyMemory(sector + BPB_VOLUME_LABEL, LockedLabelEntry, LABEL_NAME_BYTES);
  RtlCopyMemory(sector + BPB_FILE_SYSTEM_TYPE, parameters.Fat16 ? FAT16_TYPE : FAT12_TYPE, 8);
  // The signature sits at bytes 510-511 for every block size. With 2048-byte blocks it is
  // therefore not at the end of the block.
  sector[510] = 0x55;
  sector[511] = 0xAA;
}

void WriteLockedDirectory(UCHAR* directory, const KeyStampTime& stamp) {
  // Only the name and attribute bytes are copied. The rest of each 32-byte entry stays zero from
  // the caller's buffer, and so does the third entry, which ends the directory.
  RtlCopyMemory(directory, LockedLabelEntry, LOCALE_ENTRY_USED_BYTES);
  UCHAR* readme = directory + DIRECTORY_ENTRY_BYTES;
  RtlCopyMemory(readme, LockedFileEntry, LOCALE_ENTRY_USED_BYTES);
  StoreLe16(readme + ENTRY_WRITE_TIME, FatWriteTime(stamp));
  StoreLe16(readme + ENTRY_WRITE_DATE, FatWriteDate(stamp));
  StoreLe16(readme + ENTRY_FIRST_CLUSTER, README_CLUSTER);
  StoreLe16(readme + ENTRY_FILE_SIZE, LockedReadmeSize);
  // For a README of 600 bytes the low half is 600 and the high half 0. The size must match the
  // bytes WriteLockedReadme copies.
  StoreLe16(readme + ENTRY_FILE_SIZE + 2, LockedReadmeSize >> 16);
}

void WriteLockedReadme(UCHAR* cluster) { RtlCopyMemory(cluster, LockedReadmeText, LockedReadmeSize); }

bool RemovableUsesFat16(ULONG blockSize, ULONG sectorCount) {
  // With 2048-byte blocks the result is always FAT16. With 512-byte blocks, 256 blocks gives FAT12
  // and 32768 or more gives FAT16.
  return blockSize != SECTOR_BYTES || sectorCount >= REMOVABLE_FAT16_MIN_BLOCKS;
}

void FillRemovableBootSector(UCHAR* sector, ULONG blockSize, bool fat16) {
  FatBootParameters parameters{};
  parameters.BytesPerSector = blockSize;
  parameters.SectorsPerCluster = 1;
  parameters.ReservedSectors = 4;
  parameters.FatCount = 2;
  // One block of 32-byte entries, so the root directory fills exactly sector 6: 512 / 32 = 16
  // entries, or 2048 / 32 = 64.
  parameters.RootEntries = static_cast<USHORT>(blockSize / DIRECTORY_ENTRY_BYTES);
  // Eight sectors: 4 reserved, then 2 FATs of 1 sector each, then 1 root sector, then cluster 2.
  // The rest of the medium lies outside this volume.
  parameters.TotalSectors = REMOVABLE_LOCKED_SECTORS;
  parameters.MediaByte = MEDIA_BYTE_FIXED;
  parameters.SectorsPerFat = 1;
  parameters.SectorsPerTrack = REMOVABLE_LOCKED_SECTORS;
  parameters.Heads = 1;
  parameters.DriveNumber = REMOVABLE_DRIVE_NUMBER;
  parameters.Fat16 = fat16;
  FillFatBootSector(sector, parameters);
}

void BuildRemovableLockedVolume(UCHAR* volume, ULONG blockSize, bool fat16, const KeyStampTime& stamp) {
  UCHAR* fat1 = volume + REMOVABLE_FAT1_SECTOR * blockSize;
  if (fat16) {
    RtlCopyMemory(fat1, FAT16_START, sizeof FAT16_START);
  } else {
    RtlCopyMemory(fat1, FAT12_START, sizeof FAT12_START);
  }
  // FAT 1 must be filled before this copy. The whole block is copied, so FAT 2 comes out identical
  // to it.
  RtlCopyMemory(volume + REMOVABLE_FAT2_SECTOR * blockSize, fat1, blockSize);
  WriteLockedDirectory(volume + REMOVABLE_ROOT_SECTOR * blockSize, stamp);
  WriteLockedReadme(volume + REMOVABLE_README_SECTOR * blockSize);
}
