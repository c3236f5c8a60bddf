// What each layout keeps for itself: the disk layout's relocated sector 0, its hidden image and
// the pending lock; the removable layout's shift and its end of medium; the floppy layout's
// reserved sectors and synthetic boot sector.
#include "device/device_state.h"
#include "tests/datapath/datapath_test_support.h"

namespace {

using namespace datapathtest;

constexpr UCHAR HIDDEN_FILLER = 0xDD;

class LayoutTest : public PlatformTest, public ::testing::WithParamInterface<sim::Completion> {
 protected:
  MediumSetup Disk(ULONG dataStart, ULONG keyBits = 128) const {
    return {Personality::FixedDisk, Layout::Disk, 256, 512, dataStart, keyBits, GetParam()};
  }
  MediumSetup Removable(ULONG keyBits = 128) const {
    return {Personality::RemovableDisk, Layout::Removable, 1000, 512, 8, keyBits, GetParam()};
  }
  MediumSetup Floppy(ULONG blocks, ULONG blockSize) const {
    return {Personality::UsbFloppy, Layout::Floppy, blocks, blockSize, 0, 256, GetParam()};
  }
};

// Sector 0 written alone goes to DataStartSector, enciphered as sector 0; the header at LBA 0 is
// never touched and the cache shows the new sector at once.
TEST_P(LayoutTest, DiskSectorZeroAloneGoesToDataStart) {
  OpenStack open(Disk(2));
  Bytes sector = open.Plain(1, 3);
  const Bytes sent = sector;
  ASSERT_EQ(open.Write(0, 1, sector).Status, STATUS_SUCCESS);
  EXPECT_EQ(Transfers(open.Device()), (std::vector<Transfer>{{SCSIOP_WRITE, 2, 1}}));
  EXPECT_EQ(open.Stored(2, 1), Enciphered(sent, 0, 512, 128));
  EXPECT_EQ(open.Stored(0, 1), Bytes(512, OLD_CONTENT));
  Bytes back;
  ASSERT_EQ(open.Read(0, 1, back).Status, STATUS_SUCCESS);
  EXPECT_EQ(back, sent);
}

// A longer write from LBA 0 skips its first block; with DataStartSector inside the range the image
// of sector 0 replaces the host's block there, and the caller still sees all its blocks written.
TEST_P(LayoutTest, DiskWriteFromZeroCarriesTheImageInsideTheRange) {
  OpenStack open(Disk(2, 256));
  Bytes data = open.Plain(8, 4);
  const Bytes sent = data;
  const sim::ScsiResult result = open.Write(0, 8, data);
  ASSERT_EQ(result.Status, STATUS_SUCCESS);
  EXPECT_EQ(result.DataTransferLength, 8U * 512);
  EXPECT_EQ(result.Information, 8U * 512);
  EXPECT_EQ(data, sent);
  EXPECT_EQ(Transfers(open.Device()), (std::vector<Transfer>{{SCSIOP_WRITE, 1, 7}}));
  const Bytes first(sent.begin(), sent.begin() + 512);
  Bytes expected = Enciphered(Bytes(sent.begin() + 512, sent.end()), 1, 512, 256);
  const Bytes image = Enciphered(first, 0, 512, 256);
  std::copy(image.begin(), image.end(), expected.begin() + 512);
  EXPECT_EQ(open.Stored(1, 7), expected);
  EXPECT_EQ(open.Stored(0, 1), Bytes(512, OLD_CONTENT));

  Bytes back;
  ASSERT_EQ(open.Read(0, 8, back).Status, STATUS_SUCCESS);
  Bytes shown = sent;
  std::fill(shown.begin() + 2 * 512, shown.begin() + 3 * 512, HIDDEN_FILLER);
  EXPECT_EQ(back, shown) << "sector 0 from the cache, the stored image hidden";
}

// With DataStartSector beyond the range, the image goes out in a write of its own, and the request
// completes only after both.
TEST_P(LayoutTest, DiskWriteFromZeroSendsTheImageSeparately) {
  OpenStack open(Disk(63));
  Bytes data = open.Plain(8, 5);
  const Bytes sent = data;
  const sim::ScsiResult result = open.Write(0, 8, data);
  ASSERT_EQ(result.Status, STATUS_SUCCESS);
  EXPECT_EQ(result.DataTransferLength, 8U * 512);
  EXPECT_EQ(Transfers(open.Device()), (std::vector<Transfer>{{SCSIOP_WRITE, 1, 7}, {SCSIOP_WRITE, 63, 1}}));
  EXPECT_EQ(open.Stored(63, 1), Enciphered(Bytes(sent.begin(), sent.begin() + 512), 0, 512, 128));
  EXPECT_EQ(open.Stored(1, 7), Enciphered(Bytes(sent.begin() + 512, sent.end()), 1, 512, 128));
  Bytes back;
  ASSERT_EQ(open.Read(0, 8, back).Status, STATUS_SUCCESS);
  EXPECT_EQ(back, sent);
}

// The cached sector 0 is shown even while FirstDataSectorValid is 0; the hidden sector only while
// it is 1.
TEST_P(LayoutTest, DiskReadsShowTheCacheAndHideTheImageOnlyWhileValid) {
  OpenStack open(Disk(2));
  FilterExtension& ext = open.Ext();
  for (const UCHAR valid : {UCHAR{1}, UCHAR{0}}) {
    ext.FirstDataSectorValid = valid;
    Bytes back;
    ASSERT_EQ(open.Read(0, 4, back).Status, STATUS_SUCCESS);
    EXPECT_EQ(Bytes(back.begin(), back.begin() + 512), Bytes(512, 0x3C)) << int(valid);
    const Bytes third(back.begin() + 1024, back.begin() + 1536);
    EXPECT_EQ(third == Bytes(512, HIDDEN_FILLER), valid == 1) << int(valid);
  }
}

// A pending lock is carried out by the next SRB write of sector 0, which is swallowed with success;
// other writes before it are enciphered as usual.
TEST_P(LayoutTest, PendingLockTakesEffectOnTheNextWriteOfSectorZero) {
  OpenStack open(Disk(2));
  FilterExtension& ext = open.Ext();
  ext.Flags2 |= FLAG2_LOCK_PENDING;
  Bytes data = open.Plain(1, 6);
  const Bytes sent = data;
  ASSERT_EQ(open.Write(5, 1, data).Status, STATUS_SUCCESS);
  EXPECT_EQ(open.Stored(5, 1), Enciphered(sent, 5, 512, 128));
  EXPECT_EQ(ext.State, STATE_DISK_UNLOCKED);

  const sim::ScsiResult swallowed = open.Write(0, 1, data);
  EXPECT_EQ(swallowed.Status, STATUS_SUCCESS);
  EXPECT_EQ(swallowed.SrbStatusCode(), SRB_STATUS_SUCCESS);
  EXPECT_EQ(Transfers(open.Device()).size(), 1U) << "the write of sector 0 never reached the device";
  EXPECT_EQ(ext.State, STATE_DISK_LOCKED);
  EXPECT_EQ(ext.SectorCipher.KeySize, 0);
  EXPECT_EQ(ext.BlankReadCount, 3U);
  EXPECT_EQ(ext.Flags2 & FLAG2_LOCK_PENDING, 0);
  EXPECT_EQ(open.Stored(2, 1), Bytes(512, OLD_CONTENT));
}

// Removable layout: every sector shifted by DataStartSector, refused past the end of the medium
// before anything reaches the device.
TEST_P(LayoutTest, RemovableShiftAndEndOfMedium) {
  OpenStack open(Removable());
  Bytes data = open.Plain(1, 8);
  const Bytes sent = data;
  ASSERT_EQ(open.Write(991, 1, data).Status, STATUS_SUCCESS);
  EXPECT_EQ(open.Stored(999, 1), Enciphered(sent, 991, 512, 128));
  Bytes back;
  ASSERT_EQ(open.Read(991, 1, back).Status, STATUS_SUCCESS);
  EXPECT_EQ(back, sent);
  EXPECT_EQ(Transfers(open.Device()), (std::vector<Transfer>{{SCSIOP_WRITE, 999, 1}, {SCSIOP_READ, 999, 1}}));

  open.Device().ClearLog();
  for (const bool isWrite : {false, true}) {
    const sim::ScsiResult refused = isWrite ? open.Write(992, 1, data) : open.Read(991, 2, back);
    EXPECT_EQ(refused.Status, STATUS_IO_DEVICE_ERROR);
    EXPECT_EQ(refused.ScsiStatus, SCSISTAT_CHECK_CONDITION);
    EXPECT_EQ(refused.SenseData(), sim::SENSE_LBA_OUT_OF_RANGE);
  }
  EXPECT_TRUE(Transfers(open.Device()).empty());
}

// Block addresses whose shift wraps past 32 bits, or whose shifted start a 6-byte CDB cannot
// carry, would land on the locked volume and the header: refused like any out-of-range request.
TEST_P(LayoutTest, RemovableRangesThatWrapAreRefused) {
  OpenStack open(Removable());
  FilterExtension& ext = open.Ext();
  const Bytes header = open.Stored(0, 8);
  struct Case {
    const char* Name;
    sim::Cdb Command;
    ULONG Blocks;
    ULONG SectorCount;  // what the record believes the medium holds
  };
  const Case cases[] = {
      {"write10_wraps", sim::cdb::Write(CdbSize::Ten, 0xFFFFFFF8, 1), 1, 1000},
      {"write12_wraps", sim::cdb::Write(CdbSize::Twelve, 0xFFFFFFFC, 4), 4, 1000},
      {"read12_wraps", sim::cdb::Read(CdbSize::Twelve, 0xFFFFFFF8, 2), 2, 1000},
      {"write12_count_wraps", sim::cdb::Write(CdbSize::Twelve, 4, 0xFFFFFFFE), 1, 0xFFFFFFFF},
      {"write6_past_21_bits", sim::cdb::Write(CdbSize::Six, 0x1FFFFC, 1), 1, 0x300000},
      {"read6_past_21_bits", sim::cdb::Read(CdbSize::Six, 0x1FFFF8, 1), 1, 0x300000},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.Name);
    ext.SectorCount = c.SectorCount;
    Bytes data = open.Plain(c.Blocks, 9);
    const bool isWrite = c.Command.Opcode() == SCSIOP_WRITE || c.Command.Opcode() == SCSIOP_WRITE6 ||
                         c.Command.Opcode() == SCSIOP_WRITE12;
    const sim::ScsiResult result =
        open.Stack().Class().Command(c.Command, isWrite ? DataDirection::Out : DataDirection::In, data);
    EXPECT_EQ(result.Status, STATUS_IO_DEVICE_ERROR);
    EXPECT_EQ(result.SenseData(), sim::SENSE_LBA_OUT_OF_RANGE);
  }
  EXPECT_TRUE(Transfers(open.Device()).empty());
  EXPECT_EQ(open.Stored(0, 8), header);
}

