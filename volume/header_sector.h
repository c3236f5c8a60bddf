// The header sector (LBA 0) of an encrypted medium: its byte layout in the disk layout (inside a
// master boot record) and the boot-sector layouts (inside a FAT boot sector, removable and floppy),
// its verification, and the layout rule the other routines share.
#pragma once

#include "driver/filter_extension.h"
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

// Any IRQL. Evaluates the header sector of the present medium and selects the state: the locked
// state of its layout when magic and digest hold, STATE_PLAIN otherwise. sector is null (verify the
// copy already in HeaderSector) or the 512 bytes read from LBA 0, which are copied to HeaderSector.
// Called while the State is STATE_UNDETERMINED. The copy, the header format and the state change
// together, so a medium reset never leaves a locked state over a forgotten header.
void VerifyHeaderSector(FilterExtension* extension, const UCHAR* sector);

// Any IRQL. VerifyHeaderSector for sector 0 read by a request dispatched under generation (its
// key generation): verifies only while the state is still STATE_UNDETERMINED and no change was
// made since, so the sector of a medium that was forgotten meanwhile is never taken for the
// present one's. True when it verified.
bool VerifyHeaderSectorOf(FilterExtension* extension, const UCHAR* sector, ULONG generation);

// Any IRQL. When HeaderFormat is 1, keys FixedCipher as AES-128 with the magic text; any other
// format leaves it untouched.
void SetupFixedCipher(FilterExtension* extension);
