// The locked volume: the small plain FAT volume at the start of a prepared removable or floppy
// medium that any system can mount without the filter. It carries the locale's volume label and
// one read-only file, README.TXT (LIESMICH.TXT in German), saying that the medium is encrypted and
// which software reads it. Its first sector is also the header sector (the header fields sit in the
// boot code area). This file holds the FAT boot sector builder shared with the floppy boot sector,
// the directory and README of both locked volumes, and the removable locked volume.
//
// Removable locked volume, sectors 0 to 7 (the encrypted data area starts at sector 8):
//   0     boot sector with the header   1-3  zero (reserved)   4  FAT 1   5  FAT 2
//   6     root directory: label entry, README entry             7  cluster 2: the README text
#pragma once

#include "format/sector.h"
#include "platform/wdm.h"

// Offsets of the FAT boot sector fields (little-endian).
constexpr ULONG BPB_BYTES_PER_SECTOR = 11;
constexpr ULONG BPB_SECTORS_PER_CLUSTER = 13;
constexpr ULONG BPB_RESERVED_SECTORS = 14;
constexpr ULONG BPB_FAT_COUNT = 16;
constexpr ULONG BPB_ROOT_ENTRIES = 17;
constexpr ULONG BPB_TOTAL_SECTORS = 19;
constexpr ULONG BPB_MEDIA_BYTE = 21;
constexpr ULONG BPB_SECTORS_PER_FAT = 22;
constexpr ULONG BPB_SECTORS_PER_TRACK = 24;
constexpr ULONG BPB_HEADS = 26;
constexpr ULONG BPB_DRIVE_NUMBER = 36;
constexpr ULONG BPB_VOLUME_LABEL = 43;
constexpr ULONG BPB_FILE_SYSTEM_TYPE = 54;

constexpr ULONG DIRECTORY_ENTRY_BYTES = 32;
constexpr UCHAR MEDIA_BYTE_FIXED = 0xF8;

constexpr ULONG REMOVABLE_LOCKED_SECTORS = 8;
constexpr ULONG REMOVABLE_DATA_START = 8;        // first sector of the encrypted data area
constexpr ULONG REMOVABLE_FAT16_MIN_BLOCKS = 32768;

// The values of one FAT boot sector.
struct FatBootParameters {
  ULONG BytesPerSector;
  UCHAR SectorsPerCluster;
  USHORT ReservedSectors;
  UCHAR FatCount;
  USHORT RootEntries;
  USHORT TotalSectors;
  UCHAR MediaByte;
  USHORT SectorsPerFat;
  USHORT SectorsPerTrack;
  USHORT Heads;
  UCHAR DriveNumber;
  bool Fat16;  // file-system type "FAT16   " rather than "FAT12   "
};

// Any IRQL. Writes a FAT boot sector into a zeroed 512-byte sector: the never-booting jump
// EB FE 90, OEM name "ZIRUVAZ2", the parameters, the extended boot record with serial "QRX2", the
// locale's volume label and the file-system type, and the signature 55 AA.
void FillFatBootSector(UCHAR* sector, const FatBootParameters& parameters);

// Any IRQL. Writes the root directory of a locked volume into a zeroed sector: the locale's label
// entry, then the README entry (read-only, cluster 2, the README's size, written at stamp).
void WriteLockedDirectory(UCHAR* directory, const KeyStampTime& stamp);

// Any IRQL. Copies the locale's README text to the start of a zeroed cluster.
void WriteLockedReadme(UCHAR* cluster);

// Any IRQL. The FAT width of the removable locked volume: 16 bits when the medium's blocks are not
// 512 bytes or it has REMOVABLE_FAT16_MIN_BLOCKS blocks or more, else 12 bits.
bool RemovableUsesFat16(ULONG blockSize, ULONG sectorCount);

// Any IRQL. Writes the boot-sector part of the removable header sector into a zeroed 512-byte
// sector (the header fields are the caller's).
void FillRemovableBootSector(UCHAR* sector, ULONG blockSize, bool fat16);

// Any IRQL. Writes sectors 1 to 7 of the removable locked volume into a zeroed buffer of
// REMOVABLE_LOCKED_SECTORS x blockSize bytes: both FATs, the root directory (README written at
// stamp) and the README cluster. Sector 0 is left for the header sector.
void BuildRemovableLockedVolume(UCHAR* volume, ULONG blockSize, bool fat16, const KeyStampTime& stamp);