// Floppy layout: sector 0 reads as the synthetic boot sector, the other reserved sectors as
// zeros, the data sectors deciphered in one run; writes into the reserved sectors are refused.
TEST_P(LayoutTest, FloppyReservedSectorsAndBootSector) {
  struct Case {
    ULONG Blocks;
    ULONG BlockSize;
    ULONG Reserved;
  };
  for (const Case& c : {Case{2880, 512, 4}, Case{1232, 1024, 4}, Case{1440, 512, 5}}) {
    SCOPED_TRACE(std::to_string(c.Blocks) + "x" + std::to_string(c.BlockSize));
    OpenStack open(Floppy(c.Blocks, c.BlockSize));
    FilterExtension& ext = open.Ext();
    ASSERT_EQ(ext.Layout.Floppy.BootSector[14], c.Reserved);
    const ULONG bs = c.BlockSize;
    Bytes data = open.Plain(3, 2);
    const Bytes sent = data;
    ASSERT_EQ(open.Write(c.Reserved, 3, data).Status, STATUS_SUCCESS);
    EXPECT_EQ(open.Stored(c.Reserved, 3), Enciphered(sent, c.Reserved, bs, 256));

    Bytes back;
    ASSERT_EQ(open.Read(0, c.Reserved + 3, back).Status, STATUS_SUCCESS);
    Bytes expected(std::size_t{c.Reserved} * bs, 0);
    std::copy(std::begin(ext.Layout.Floppy.BootSector), std::end(ext.Layout.Floppy.BootSector), expected.begin());
    expected.insert(expected.end(), sent.begin(), sent.end());
    EXPECT_EQ(back, expected);

    open.Device().ClearLog();
    for (ULONG lba = 0; lba < c.Reserved; lba += c.Reserved - 1) {
      const sim::ScsiResult refused = open.Write(lba, 4, data = open.Plain(4, 1));
      EXPECT_EQ(refused.Status, STATUS_MEDIA_WRITE_PROTECTED) << lba;
      EXPECT_EQ(refused.SenseData(), sim::SENSE_WRITE_PROTECTED) << lba;
    }
    EXPECT_TRUE(Transfers(open.Device()).empty());
    EXPECT_EQ(open.Stored(0, 1), Bytes(bs, OLD_CONTENT));
  }
}

