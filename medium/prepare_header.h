// The header fields that every preparation writes into HeaderSector: the magic text, the digest
// of the structures a foreign system might rewrite, and the key-check block.
#pragma once

#include "device/filter_extension.h"
#include "platform/wdm.h"

// Any IRQL. Completes a boot-sector header (removable and floppy layouts) whose FAT boot sector is
// in place: magic at 96, HeaderFormat 1, MD5 of bytes 11 to 95 at 112, key-check block at 128.
void SealBootSectorHeader(FilterExtension* extension);

// Any IRQL. Writes the MD5 digest of length bytes of HeaderSector at first to digestOffset.
void StoreHeaderDigest(FilterExtension* extension, ULONG first, ULONG length, ULONG digestOffset);

// Any IRQL. True for a block size the preparations can lay their structures out in: a non-zero
// multiple of 512 bytes.
bool IsPreparableBlockSize(ULONG blockSize);
