// Block address and count inside READ/WRITE CDBs of each command group.
#include <gtest/gtest.h>

#include <array>

#include "scsi/cdb_range.h"

namespace {

using CdbBytes = std::array<UCHAR, 16>;

struct RangeCase {
  const char* Name;
  CdbBytes Cdb;
  ULONG Lba;
  ULONG Count;
};

// Worked example for read10: bytes 2 to 5 are the big-endian address 0x00010203 and bytes 7 to 8
// the count 8. For read6, the address is the low five bits of byte 1 with bytes 2 and 3, giving
// 0x1FFFFF, and byte 4 is the count.
const RangeCase RANGE_CASES[] = {
    {"read10", {0x28, 0x00, 0x00, 0x01, 0x02, 0x03, 0x00, 0x00, 0x08, 0x00}, 0x00010203, 8},
    {"write10_high_lba", {0x2A, 0x00, 0xFE, 0xDC, 0xBA, 0x98, 0x00, 0x12, 0x34, 0x00}, 0xFEDCBA98, 0x1234},
    {"write_verify10", {0x2E, 0x00, 0x00, 0x00, 0x00, 0x07, 0x00, 0x00, 0x01, 0x00}, 7, 1},
    // The top three bits of byte 1 (the old LUN field) are not part of the 21-bit address.
    {"read6_lun_bits", {0x08, 0xFF, 0xFF, 0xFF, 0x10, 0x00}, 0x1FFFFF, 0x10},
    {"write6_count_zero", {0x0A, 0x01, 0x02, 0x03, 0x00, 0x00}, 0x010203, 0},
    {"read12", {0xA8, 0x00, 0x00, 0x00, 0x10, 0x00, 0x01, 0x02, 0x03, 0x04}, 0x1000, 0x01020304},
};

TEST(CdbRange, GetRangeReadsEachGroupsLayout) {
  for (const RangeCase& c : RANGE_CASES) {
    // Sentinel values, so the checks show that CdbGetRange wrote both outputs.
    ULONG lba = 0xDEAD;
    ULONG count = 0xBEEF;
    CdbGetRange(c.Cdb.data(), &lba, &count);
    EXPECT_EQ(lba, c.Lba) << c.Name;
    EXPECT_EQ(count, c.Count) << c.Name;
  }
}

TEST(CdbRange, SetRangeThenGetRangeRoundTrips) {
  for (const RangeCase& c : RANGE_CASES) {
    CdbBytes cdb = c.Cdb;
    // The command group is the opcode's top three bits. Group 0 (0x08, 0x0A) is the six-byte form,
    // 0x28 gives group 1 and 0xA8 gives group 5.
    const bool sixByte = (cdb[0] >> 5) == 0;
    // Values are picked to fit each form's fields. 0x0ABCDE fits the six-byte form's 21-bit
    // address and 0x7F its 8-bit count. Group 5 gets a count above 16 bits, since its count field
    // is four bytes, and the ten-byte forms get a 16-bit count.
    const ULONG lba = sixByte ? 0x0ABCDE : 0x89ABCDEF;
    const ULONG count = sixByte ? 0x7F : ((cdb[0] >> 5) == 5 ? 0x00123456 : 0x4321);
    CdbSetRange(cdb.data(), lba, count);
    ULONG readLba = 0;
    ULONG readCount = 0;
    CdbGetRange(cdb.data(), &readLba, &readCount);
    EXPECT_EQ(readLba, lba) << c.Name;
    EXPECT_EQ(readCount, count) << c.Name;
    EXPECT_EQ(cdb[0], c.Cdb[0]) << c.Name;
  }
}

TEST(CdbRange, SetRangeOfRead10TouchesOnlyAddressAndCount) {
  CdbBytes cdb = {0x28, 0xA5, 0x00, 0x01, 0x02, 0x03, 0x5A, 0x00, 0x08, 0xC3};
  // Address 0x10 becomes bytes 2 to 5 as 00 00 00 10, and count 1 becomes bytes 7 to 8 as 00 01.
  // Bytes 1, 6 and 9 must come through unchanged.
  CdbSetRange(cdb.data(), 0x10, 1);
  const CdbBytes expected = {0x28, 0xA5, 0x00, 0x00, 0x00, 0x10, 0x5A, 0x00, 0x01, 0xC3};
  EXPECT_EQ(cdb, expected);
}

TEST(CdbRange, SetRangeOfSixByteCdbKeepsLunBitsAndTruncates) {
  CdbBytes cdb = {0x08, 0xE0, 0x00, 0x00, 0x00, 0x77};
  // Address 0xFF234567 keeps only 21 bits: 0x23 masked to five bits gives 0x03 in byte 1, and 0x45
  // and 0x67 fill bytes 2 and 3. Count 0x1FF keeps its low byte, 0xFF.
  CdbSetRange(cdb.data(), 0xFF234567, 0x1FF);
  EXPECT_EQ(cdb[1], 0xE0 | 0x03);  // LUN bits kept, bits 16..20 of the address
  EXPECT_EQ(cdb[2], 0x45);
  EXPECT_EQ(cdb[3], 0x67);
  EXPECT_EQ(cdb[4], 0xFF);  // low 8 bits of the count
  EXPECT_EQ(cdb[5], 0x77);
}

TEST(CdbRange, SixteenByteAndOtherGroupsAreNeitherReadNorChanged) {
  // Opcodes 0x88, 0x7F and 0xC0 fall in groups 4, 3 and 6, none of which the range helpers handle.
  const CdbBytes cdbs[] = {
      {0x88, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x10, 0x00, 0x00, 0x00, 0x08, 0x00, 0x00},  // READ(16)
      {0x7F, 0x00, 0x01, 0x02, 0x03, 0x04, 0x05, 0x06, 0x07, 0x08},                                    // group 3
      {0xC0, 0x00, 0x01, 0x02, 0x03, 0x04, 0x05, 0x06, 0x07, 0x08},                                    // group 6
  };
  for (const CdbBytes& original : cdbs) {
    CdbBytes cdb = original;
    ULONG lba = 0x11111111;
    ULONG count = 0x22222222;
    CdbGetRange(cdb.data(), &lba, &count);
    EXPECT_EQ(lba, 0x11111111U);
    EXPECT_EQ(count, 0x22222222U);
    CdbSetRange(cdb.data(), 5, 6);
    EXPECT_EQ(cdb, original);
  }
}

}  // namespace
