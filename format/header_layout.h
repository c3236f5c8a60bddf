// The header sector (LBA 0) of an encrypted medium: its byte layout in the disk layout (inside a
// master boot record) and the boot-sector layouts (inside a FAT boot sector, removable and floppy),
// and what a sector's bytes say about a header in each place.
#pragma once

#include "platform/wdm.h"

constexpr ULONG HEADER_MAGIC_BYTES = 16;
// The magic text of header format 1, also the key of the fixed cipher. No terminator on the medium.
inline constexpr UCHAR HEADER_MAGIC[HEADER_MAGIC_BYTES] = {'D', 'T', 'J', 'Y', 'S', 'A', 'P', ' ',
                                                           'P', 'J', 'G', 'E', 'D', 'A', 'W', '8'};
constexpr UCHAR HEADER_FORMAT_NONE = 0;
constexpr UCHAR HEADER_FORMAT_1 = 1;
constexpr ULONG HEADER_DIGEST_BYTES = 16;
constexpr ULONG KEY_CHECK_BLOCK_BYTES = 64;
constexpr ULONG NOTE_BLOCK_BYTES = 256;

// Disk layout offsets.
constexpr ULONG DISK_HEADER_MAGIC = 16;
constexpr ULONG DISK_HEADER_DIGEST = 32;        // MD5 of the partition table
constexpr ULONG DISK_HEADER_KEY_CHECK = 64;
constexpr ULONG DISK_HEADER_NOTE = 128;
constexpr ULONG DISK_PARTITION_TABLE = 446;     // four 16-byte entries
constexpr ULONG DISK_PARTITION_TABLE_BYTES = 64;

// Removable and floppy layout offsets.
constexpr ULONG BOOT_HEADER_OEM_NAME = 3;
constexpr ULONG BOOT_HEADER_DIGESTED = 11;       // start of the digested parameter block
constexpr ULONG BOOT_HEADER_DIGESTED_BYTES = 85;  // bytes 11 to 95
constexpr ULONG BOOT_HEADER_MAGIC = 96;
constexpr ULONG BOOT_HEADER_DIGEST = 112;
constexpr ULONG BOOT_HEADER_KEY_CHECK = 128;
constexpr ULONG BOOT_HEADER_NOTE = 192;

constexpr ULONG BOOT_SIGNATURE_OFFSET = 510;     // 55 AA in every layout

// What one place of a sector says about a header there.
struct HeaderCheck {
  bool DigestHolds;    // the digest field matches the MD5 of the bytes it covers
  UCHAR HeaderFormat;  // HEADER_FORMAT_1 when the magic text is in place, else HEADER_FORMAT_NONE
};

// Any IRQL. The disk-layout header of a 512-byte sector: the digest of the partition table at
// DISK_HEADER_DIGEST and the magic at DISK_HEADER_MAGIC.
HeaderCheck CheckDiskHeader(const UCHAR* sector);

// Any IRQL. The boot-sector header of a 512-byte sector (removable and floppy layouts): the digest
// of the parameter block at BOOT_HEADER_DIGEST and the magic at BOOT_HEADER_MAGIC.
HeaderCheck CheckBootSectorHeader(const UCHAR* sector);
