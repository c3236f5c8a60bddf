// SCSI pass-through through the disk: classified like the class driver's SRBs, with the
// ignore-not-ready mark, the direct form's buffer locked and released, and codes the filter has no
// operation for passed down.
#include "tests/control/control_test_support.h"

#include "platform/harness.h"

namespace controltest {
namespace {

using sim::CdbSize;
using sim::DataDirection;
using sim::Personality;

// The removable layout keeps its data area 8 sectors behind the header, so logical LBA 30 is
// stored at physical sector 38, which is why the write test reads Stored(DATA_LBA + 8, ...).
constexpr ULONG DATA_LBA = 30;
constexpr ULONG DATA_BLOCKS = 4;

// Each test builds an open removable medium with known data and can send one pass-through request
// in either the buffered or the direct form.
class PassThroughTest : public ControlTest {
 protected:
  // A removable medium created by the tool, open, the announcement consumed, with data written.
  void BuildOpenWithData() {
    Build({Personality::RemovableDisk, 1024, 0});
    HostMeetsMedium();
    ASSERT_EQ(Management().Create(Key128(KEY_A), 128), STATUS_SUCCESS);
    Bytes data;
    // These two reads use up the announcement of the new medium (one answer without a medium, then
    // the attention), so that later requests see data.
    HostRead(0, 1, data);
    HostRead(0, 1, data);
    // Later tests compare their reads against Pattern(DATA_BLOCKS, 5), so this seed must stay the
    // same.
    data = Pattern(DATA_BLOCKS, 5);
    ASSERT_EQ(HostWrite(DATA_LBA, DATA_BLOCKS, data).Status, STATUS_SUCCESS);
  }

