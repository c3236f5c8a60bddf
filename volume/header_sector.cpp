// VerifyHeaderSector, UsesDiskLayout and SetupFixedCipher.
#include "volume/header_sector.h"

#include "crypto/md5.h"
#include "volume/device_state.h"

namespace {

constexpr UCHAR DIRECT_ACCESS_DEVICE = 0x00;

// True when the MD5 digest of the sector's bytes [first, first + length) equals the 16 bytes at
// digestOffset.
bool DigestMatches(const UCHAR* sector, ULONG first, ULONG length, ULONG digestOffset) {
  Md5Context context;
  UCHAR digest[MD5_DIGEST_BYTES];
  Md5Init(&context);
  Md5Update(&context, sector + first, static_cast<uint16_t>(length));
  Md5Final(digest, &context);
  return RtlEqualMemory(digest, sector + digestOffset, HEADER_DIGEST_BYTES);
}

UCHAR HeaderFormatAt(const UCHAR* sector, ULONG magicOffset) {
  return RtlEqualMemory(sector + magicOffset, HEADER_MAGIC, HEADER_MAGIC_BYTES) ? HEADER_FORMAT_1
                                                                                : HEADER_FORMAT_NONE;
}

// The disk-layout test: digest of the partition table, then the magic. Sets HeaderFormat when the
// digest holds; true when the layout is accepted.
bool AcceptDiskLayout(FilterExtension* extension) {
  const UCHAR* sector = extension->HeaderSector;
  if (!DigestMatches(sector, DISK_PARTITION_TABLE, DISK_PARTITION_TABLE_BYTES, DISK_HEADER_DIGEST)) {
    return false;
  }
  extension->SectorCipher.HeaderFormat = HeaderFormatAt(sector, DISK_HEADER_MAGIC);
  return extension->SectorCipher.HeaderFormat == HEADER_FORMAT_1;
}

// The boot-sector test: digest of the parameter block, then the magic.
bool AcceptBootSectorLayout(FilterExtension* extension) {
  const UCHAR* sector = extension->HeaderSector;
  if (!DigestMatches(sector, BOOT_HEADER_DIGESTED, BOOT_HEADER_DIGESTED_BYTES, BOOT_HEADER_DIGEST)) {
    return false;
  }
  extension->SectorCipher.HeaderFormat = HeaderFormatAt(sector, BOOT_HEADER_MAGIC);
  return extension->SectorCipher.HeaderFormat == HEADER_FORMAT_1;
}

}  // namespace

void VerifyHeaderSector(FilterExtension* extension, const UCHAR* sector) {
  if (sector != nullptr) {
    RtlCopyMemory(extension->HeaderSector, sector, SECTOR_BYTES);
  }
  const bool fixedDisk =
      extension->InquiryData[0] == DIRECT_ACCESS_DEVICE && (extension->Flags & FLAG_REMOVABLE) == 0;
  const bool diskLayout = (extension->Flags & FLAG_FLOPPY) == 0 && AcceptDiskLayout(extension);
  if (diskLayout) {
    SetDeviceState(extension, STATE_DISK_LOCKED);
  }
  // A fixed disk carries only the disk layout; a header found in the boot-sector place of its MBR
  // does not count.
  if (fixedDisk || diskLayout) {
    if (!diskLayout) {
      SetDeviceState(extension, STATE_PLAIN);
    }
    return;
  }
  if (!AcceptBootSectorLayout(extension)) {
    SetDeviceState(extension, STATE_PLAIN);
    return;
  }
  SetDeviceState(extension, (extension->Flags & FLAG_FLOPPY) ? STATE_FLOPPY_LOCKED : STATE_REMOVABLE_LOCKED);
}

bool UsesDiskLayout(const FilterExtension* extension) {
  switch (extension->State) {
    case STATE_DISK_LOCKED:
    case STATE_DISK_UNLOCKED:
      return true;
    case STATE_REMOVABLE_LOCKED:
    case STATE_REMOVABLE_UNLOCKED:
    case STATE_FLOPPY_LOCKED:
    case STATE_FLOPPY_UNLOCKED:
      return false;
    default:
      return (extension->Flags & FLAG_REMOVABLE) == 0;
  }
}

void SetupFixedCipher(FilterExtension* extension) {
  if (extension->SectorCipher.HeaderFormat == HEADER_FORMAT_1) {
    CipherInit(&extension->FixedCipher, 128, HEADER_MAGIC, static_cast<int32_t>(HEADER_MAGIC_BYTES));
  }
}
