// VerifyHeaderSector and SetupFixedCipher. A header is judged first, from the
// bytes given, and then adopted with the state it selects in one change of the state machine.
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

// What a header sector selects: the header format to record and the state to enter.
struct HeaderVerdict {
  UCHAR Format;
  UCHAR State;
};

// Judges sector without changing anything. A layout whose digest holds records the format its
// magic gives (none when the magic is wrong); with no digest holding the format stays as it was.
HeaderVerdict JudgeHeader(const FilterExtension* extension, const UCHAR* sector) {
  HeaderVerdict verdict{extension->SectorCipher.HeaderFormat, STATE_PLAIN};
  const bool fixedDisk =
      extension->InquiryData[0] == DIRECT_ACCESS_DEVICE && (extension->Flags & FLAG_REMOVABLE) == 0;
  bool diskLayout = false;
  if ((extension->Flags & FLAG_FLOPPY) == 0 &&
      DigestMatches(sector, DISK_PARTITION_TABLE, DISK_PARTITION_TABLE_BYTES, DISK_HEADER_DIGEST)) {
    verdict.Format = HeaderFormatAt(sector, DISK_HEADER_MAGIC);
    diskLayout = verdict.Format == HEADER_FORMAT_1;
  }
  if (diskLayout) {
    verdict.State = STATE_DISK_LOCKED;
    return verdict;
  }
  // A fixed disk carries only the disk layout; a header found in the boot-sector place of its MBR
  // does not count.
  if (fixedDisk || !DigestMatches(sector, BOOT_HEADER_DIGESTED, BOOT_HEADER_DIGESTED_BYTES, BOOT_HEADER_DIGEST)) {
    return verdict;
  }
  verdict.Format = HeaderFormatAt(sector, BOOT_HEADER_MAGIC);
  if (verdict.Format == HEADER_FORMAT_1) {
    verdict.State = (extension->Flags & FLAG_FLOPPY) ? STATE_FLOPPY_LOCKED : STATE_REMOVABLE_LOCKED;
  }
  return verdict;
}

}  // namespace

void VerifyHeaderSector(FilterExtension* extension, const UCHAR* sector) {
  const HeaderVerdict verdict = JudgeHeader(extension, sector != nullptr ? sector : extension->HeaderSector);
  AdoptHeaderSector(extension, sector, verdict.Format, verdict.State, nullptr);
}

bool VerifyHeaderSectorOf(FilterExtension* extension, const UCHAR* sector, ULONG generation) {
  const HeaderVerdict verdict = JudgeHeader(extension, sector);
  return AdoptHeaderSector(extension, sector, verdict.Format, verdict.State, &generation);
}

void SetupFixedCipher(FilterExtension* extension) {
  if (extension->SectorCipher.HeaderFormat == HEADER_FORMAT_1) {
    CipherInit(&extension->FixedCipher, 128, HEADER_MAGIC, static_cast<int32_t>(HEADER_MAGIC_BYTES));
  }
}