// A boot sector that claims no reserved sectors still keeps the header sector out of reach.
TEST_P(LayoutTest, FloppyHeaderIsNeverWritten) {
  OpenStack open(Floppy(2880, 512));
  FilterExtension& ext = open.Ext();
  ext.Layout.Floppy.BootSector[14] = 0;
  ext.Layout.Floppy.BootSector[15] = 0;
  Bytes data = open.Plain(1, 1);
  EXPECT_EQ(open.Write(0, 1, data).Status, STATUS_MEDIA_WRITE_PROTECTED);
  EXPECT_EQ(open.Write(1, 1, data).Status, STATUS_SUCCESS);
  EXPECT_EQ(open.Stored(0, 1), Bytes(512, OLD_CONTENT));
}

// A write that the device answers with a medium change makes the filter forget the medium, as any
// other request does: the next request must not be enciphered with the old medium's key.
TEST_P(LayoutTest, MediumChangeSeenOnAWriteResetsTheState) {
  for (const MediumSetup& setup : {Removable(), Floppy(2880, 512), Disk(2)}) {
    SCOPED_TRACE(Describe(setup));
    OpenStack open(setup);
    open.Device().RaiseUnitAttention(sim::SENSE_MEDIUM_CHANGED);
    Bytes data = open.Plain(1, 1);
    const sim::ScsiResult result = open.Write(10, 1, data);
    EXPECT_EQ(result.SenseData(), sim::SENSE_MEDIUM_CHANGED);
    EXPECT_EQ(open.Ext().State, STATE_UNDETERMINED);
  }
}

// A write whose data does not cover the blocks its CDB names is refused: the cipher never reads
// past the caller's buffer nor writes past the bounce buffer.
TEST_P(LayoutTest, WritesShorterThanTheirBlocksAreRefused) {
  OpenStack open(Removable());
  Bytes data = open.Plain(8, 1);
  sim::ScsiRequest request;
  request.Command = sim::cdb::Write(CdbSize::Ten, 3, 8);
  request.Direction = DataDirection::Out;
  request.Buffer = data;
  request.TransferLength = 7 * 512;
  const sim::ScsiResult result = open.Stack().Class().Execute(request);
  EXPECT_EQ(result.Status, STATUS_IO_DEVICE_ERROR);
  EXPECT_EQ(result.SenseData(), sim::SENSE_INVALID_FIELD_IN_CDB);
  EXPECT_TRUE(Transfers(open.Device()).empty());
}

INSTANTIATE_TEST_SUITE_P(Completion, LayoutTest,
                         ::testing::ValuesIn(sim::EVERY_COMPLETION),
                         CompletionName);

}  // namespace