  // With direct set, the request goes as the direct form, which locks the caller's buffer;
  // otherwise the data travels in the system buffer.
  sim::PassThroughResult Send(bool direct, const sim::PassThroughRequest& request) {
    return direct ? Stack().Control().PassThroughDirect(request) : Stack().Control().PassThrough(request);
  }
};

sim::PassThroughRequest ReadRequest(ULONG lba, ULONG blocks, CdbSize size = CdbSize::Ten) {
  sim::PassThroughRequest request;
  request.Command = sim::cdb::Read(size, lba, blocks);
  request.DataIn = SCSI_IOCTL_DATA_IN;
  // The 0x5A fill shows whether the filter handed anything up: a refused read must come back with
  // this fill untouched. The size assumes 512-byte blocks.
  request.Data.assign(std::size_t{blocks} * 512, 0x5A);
  return request;
}

sim::PassThroughRequest WriteRequest(ULONG lba, const Bytes& data) {
  sim::PassThroughRequest request;
  // The block count is data.size() / 512, so data must be a whole number of 512-byte blocks.
  request.Command = sim::cdb::Write(CdbSize::Ten, lba, static_cast<ULONG>(data.size() / 512));
  request.DataIn = SCSI_IOCTL_DATA_OUT;
  request.Data = data;
  return request;
}

// Every form and CDB length has to return the deciphered data, and only as much of it as was asked
// for: 4 blocks × 512 = 2048 bytes.
TEST_F(PassThroughTest, ReadsOfAnOpenMediumReturnWhatSrbReadsReturn) {
  BuildOpenWithData();
  Bytes bySrb;
  ASSERT_EQ(HostRead(DATA_LBA, DATA_BLOCKS, bySrb).Status, STATUS_SUCCESS);
  ASSERT_EQ(bySrb, Pattern(DATA_BLOCKS, 5));
  for (bool direct : {false, true}) {
    for (CdbSize size : {CdbSize::Six, CdbSize::Ten, CdbSize::Twelve}) {
      SCOPED_TRACE(std::string(direct ? "direct" : "buffered") + " CDB " + std::to_string(static_cast<int>(size)));
      const sim::PassThroughResult result = Send(direct, ReadRequest(DATA_LBA, DATA_BLOCKS, size));
      EXPECT_EQ(result.Status, STATUS_SUCCESS);
      EXPECT_EQ(result.ScsiStatus, SCSISTAT_GOOD);
      EXPECT_EQ(result.DataTransferLength, DATA_BLOCKS * 512);
      EXPECT_TRUE(result.Data == bySrb);
    }
  }
}

TEST_F(PassThroughTest, WritesStoreWhatSrbWritesStoreAndHandThePlainBufferBack) {
  BuildOpenWithData();
  const Bytes plain = Pattern(DATA_BLOCKS, 11);
  Bytes bySrb = plain;
  ASSERT_EQ(HostWrite(DATA_LBA, DATA_BLOCKS, bySrb).Status, STATUS_SUCCESS);
  // This is the ciphertext an SRB write leaves for these plain bytes. Each pass-through write
  // below must store exactly the same bytes.
  const Bytes storedBySrb = Stored(DATA_LBA + 8, DATA_BLOCKS);
  for (bool direct : {false, true}) {
    SCOPED_TRACE(direct ? "direct" : "buffered");
    Bytes other = Pattern(DATA_BLOCKS, 1);
    // The data is overwritten with another pattern first, so the comparison that follows proves
    // the pass-through write itself stored the ciphertext.
    ASSERT_EQ(HostWrite(DATA_LBA, DATA_BLOCKS, other).Status, STATUS_SUCCESS);

    const sim::PassThroughResult result = Send(direct, WriteRequest(DATA_LBA, plain));
    EXPECT_EQ(result.Status, STATUS_SUCCESS);
    EXPECT_EQ(result.ScsiStatus, SCSISTAT_GOOD);
    // The filter enciphers the caller's data for the device. Afterwards the caller must get its
    // plain bytes back, not ciphertext.
    EXPECT_TRUE(result.Data == plain) << "the caller's buffer holds its plain data again";
    EXPECT_TRUE(Stored(DATA_LBA + 8, DATA_BLOCKS) == storedBySrb);
  }
}

// The mark behind the header counts only when the sense area leaves room for it.
TEST_F(PassThroughTest, IgnoreNotReadyMarkNeedsSenseOffset52) {
  BuildOpenWithData();
  ASSERT_EQ(Management().Lock(), STATUS_SUCCESS);
  for (bool direct : {false, true}) {
    SCOPED_TRACE(direct ? "direct" : "buffered");
    sim::PassThroughRequest marked = ReadRequest(0, 1);
    marked.MarkerText = "IgNotRdy";
    marked.SenseInfoOffset = 52;
    // At offset 52 the marked read goes past the locked view and returns sector 0 exactly as it is
    // stored.
    const sim::PassThroughResult raw = Send(direct, marked);
    EXPECT_EQ(raw.ScsiStatus, SCSISTAT_GOOD);
    EXPECT_TRUE(raw.Data == Stored(0, 1)) << "a marked read sees the locked medium as it is stored";

    // At offset 48 the mark is no longer counted, so the locked medium answers as it would answer
    // any host request.
    marked.SenseInfoOffset = 48;
    const sim::PassThroughResult refused = Send(direct, marked);
    EXPECT_EQ(refused.ScsiStatus, SCSISTAT_CHECK_CONDITION);
    EXPECT_EQ(refused.SenseData(), sim::SENSE_NO_MEDIUM);
  }
}

TEST_F(PassThroughTest, MarkedRequestsSkipTheMediumChangeAnnouncement) {
  BuildOpenWithData();
  ASSERT_EQ(Management().Lock(), STATUS_SUCCESS);
  ASSERT_EQ(Management().Unlock(Key128(KEY_A)), STATUS_SUCCESS);
  // After the unlock, one answer without a medium is still owed to the host before data flows.
  ASSERT_EQ(Ext().MediaAbsentCountdown, 1);
  sim::PassThroughRequest marked = ReadRequest(DATA_LBA, DATA_BLOCKS);
  marked.MarkerText = "IgNotRdy";
  marked.SenseInfoOffset = 52;
  const sim::PassThroughResult result = Stack().Control().PassThrough(marked);
  EXPECT_EQ(result.ScsiStatus, SCSISTAT_GOOD);
  EXPECT_TRUE(result.Data == Pattern(DATA_BLOCKS, 5));
  EXPECT_EQ(Ext().MediaAbsentCountdown, 1) << "the announcement is still owed to the host";

  // This is the first unmarked request after the unlock. It takes the owed answer, so the
  // countdown is used here and not by the marked read above.
  const sim::PassThroughResult unmarked = Stack().Control().PassThrough(ReadRequest(DATA_LBA, 1));
  EXPECT_EQ(unmarked.SenseData(), sim::SENSE_NO_MEDIUM) << "an unmarked request takes its part";
}

// The I/O manager copies Information bytes back to the caller: an answer the filter gives itself
// never claims more than the caller's output buffer, however far behind the header the sense lies.
TEST_F(PassThroughTest, AnswersOfTheFilterStayWithinTheOutputBuffer) {
  BuildOpenWithData();
  ASSERT_EQ(Management().Lock(), STATUS_SUCCESS);
  for (bool direct : {false, true}) {
    SCOPED_TRACE(direct ? "direct" : "buffered");
    sim::PassThroughRequest request = ReadRequest(DATA_LBA, 1);
    request.SenseInfoOffset = 64;
    // The sense data lies at offset 64 and is 18 bytes long, so the full answer is 64 + 18 = 82
    // bytes. With only 48 bytes of output, Information must be clipped to 48.
    request.OutputLength = 48;
    const sim::PassThroughResult result = Send(direct, request);
    EXPECT_EQ(result.Status, STATUS_SUCCESS);
    EXPECT_EQ(result.Information, 48U);

    request.OutputLength = std::nullopt;
    EXPECT_EQ(Send(direct, request).Information, 64U + 18U) << "a large enough buffer gets the whole answer";
  }
}

TEST_F(PassThroughTest, DirectRequestWithoutDataIsClassifiedWithoutMdl) {
  BuildOpenWithData();
  ASSERT_EQ(Management().Lock(), STATUS_SUCCESS);
  sim::PassThroughRequest testUnitReady;
  // TEST UNIT READY carries no data, so the direct form has no buffer to describe. The filter must
  // classify it without building an MDL.
  testUnitReady.Command = sim::cdb::TestUnitReady();
  testUnitReady.DataIn = SCSI_IOCTL_DATA_UNSPECIFIED;
  const sim::PassThroughResult result = Stack().Control().PassThroughDirect(testUnitReady);
  EXPECT_EQ(result.Status, STATUS_SUCCESS);
  EXPECT_EQ(result.ScsiStatus, SCSISTAT_CHECK_CONDITION);
  EXPECT_EQ(result.SenseData(), sim::SENSE_NO_MEDIUM) << "the locked view answered it";
  EXPECT_EQ(standin::OutstandingMdls(), 0u);
}

TEST_F(PassThroughTest, DirectRequestWithAnInaccessibleBufferPassesDownUnchanged) {
  BuildOpenWithData();
  Device().ClearLog();
  sim::PassThroughRequest read = ReadRequest(DATA_LBA, 1);
  // The filter cannot lock this buffer, so it passes the request down as it came. Exactly one IRP
  // reaches the device, still carrying the direct code.
  read.UserBufferAccessible = false;
  const sim::PassThroughResult result = Stack().Control().PassThroughDirect(read);
  EXPECT_EQ(result.Status, STATUS_ACCESS_VIOLATION) << "the device's own answer";
  const std::vector<sim::IrpRecord> irps = Device().Irps();
  ASSERT_EQ(irps.size(), 1u);
  EXPECT_EQ(irps[0].Location.Parameters.DeviceIoControl.IoControlCode, IOCTL_SCSI_PASS_THROUGH_DIRECT);
  EXPECT_EQ(standin::OutstandingMdls(), 0u);
  // The failed attempt must leave no MDL and no EncS pool block behind.
  EXPECT_EQ(standin::OutstandingPoolBlocks(EncS), 0u);
}

// A direct request whose buffer cannot be described for want of an MDL or of a system mapping is
// refused: passed down unchanged, a write would put its plain data on the encrypted medium and a
// read would hand the ciphertext up as success.
TEST_F(PassThroughTest, DirectRequestWithoutResourcesIsRefusedNotPassedDownPlain) {
  // Each of the four cases fails only the first MDL allocation or the first mapping. Each case
  // also builds a fresh stack, so the earlier cases leave nothing behind.
  for (const auto kind : {standin::Allocation::Mdl, standin::Allocation::Mapping}) {
    for (const bool write : {true, false}) {
      SCOPED_TRACE(std::string(kind == standin::Allocation::Mdl ? "no MDL" : "no mapping") +
                   (write ? " write" : " read"));
      BuildOpenWithData();
      const ULONG blocks = Device().BlockCount();
      // The whole medium is copied before the request so that the test can prove no sector
      // changed, not just the target sector.
      const Bytes before = Device().ReadBlocks(0, blocks);
      standin::StartScenario();
      standin::FailNthAllocation(kind, 1);
      const sim::PassThroughResult result = Stack().Control().PassThroughDirect(
          write ? WriteRequest(DATA_LBA, Pattern(1, 9)) : ReadRequest(DATA_LBA, 1));
      standin::StartScenario();
      EXPECT_EQ(result.Status, STATUS_INSUFFICIENT_RESOURCES);
      EXPECT_EQ(Device().ReadBlocks(0, blocks), before) << "nothing reached the medium";
      if (!write) {
        // The read buffer must still hold ReadRequest's 0x5A fill. Ciphertext handed up as success
        // would show up here.
        EXPECT_EQ(result.Data, Bytes(512, 0x5A)) << "nothing was handed up";
      }
      EXPECT_EQ(standin::OutstandingMdls(), 0u);
    }
  }
}

TEST_F(PassThroughTest, CodesWithoutAnOperationPassDown) {
  Build({Personality::RemovableDisk, 1024, 0});
  Device().ClearLog();
  const ULONG unassigned = CryptvolCode(0x903);
  // The assert pins the value of the unassigned code, so a change in CryptvolCode cannot quietly
  // send some other operation.
  ASSERT_EQ(unassigned, 0x0022240Cu);
  const Bytes input(16, 0x33);
  // Both the class driver's device object and the filter's named link must forward the code
  // unchanged.
  for (const sim::ControlTarget& target :
       {sim::ControlTarget::Of(Stack().Class().Fdo()), sim::ControlTarget::Named(u"\\DosDevices\\Tarnwall_Filter_00")}) {
    const sim::ControlResult result = Stack().Control().Call(target, unassigned, input, 16);
    EXPECT_EQ(result.Status, STATUS_INVALID_DEVICE_REQUEST) << "the lower driver's answer";
  }
  const std::vector<sim::IrpRecord> irps = Device().Irps();
  // Each of the two calls reaches the device as exactly one IRP, with the same code and the same
  // 16-byte input length.
  ASSERT_EQ(irps.size(), 2u);
  for (const sim::IrpRecord& irp : irps) {
    EXPECT_EQ(irp.Major, IRP_MJ_DEVICE_CONTROL);
    EXPECT_EQ(irp.Location.Parameters.DeviceIoControl.IoControlCode, unassigned);
    EXPECT_EQ(irp.Location.Parameters.DeviceIoControl.InputBufferLength, 16u);
  }
}

}  // namespace
}  // namespace controltest
