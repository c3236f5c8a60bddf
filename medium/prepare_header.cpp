// Header fields shared by the preparations.
#include "medium/prepare_header.h"

#include "crypto/md5.h"
#include "device/header_sector.h"
#include "device/key_check.h"

void StoreHeaderDigest(FilterExtension* extension, ULONG first, ULONG length, ULONG digestOffset) {
  Md5Context context;
  Md5Init(&context);
  // Hashes the bytes of HeaderSector as they stand now, so any field inside the range must be
  // written before this call.
  Md5Update(&context, extension->HeaderSector + first, static_cast<uint16_t>(length));
  Md5Final(extension->HeaderSector + digestOffset, &context);
}

void SealBootSectorHeader(FilterExtension* extension) {
  RtlCopyMemory(extension->HeaderSector + BOOT_HEADER_MAGIC, HEADER_MAGIC, HEADER_MAGIC_BYTES);
  // Set before BuildKeyCheckBlock, which is handed the whole extension.
  extension->SectorCipher.HeaderFormat = HEADER_FORMAT_1;
  StoreHeaderDigest(extension, BOOT_HEADER_DIGESTED, BOOT_HEADER_DIGESTED_BYTES, BOOT_HEADER_DIGEST);
  BuildKeyCheckBlock(extension, extension->HeaderSector + BOOT_HEADER_KEY_CHECK);
}

// The zero test is needed because 0 % 512 is 0. For example, 2048 passes, while 0 and 256 fail.
bool IsPreparableBlockSize(ULONG blockSize) { return blockSize != 0 && blockSize % SECTOR_BYTES == 0; }
