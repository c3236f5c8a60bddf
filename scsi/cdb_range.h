// The block address and block count inside READ and WRITE CDBs of the 6-, 10- and 12-byte forms.
// Inline: every read and write of the data paths reads its range, and many rewrite it.
#pragma once

#include "format/byte_order.h"
#include "platform/wdm.h"

// Any IRQL. Command group of a CDB (opcode >> 5).
inline UCHAR CdbCommandGroup(const UCHAR* cdb) { return static_cast<UCHAR>(cdb[0] >> 5); }

// Any IRQL. Reads the LBA and block count of cdb by its command group (opcode >> 5): group 0
// (6 bytes) a 21-bit LBA and a one-byte count, groups 1 and 2 (10 bytes) a 32-bit LBA and a 16-bit
// count, group 5 (12 bytes) a 32-bit LBA and a 32-bit count. For other groups *lba and *count keep
// their previous values. A 6-byte count of 0 is reported as 0.
inline void CdbGetRange(const UCHAR* cdb, ULONG* lba, ULONG* count) {
  constexpr ULONG SIX_BYTE_LBA_MASK = 0x1FFFFF;
  switch (CdbCommandGroup(cdb)) {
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
    default:
      break;
  }
}

// Any IRQL. Stores lba and count into cdb in the layout of its command group; other groups are left
// untouched. A 6-byte CDB keeps the top three bits of byte 1 and takes only the low 21 bits of lba
// and the low 8 bits of count.
inline void CdbSetRange(UCHAR* cdb, ULONG lba, ULONG count) {
  switch (CdbCommandGroup(cdb)) {
    case 0:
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
