// CDB block ranges, by command group.
#include "scsi/cdb_range.h"

#include "format/byte_order.h"

namespace {

// Keeps the low 21 bits of the 24 read from bytes 1 to 3: bytes 0x3F 0x12 0x34 give LBA 0x1F1234.
constexpr ULONG SIX_BYTE_LBA_MASK = 0x1FFFFF;

UCHAR CommandGroup(const UCHAR* cdb) { return static_cast<UCHAR>(cdb[0] >> 5); }

}  // namespace

void CdbGetRange(const UCHAR* cdb, ULONG* lba, ULONG* count) {
  switch (CommandGroup(cdb)) {
    case 0:
      *lba = LoadBe24(cdb + 1) & SIX_BYTE_LBA_MASK;
      *count = cdb[4];
      break;
    case 1:
    case 2:
      *lba = LoadBe32(cdb + 2);
      *count = LoadBe16(cdb + 7);
      break;
    case 5:
      *lba = LoadBe32(cdb + 2);
      *count = LoadBe32(cdb + 6);
      break;
    // Other groups write nothing, so callers see whatever *lba and *count held before the call.
    default:
      break;
  }
}

void CdbSetRange(UCHAR* cdb, ULONG lba, ULONG count) {
  switch (CommandGroup(cdb)) {
    case 0:
      // Bits 5 to 7 of byte 1 are kept, and only bits 16 to 20 of lba land in its low five bits;
      // an lba of 0x3F1234 is stored as 0x1F1234.
      cdb[1] = static_cast<UCHAR>((cdb[1] & 0xE0) | ((lba >> 16) & 0x1F));
      cdb[2] = static_cast<UCHAR>(lba >> 8);
      cdb[3] = static_cast<UCHAR>(lba);
      cdb[4] = static_cast<UCHAR>(count);
      break;
    case 1:
    case 2:
      StoreBe32(cdb + 2, lba);
      StoreBe16(cdb + 7, count);
      break;
    case 5:
      StoreBe32(cdb + 2, lba);
      StoreBe32(cdb + 6, count);
      break;
    default:
      break;
  }
}
