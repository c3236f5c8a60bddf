// The filter's synchronous capacity, read and write commands, with and without the sector cipher.
#include <gtest/gtest.h>

#include <vector>

#include "crypto/sector_cipher.h"
#include "medium/medium_io.h"
#include "platform/harness.h"
#include "tests/medium/medium_fixture.h"

namespace {

using volumetest::MediumTest;
using volumetest::OLD_CONTENT;

// The medium is a removable disk of 128 blocks of 512 bytes. `Flags2` is cleared, so the capacity
// is unknown until a test reads it.
class MediumIoTest : public MediumTest {
 protected:
  void SetUp() override {
    MediumTest::SetUp();
    Build(sim::Personality::RemovableDisk, 128);
    Ext().Flags2 = 0;
  }

  // Returns the last command's CDB cut to its length, or an empty vector if nothing has been sent.
  std::vector<UCHAR> LastCdb() {
    const std::vector<sim::CommandRecord> commands = Device().Commands();
    if (commands.empty()) return {};
    const auto& cdb = commands.back().Command;
    return std::vector<UCHAR>(cdb.Bytes.begin(), cdb.Bytes.begin() + cdb.Length);
  }

  // Byte i is `(i * 7 + 3)` mod 256, giving 3, 10, 17 and so on.
  static std::vector<UCHAR> Pattern(std::size_t bytes) {
    std::vector<UCHAR> data(bytes);
    for (std::size_t i = 0; i < bytes; ++i) data[i] = static_cast<UCHAR>(i * 7 + 3);
    return data;
  }
};

// READ CAPACITY(10) is opcode 0x25 with every other CDB byte zero. It must record 128 blocks of
// 512 bytes and set `FLAG2_CAPACITY_KNOWN`.
TEST_F(MediumIoTest, ReadCapacityRecordsTheMedium) {
  ASSERT_EQ(ReadCapacity10(&Ext()), STATUS_SUCCESS);
  EXPECT_EQ(Ext().SectorCount, 128U);
  EXPECT_EQ(Ext().BlockSize, 512U);
  EXPECT_EQ(Ext().Flags2 & FLAG2_CAPACITY_KNOWN, FLAG2_CAPACITY_KNOWN);
  EXPECT_EQ(LastCdb(), std::vector<UCHAR>({0x25, 0, 0, 0, 0, 0, 0, 0, 0, 0}));

  // When the command fails with no medium, the flag stays clear and `SectorCount` keeps its old
  // value of 7.
  Ext().Flags2 = 0;
  Ext().SectorCount = 7;
  Device().InjectCommandFault(0x25, sim::Fault::Check(sim::SENSE_NO_MEDIUM, 1));
  EXPECT_EQ(ReadCapacity10(&Ext()), STATUS_IO_DEVICE_ERROR);
  EXPECT_EQ(Ext().Flags2 & FLAG2_CAPACITY_KNOWN, 0);
  EXPECT_EQ(Ext().SectorCount, 7U);
}

// WRITE(10) (0x2A) and READ(10) (0x28) carry the LBA big-endian in bytes 2–5 and the count in
// bytes 7–8. Here that is 0x41 and 3, and sector 0x44 just past the range keeps its old content.
TEST_F(MediumIoTest, PlainReadsAndWritesAddressTheirSectors) {
  ReadyForCreate();
  const std::vector<UCHAR> data = Pattern(3 * 512);
  std::vector<UCHAR> buffer = data;
  ASSERT_EQ(WriteSectors(&Ext(), 0x41, 3, buffer.data(), 3 * 512), STATUS_SUCCESS);
  EXPECT_EQ(LastCdb(), std::vector<UCHAR>({0x2A, 0, 0, 0, 0, 0x41, 0, 0, 3, 0}));
  EXPECT_EQ(Stored(0x41, 3), data);
  EXPECT_TRUE(volumetest::AllBytesAre(Stored(0x44, 1), OLD_CONTENT));

  std::vector<UCHAR> back(3 * 512, 0);
  ASSERT_EQ(ReadSectors(&Ext(), 0x41, 3, back.data(), 3 * 512), STATUS_SUCCESS);
  EXPECT_EQ(LastCdb(), std::vector<UCHAR>({0x28, 0, 0, 0, 0, 0x41, 0, 0, 3, 0}));
  EXPECT_EQ(back, data);

  // LBA 0x10000 is encoded as bytes 00 01 00 00. It lies past the 128 blocks, so the device fails
  // the read.
  EXPECT_EQ(ReadSectors(&Ext(), 0x10000, 1, back.data(), 512), STATUS_IO_DEVICE_ERROR) << "beyond the medium";
  EXPECT_EQ(LastCdb(), std::vector<UCHAR>({0x28, 0, 0, 1, 0, 0, 0, 0, 1, 0}));
}

// Ciphering uses the position passed in, not the LBA. Stored sectors 20 and 21 hold the output for
// positions 5 and 6, and reading them back as position 20 gives other bytes.
TEST_F(MediumIoTest, CipheredSectorsUseTheGivenPositions) {
  ReadyForCreate(256);
  const std::vector<UCHAR> data = Pattern(2 * 512);
  ASSERT_EQ(WriteEncryptedSectors(&Ext(), 20, 2, data.data(), 2 * 512, true, 5), STATUS_SUCCESS);

  // On the medium: the sector cipher's output for positions 5 and 6.
  std::vector<UCHAR> expected = data;
  SectorEncrypt(&Ext().SectorCipher, expected.data(), expected.data(), 5, 2, 512);
  EXPECT_EQ(Stored(20, 2), expected);

  std::vector<UCHAR> back(2 * 512, 0);
  ASSERT_EQ(ReadDecryptedSectors(&Ext(), 20, 2, back.data(), 2 * 512, true, 5), STATUS_SUCCESS);
  EXPECT_EQ(back, data);
  ASSERT_EQ(ReadDecryptedSectors(&Ext(), 20, 2, back.data(), 2 * 512, true, 20), STATUS_SUCCESS);
  EXPECT_NE(back, data) << "the position, not the medium sector, whitens the data";
  // With the cipher flag false the read returns the stored bytes as they are, here the ciphertext
  // of position 5.
  ASSERT_EQ(ReadDecryptedSectors(&Ext(), 20, 1, back.data(), 512, false, 0), STATUS_SUCCESS);
  EXPECT_TRUE(std::equal(back.begin(), back.begin() + 512, expected.begin()));
}

// A 100-byte source for two sectors is padded with zeros up to 1024 bytes. A null source with
// length 0 writes two zero sectors through the cipher.
TEST_F(MediumIoTest, ShortSourcesAreZeroFilledAndNullWritesZeros) {
  ReadyForCreate();
  const std::vector<UCHAR> data = Pattern(100);
  ASSERT_EQ(WriteEncryptedSectors(&Ext(), 30, 2, data.data(), 100, false, 0), STATUS_SUCCESS);
  std::vector<UCHAR> expected(2 * 512, 0);
  std::copy(data.begin(), data.end(), expected.begin());
  EXPECT_EQ(Stored(30, 2), expected);

  ASSERT_EQ(WriteEncryptedSectors(&Ext(), 40, 2, nullptr, 0, true, 0), STATUS_SUCCESS);
  EXPECT_EQ(Deciphered(40, 2, 0), std::vector<UCHAR>(2 * 512, 0));
  EXPECT_EQ(Writes().back(), std::make_pair(40U, 2U));
}

// A failed read leaves the caller's buffer untouched, and a write-protected medium reports
// `STATUS_MEDIA_WRITE_PROTECTED`.
TEST_F(MediumIoTest, FailuresAndBadLengthsLeaveTheCallersBufferAlone) {
  ReadyForCreate();
  std::vector<UCHAR> buffer(1024, 0x77);
  Device().InjectBlockFault(50, 1, sim::Fault::Check(sim::SENSE_UNRECOVERED_READ_ERROR), sim::DataDirection::In);
  EXPECT_EQ(ReadDecryptedSectors(&Ext(), 50, 1, buffer.data(), 512, true, 0), STATUS_IO_DEVICE_ERROR);
  EXPECT_TRUE(volumetest::AllBytesAre(buffer, 0x77));

  Device().SetWriteProtected(true);
  EXPECT_EQ(WriteEncryptedSectors(&Ext(), 60, 1, buffer.data(), 512, true, 0), STATUS_MEDIA_WRITE_PROTECTED);
  Device().SetWriteProtected(false);

  // A length beyond the sectors moved would run past the work buffer.
  Device().ClearLog();
  // Lengths over count x 512 (1024 or 513 for one sector) are refused before any command. A count
  // of 0x10000, one more than WRITE(10)'s two count bytes hold, is refused too.
  EXPECT_EQ(ReadDecryptedSectors(&Ext(), 60, 1, buffer.data(), 1024, false, 0), STATUS_INVALID_PARAMETER);
  EXPECT_EQ(WriteEncryptedSectors(&Ext(), 60, 1, buffer.data(), 513, false, 0), STATUS_INVALID_PARAMETER);
  EXPECT_EQ(WriteEncryptedSectors(&Ext(), 60, 0x10000, nullptr, 0, false, 0), STATUS_INVALID_PARAMETER);
  EXPECT_TRUE(Device().Commands().empty());
  EXPECT_TRUE(volumetest::AllBytesAre(buffer, 0x77));

  // When the first pool allocation fails, no command reaches the device, so the allocation comes
  // before any I/O.
  standin::StartScenario();
  standin::FailNthAllocation(standin::Allocation::Pool, 1);
  EXPECT_EQ(WriteEncryptedSectors(&Ext(), 60, 1, buffer.data(), 512, true, 0), STATUS_INSUFFICIENT_RESOURCES);
  EXPECT_TRUE(Device().Commands().empty());
}

}  // namespace
