// Writes and reads through the whole stack on an open medium of each layout, in both whitening
// schemes: the medium holds exactly the sector cipher of the data at its logical positions (checked
// with the cipher, not through the filter), reads give the plain data back, and the caller's
// buffer, MDL and CDB are its own again when a request completes.
#include "tests/datapath/datapath_test_support.h"

namespace {

using namespace datapathtest;

// Media of every layout; each runs in both schemes and both completion modes.
const MediumSetup MEDIA[] = {
    {Personality::FixedDisk, Layout::Disk, 256, 512, 2},
    {Personality::FixedDisk, Layout::Disk, 256, 512, 63},
    {Personality::RemovableDisk, Layout::Removable, 256, 512, 8},
    {Personality::DvdRam, Layout::Removable, 64, 2048, 8},
    {Personality::UsbFloppy, Layout::Floppy, 2880, 512, 0},   // 1.44 MB, 4 reserved sectors
    {Personality::UsbFloppy, Layout::Floppy, 1232, 1024, 0},  // 1.25 MB, 1024-byte blocks
    {Personality::UsbFloppy, Layout::Floppy, 1440, 512, 0},   // 720 KB, 5 reserved sectors
};

// (LBA, blocks, CDB size) of the writes each medium gets; all lie in the data area of every layout
// and clear of the disk layout's relocated sectors.
struct Range {
  ULONG Lba;
  ULONG Blocks;
  CdbSize Size;
};
const Range RANGES[] = {{5, 1, CdbSize::Ten}, {6, 7, CdbSize::Twelve}, {20, 16, CdbSize::Six}, {40, 3, CdbSize::Ten}};

class RoundTripTest : public PlatformTest, public ::testing::WithParamInterface<std::tuple<ULONG, sim::Completion>> {
 protected:
  MediumSetup WithParams(MediumSetup setup) const {
    setup.KeyBits = std::get<0>(GetParam());
    setup.Mode = std::get<1>(GetParam());
    return setup;
  }
};

TEST_P(RoundTripTest, MediumHoldsTheSectorCipherAndReadsGiveThePlainDataBack) {
  for (const MediumSetup& base : MEDIA) {
    const MediumSetup setup = WithParams(base);
    SCOPED_TRACE(Describe(setup));
    OpenStack open(setup);
    const ULONG block = setup.BlockSize;
    unsigned seed = 1;
    for (const Range& range : RANGES) {
      SCOPED_TRACE("lba " + std::to_string(range.Lba));
      Bytes plain = open.Plain(range.Blocks, seed++);
      const Bytes sent = plain;
      const sim::ScsiResult written = open.Write(range.Lba, range.Blocks, plain, range.Size);
      ASSERT_EQ(written.Status, STATUS_SUCCESS);
      EXPECT_EQ(written.DataTransferLength, range.Blocks * block);
      EXPECT_EQ(plain, sent) << "the caller's buffer is never changed";
      EXPECT_EQ(open.Stored(open.Physical(range.Lba), range.Blocks),
                Enciphered(sent, range.Lba, block, setup.KeyBits));
    }
    seed = 1;
    for (const Range& range : RANGES) {
      Bytes back;
      ASSERT_EQ(open.Read(range.Lba, range.Blocks, back, range.Size).Status, STATUS_SUCCESS);
      EXPECT_EQ(back, open.Plain(range.Blocks, seed++)) << "lba " << range.Lba;
    }
    open.Device().WaitUntilIdle();
    EXPECT_EQ(open.Holds(), 0);
  }
}

// The request the device receives is the caller's, with the bounce buffer in it; afterwards the
// class driver's SRB carries its own CDB, buffer and MDL again (the class-driver stand-in stops the
// test if the MDL or buffer came back changed).
TEST_P(RoundTripTest, CallerRequestIsItsOwnAgainAfterCompletion) {
  OpenStack open(WithParams(MEDIA[2]));
  for (const auto kind : {sim::BufferKind::NonPagedPool, sim::BufferKind::UserLocked}) {
    for (const bool isWrite : {true, false}) {
      Bytes data = open.Plain(4, 7);
      const Bytes sent = data;
      sim::ScsiRequest request;
      request.Command = isWrite ? sim::cdb::Write(CdbSize::Ten, 3, 4) : sim::cdb::Read(CdbSize::Ten, 3, 4);
      request.Direction = isWrite ? DataDirection::Out : DataDirection::In;
      request.Buffer = data;
      request.Kind = kind;
      auto operation = open.Stack().Class().Submit(request);
      const sim::ScsiResult result = operation->Wait();
      ASSERT_EQ(result.Status, STATUS_SUCCESS);
      const sim::Cdb expected = request.Command;
      EXPECT_TRUE(std::equal(expected.Bytes.begin(), expected.Bytes.begin() + expected.Length,
                             operation->Srb()->Cdb))
          << "the CDB names the caller's logical block again";
      EXPECT_EQ(data, sent);
    }
  }
  EXPECT_EQ(Transfers(open.Device()),
            (std::vector<Transfer>{{SCSIOP_WRITE, 11, 4}, {SCSIOP_READ, 11, 4},
                                   {SCSIOP_WRITE, 11, 4}, {SCSIOP_READ, 11, 4}}));
}

// An SRB that covers only part of its MDL: only its own part is enciphered and deciphered.
TEST_P(RoundTripTest, SrbCoveringPartOfItsMdl) {
  const MediumSetup setup = WithParams(MEDIA[2]);
  OpenStack open(setup);
  Bytes buffer(6 * 512, 0xEE);
  const Bytes plain = open.Plain(4, 3);
  std::copy(plain.begin(), plain.end(), buffer.begin() + 512);
  const Bytes sent = buffer;
  sim::ScsiRequest write;
  write.Command = sim::cdb::Write(CdbSize::Ten, 9, 4);
  write.Direction = DataDirection::Out;
  write.Buffer = buffer;
  write.SrbOffset = 512;
  write.TransferLength = 4 * 512;
  ASSERT_EQ(open.Stack().Class().Execute(write).Status, STATUS_SUCCESS);
  EXPECT_EQ(buffer, sent);
  EXPECT_EQ(open.Stored(open.Physical(9), 4), Enciphered(plain, 9, 512, setup.KeyBits));

  std::fill(buffer.begin(), buffer.end(), 0x77);
  sim::ScsiRequest read = write;
  read.Command = sim::cdb::Read(CdbSize::Ten, 9, 4);
  read.Direction = DataDirection::In;
  ASSERT_EQ(open.Stack().Class().Execute(read).Status, STATUS_SUCCESS);
  EXPECT_TRUE(std::equal(plain.begin(), plain.end(), buffer.begin() + 512));
  EXPECT_EQ(buffer[511], 0x77) << "bytes before the SRB's part are untouched";
  EXPECT_EQ(buffer[5 * 512], 0x77) << "bytes after the SRB's part are untouched";
}

// READ(6) and WRITE(6) with a count byte of 0 move 256 blocks: enciphered and deciphered like any
// other transfer, never passed through as they stand.
TEST_P(RoundTripTest, SixByteCommandsWithCountZeroMove256Blocks) {
  MediumSetup setup = WithParams(MEDIA[2]);
  setup.Blocks = 300;
  OpenStack open(setup);
  Bytes plain = open.Plain(256, 11);
  const Bytes sent = plain;
  ASSERT_EQ(open.Write(2, 256, plain, CdbSize::Six).Status, STATUS_SUCCESS);
  EXPECT_EQ(open.Stored(10, 256), Enciphered(sent, 2, 512, setup.KeyBits));
  EXPECT_EQ(open.Stored(9, 1), Bytes(512, OLD_CONTENT));
  Bytes back;
  ASSERT_EQ(open.Read(2, 256, back, CdbSize::Six).Status, STATUS_SUCCESS);
  EXPECT_EQ(back, sent);
  EXPECT_EQ(Transfers(open.Device()),
            (std::vector<Transfer>{{SCSIOP_WRITE6, 10, 256}, {SCSIOP_READ6, 10, 256}}));
}

// WRITE AND VERIFY(10) is enciphered like WRITE(10).
TEST_P(RoundTripTest, WriteAndVerifyIsEnciphered) {
  const MediumSetup setup = WithParams(MEDIA[0]);
  OpenStack open(setup);
  Bytes plain = open.Plain(2, 5);
  const Bytes sent = plain;
  const sim::ScsiResult result =
      open.Stack().Class().Command(sim::cdb::WriteAndVerify10(30, 2), DataDirection::Out, plain);
  ASSERT_EQ(result.Status, STATUS_SUCCESS);
  EXPECT_EQ(open.Stored(30, 2), Enciphered(sent, 30, 512, setup.KeyBits));
}

std::string ParamName(const ::testing::TestParamInfo<std::tuple<ULONG, sim::Completion>>& info) {
  return std::string(std::get<0>(info.param) == 128 ? "Key128" : "Key256") +
         sim::CompletionName(std::get<1>(info.param));
}

INSTANTIATE_TEST_SUITE_P(Schemes, RoundTripTest,
                         ::testing::Combine(::testing::Values(ULONG{128}, ULONG{256}),
                                            ::testing::ValuesIn(sim::EVERY_COMPLETION)),
                         ParamName);

}  // namespace
