// CheckDiskHeader and CheckBootSectorHeader.
#include "format/header_layout.h"

#include "crypto/md5.h"

namespace {

// True when the MD5 digest of the sector's bytes [first, first + length) equals the 16 bytes at
// digestOffset.
bool DigestMatches(const UCHAR* sector, ULONG first, ULONG length, ULONG digestOffset) {
  Md5Context context;
  UCHAR digest[MD5_DIGEST_BYTES];
  Md5Init(&context);
  // Both digested ranges, 64 and 85 bytes, fit the 16-bit length.
  Md5Update(&context, sector + first, static_cast<uint16_t>(length));
  Md5Final(digest, &context);
  return RtlEqualMemory(digest, sector + digestOffset, HEADER_DIGEST_BYTES);
}

UCHAR HeaderFormatAt(const UCHAR* sector, ULONG magicOffset) {
  // Only format 1 exists; any other 16 bytes count as no header.
  return RtlEqualMemory(sector + magicOffset, HEADER_MAGIC, HEADER_MAGIC_BYTES) ? HEADER_FORMAT_1
                                                                                : HEADER_FORMAT_NONE;
}

}  // namespace

HeaderCheck CheckDiskHeader(const UCHAR* sector) {
  // The digest covers bytes 446 to 509. The magic (16 to 31) and the digest field (32 to 47) lie
  // outside that range, so writing them never changes the digest.
  return {DigestMatches(sector, DISK_PARTITION_TABLE, DISK_PARTITION_TABLE_BYTES, DISK_HEADER_DIGEST),
          HeaderFormatAt(sector, DISK_HEADER_MAGIC)};
}

HeaderCheck CheckBootSectorHeader(const UCHAR* sector) {
  // The same separation holds here: the digested bytes 11 to 95 end before the magic at 96 and the
  // digest at 112.
  return {DigestMatches(sector, BOOT_HEADER_DIGESTED, BOOT_HEADER_DIGESTED_BYTES, BOOT_HEADER_DIGEST),
          HeaderFormatAt(sector, BOOT_HEADER_MAGIC)};
}
