// Injected faults, hostile answers, autosense and the device queue: freezing after an error,
// refusing while frozen, release and flush.
#include "tests/system/system_test_support.h"

namespace sim::testing {
namespace {

class FaultTest : public StackTest {};

// Fault::Check with a count of 2 hits the next two TEST UNIT READY commands only. The READ in
// between does not use up a hit, so the third TEST UNIT READY succeeds.
TEST_F(FaultTest, CommandFaultHitsTheGivenNumberOfCommandsThenStops) {
  auto stack = Build(Personality::RemovableDisk);
  const SenseTriple becomingReady{SCSI_SENSE_NOT_READY, 0x04, 0x01};
  stack->Device().InjectCommandFault(SCSIOP_TEST_UNIT_READY, Fault::Check(becomingReady, 2));
  EXPECT_EQ(NoDataCommand(*stack, cdb::TestUnitReady()).SenseData(), becomingReady);
  std::vector<UCHAR> block(512);
  EXPECT_EQ(stack->Class().Read(0, 1, block).Status, STATUS_SUCCESS);  // other opcodes are not hit
  EXPECT_EQ(NoDataCommand(*stack, cdb::TestUnitReady()).SenseData(), becomingReady);
  EXPECT_EQ(NoDataCommand(*stack, cdb::TestUnitReady()).Status, STATUS_SUCCESS);
}

// The fault limits one READ to 512 of its 1024 bytes, reported as data overrun with 512 in both
// lengths. Byte 512 keeps its fill, and with the single hit used up, the next read returns
// everything.
TEST_F(FaultTest, ShortTransferFaultMovesOnlyThePromisedBytes) {
  auto stack = Build(Personality::RemovableDisk);
  stack->Device().WriteBlocks(0, Pattern(1024, 2));
  stack->Device().InjectCommandFault(SCSIOP_READ, Fault::Short(512, 1));
  std::vector<UCHAR> back(1024, 0xEE);
  const ScsiResult result = stack->Class().Read(0, 2, back);
  EXPECT_EQ(result.SrbStatusCode(), SRB_STATUS_DATA_OVERRUN);
  EXPECT_EQ(result.DataTransferLength, 512u);
  EXPECT_EQ(result.Information, 512u);
  const std::vector<UCHAR> expected = Pattern(1024, 2);
  EXPECT_TRUE(std::equal(back.begin(), back.begin() + 512, expected.begin()));
  EXPECT_EQ(back[512], 0xEE);
  EXPECT_EQ(stack->Class().Read(0, 2, back).SrbStatus, SRB_STATUS_SUCCESS);
}

// A fault on block 12 of a read of blocks 10..13: the blocks before it arrive, the rest do not.
struct BlockFaultCase {
  // Status and SrbStatus are what every read touching block 12 must report.
  const char* Name;
  Fault Injected;
  NTSTATUS Status;
  UCHAR SrbStatus;
};

class BlockFaultTest : public StackTest, public ::testing::WithParamInterface<BlockFaultCase> {};

// Reading blocks 10 to 13 with block 12 faulty delivers blocks 10 and 11, which is 1024 bytes.
// Byte 1024 keeps its 0xEE fill.
TEST_P(BlockFaultTest, TransfersTheBlocksBeforeTheFaultyOne) {
  const BlockFaultCase& c = GetParam();
  auto stack = Build(Personality::RemovableDisk);
  const std::vector<UCHAR> expected = Pattern(4 * 512, 6);
  stack->Device().WriteBlocks(10, expected);
  stack->Device().InjectBlockFault(12, 1, c.Injected);
  std::vector<UCHAR> back(4 * 512, 0xEE);
  const ScsiResult result = stack->Class().Read(10, 4, back);
  EXPECT_EQ(result.Status, c.Status);
  EXPECT_EQ(result.SrbStatusCode(), c.SrbStatus);
  EXPECT_EQ(result.DataTransferLength, 1024u);
  EXPECT_TRUE(std::equal(back.begin(), back.begin() + 1024, expected.begin()));
  EXPECT_EQ(back[1024], 0xEE);
  if (c.Injected.Type == Fault::Kind::CheckCondition) {
    EXPECT_EQ(result.SenseData(), c.Injected.Sense);
    EXPECT_EQ(result.Sense[0], 0xF0);  // information field valid: the faulty block
    // Bytes 3 to 6 of fixed-format sense hold the information field as a big-endian value, here
    // the faulty LBA 12.
    EXPECT_EQ(Be32(result.Sense, 3), 12u);
  }
  // A persistent fault hits again; reads that do not touch the block pass.
  std::vector<UCHAR> block(512);
  // A block fault injected without a count persists across commands.
  EXPECT_EQ(stack->Class().Read(12, 1, block).Status, c.Status);
  EXPECT_EQ(stack->Class().Read(13, 1, block).Status, STATUS_SUCCESS);
}

// Fault::Short(0) on a block ends the transfer at that block with no check condition. It surfaces
// as STATUS_BUFFER_OVERFLOW with data overrun.
INSTANTIATE_TEST_SUITE_P(
    Faults, BlockFaultTest,
    ::testing::Values(BlockFaultCase{"MediumError", Fault::Check(SENSE_UNRECOVERED_READ_ERROR), STATUS_IO_DEVICE_ERROR,
                                     SRB_STATUS_ERROR},
                      BlockFaultCase{"DataOverrun", Fault::Short(0), STATUS_BUFFER_OVERFLOW, SRB_STATUS_DATA_OVERRUN}),
    CaseName());

// A store that fails every access touching one block, as a failing disk or image file does.
class StoreWithBadBlock final : public BackingStore {
 public:
  // Wraps a memory store and fails any Read or Write whose range overlaps one 512-byte block.
  // Flush always succeeds.
  StoreWithBadBlock(std::uint64_t size, std::uint64_t badBlock) : inner_(size), bad_(badBlock * 512) {}
  std::uint64_t Size() const override { return inner_.Size(); }
  bool Read(std::uint64_t offset, std::span<std::uint8_t> out) override {
    return !Touches(offset, out.size()) && inner_.Read(offset, out);
  }
  bool Write(std::uint64_t offset, std::span<const std::uint8_t> data) override {
    return !Touches(offset, data.size()) && inner_.Write(offset, data);
  }
  bool Flush() override { return true; }

 private:
  // Half-open ranges overlap when each starts before the other ends. For bad block 12 (bytes 6144
  // to 6655), an access of 2048 bytes at 5120 touches it: 5120 < 6656 and 6144 < 7168.
  bool Touches(std::uint64_t offset, std::size_t length) const { return offset < bad_ + 512 && bad_ < offset + length; }
  MemoryStore inner_;
  std::uint64_t bad_;
};

// One store call covering blocks 10 to 13 would fail whole. The 1024 bytes reported as transferred
// show the device reaches the store in pieces small enough to leave blocks 10 and 11 written.
TEST_F(FaultTest, StoreFailureBecomesAMediumErrorAtTheFailingBlock) {
  DiskStackOptions options = Options(Personality::RemovableDisk);
  options.Store = std::make_shared<StoreWithBadBlock>(8192 * 512, 12);
  auto stack = Build(options);
  std::vector<UCHAR> data = Pattern(4 * 512, 7);
  const ScsiResult written = stack->Class().Write(10, 4, data);
  EXPECT_EQ(written.SenseData(), SENSE_WRITE_ERROR);
  EXPECT_EQ(Be32(written.Sense, 3), 12u);
  EXPECT_EQ(written.DataTransferLength, 1024u);
  std::vector<UCHAR> back(4 * 512);
  const ScsiResult read = stack->Class().Read(10, 4, back);
  EXPECT_EQ(read.SenseData(), SENSE_UNRECOVERED_READ_ERROR);
  EXPECT_EQ(Be32(read.Sense, 3), 12u);
  EXPECT_TRUE(std::equal(back.begin(), back.begin() + 1024, data.begin()));  // the blocks before it were written
}

// The Out direction limits the fault to writes on blocks 0 to 7. The failed write leaves block 3
// zero, and ClearFaults removes the fault so the same write then succeeds.
TEST_F(FaultTest, BlockFaultForWritesLeavesReadsAlone) {
  auto stack = Build(Personality::RemovableDisk);
  stack->Device().InjectBlockFault(0, 8, Fault::Check(SENSE_WRITE_ERROR), DataDirection::Out);
  std::vector<UCHAR> data = Pattern(512, 1);
  EXPECT_EQ(stack->Class().Read(3, 1, data).Status, STATUS_SUCCESS);
  EXPECT_EQ(stack->Class().Write(3, 1, data).SenseData(), SENSE_WRITE_ERROR);
  EXPECT_EQ(stack->Device().ReadBlocks(3, 1), std::vector<UCHAR>(512));
  stack->Device().ClearFaults();
  EXPECT_EQ(stack->Class().Write(3, 1, data).Status, STATUS_SUCCESS);
}

// The overridden INQUIRY answer holds five bytes against an allocation of 36. Five bytes move with
// data-overrun status, and byte 5 keeps its fill.
TEST_F(FaultTest, OverriddenAnswerIsReturnedAsGivenAndCutToTheAllocationLength) {
  auto stack = Build(Personality::DvdRam);
  stack->Device().OverrideAnswer(SCSIOP_INQUIRY, {0x05, 0x80, 0x02, 0x02, 0x1F});  // five bytes only
  std::vector<UCHAR> inquiry(36, 0xEE);
  const ScsiResult shortInquiry = DataInCommand(*stack, cdb::Inquiry(36), inquiry);
  EXPECT_EQ(shortInquiry.SrbStatusCode(), SRB_STATUS_DATA_OVERRUN);
  EXPECT_EQ(shortInquiry.DataTransferLength, 5u);
  EXPECT_EQ(inquiry[5], 0xEE);

  // Event data whose length field claims more than there is.
  stack->Device().OverrideAnswer(SCSIOP_GET_EVENT_STATUS, {0xFF, 0xFF, 0x04, 0x10, 0x02, 0x02, 0, 0, 1, 2, 3});
  std::vector<UCHAR> event(8);
  const ScsiResult malformed = DataInCommand(*stack, cdb::GetEventStatusNotification(0x10, 8), event);
  EXPECT_EQ(malformed.SrbStatus, SRB_STATUS_SUCCESS);
  EXPECT_EQ(Be16(event, 0), 0xFFFF);
  stack->Device().ClearAnswerOverride(SCSIOP_INQUIRY);
  // With the override cleared, the device's own INQUIRY fills all 36 bytes again.
  EXPECT_EQ(DataInCommand(*stack, cdb::Inquiry(36), inquiry).DataTransferLength, 36u);
}

// Sense data reaches the caller only as far as both sides allow.
struct SenseLengthCase {
  // BufferLength is the sense space the request offers, at most 255 as a UCHAR. DeviceLimit caps
  // what the device writes, and BytesWritten bounds the nonzero bytes expected.
  const char* Name;
  UCHAR BufferLength;
  ULONG DeviceLimit;
  std::size_t BytesWritten;
};

class SenseLengthTest : public StackTest, public ::testing::WithParamInterface<SenseLengthCase> {};

TEST_P(SenseLengthTest, SenseIsCutToTheBufferAndToWhatTheDeviceGives) {
  const SenseLengthCase& c = GetParam();
  auto stack = Build(Personality::RemovableDisk);
  stack->Device().LimitSenseBytes(c.DeviceLimit);
  ScsiRequest request;
  request.Command = cdb::Raw({0xEF, 0, 0, 0, 0, 0});
  request.SenseLength = c.BufferLength;
  const ScsiResult result = stack->Class().Execute(request);
  EXPECT_TRUE(result.AutosenseValid());
  ASSERT_EQ(result.Sense.size(), c.BufferLength);
  EXPECT_EQ(result.Sense[0], 0x70);
  // A reverse search for the last nonzero byte, converted by base(), gives the index one past it.
  // If byte 12 is the last nonzero one, the result is 13.
  const std::size_t lastNonZero =
      static_cast<std::size_t>(std::find_if(result.Sense.rbegin(), result.Sense.rend(), [](UCHAR b) { return b; }).base() -
                               result.Sense.begin());
  EXPECT_LE(lastNonZero, c.BytesWritten);
  EXPECT_EQ(result.SenseData().Key, SCSI_SENSE_ILLEGAL_REQUEST);
  // The ASC sits at byte 12, so it is visible only when more than 12 bytes are written. With 8 or
  // 3 bytes it reads as zero.
  EXPECT_EQ(result.SenseData().Asc, c.BytesWritten > 12 ? 0x20 : 0x00);
  // A result assigned elsewhere (as the tool keeps the last of several tries) keeps its bytes.
  ScsiResult kept;
  // Both copy assignment and copy construction must carry the sense bytes.
  kept = result;
  EXPECT_EQ(kept.Sense, result.Sense);
  EXPECT_EQ(ScsiResult(result).Sense, result.Sense);
}

// The device writes 18 bytes when allowed. A short buffer cuts that to 8, a 255-byte buffer still
// gets 18, and a device limit of 3 gives 3.
INSTANTIATE_TEST_SUITE_P(Lengths, SenseLengthTest,
                         ::testing::Values(SenseLengthCase{"Full", 32, 0xFFFFFFFF, 18},
                                           SenseLengthCase{"ShortBuffer", 8, 0xFFFFFFFF, 8},
                                           SenseLengthCase{"LongestBuffer", 255, 0xFFFFFFFF, 18},
                                           SenseLengthCase{"ShortDevice", 32, 3, 3}),
                         CaseName());

// With autosense disabled, the failed command returns 18 zero sense bytes. A following REQUEST
// SENSE returns the pending sense, with the key at byte 2.
TEST_F(FaultTest, WithoutAutosenseTheSenseWaitsForRequestSense) {
  auto stack = Build(Personality::RemovableDisk);
  stack->Device().RemoveMedium();
  ScsiRequest request;
  request.Command = cdb::TestUnitReady();
  request.ExtraSrbFlags |= SRB_FLAGS_DISABLE_AUTOSENSE;
  const ScsiResult result = stack->Class().Execute(request);
  EXPECT_EQ(result.SrbStatusCode(), SRB_STATUS_ERROR);
  EXPECT_FALSE(result.AutosenseValid());
  EXPECT_EQ(result.Sense, std::vector<UCHAR>(18));
  std::vector<UCHAR> sense(18);
  ASSERT_EQ(DataInCommand(*stack, cdb::RequestSense(18), sense).Status, STATUS_SUCCESS);
  EXPECT_EQ(sense[2], SCSI_SENSE_NOT_READY);
  EXPECT_EQ(sense[12], 0x3A);
}

// The queue after an error.
class QueueTest : public StackTest {
 protected:
  // Turning off the class driver's automatic release lets the failing command leave the device
  // queue frozen. The result and the device must both report it.
  std::unique_ptr<DiskStack> FrozenStack() {
    auto stack = Build(Personality::RemovableDisk);
    stack->Class().SetReleaseFrozenQueue(false);
    const ScsiResult failed = NoDataCommand(*stack, cdb::Raw({0xEF, 0, 0, 0, 0, 0}));
    EXPECT_TRUE(failed.QueueFrozen());
    EXPECT_TRUE(stack->Device().QueueFrozen());
    return stack;
  }
};

// Builds a one-block WRITE(10) of data at LBA 0.
ScsiRequest WriteOf(std::vector<UCHAR>& data) {
  ScsiRequest request;
  request.Command = cdb::Write(CdbSize::Ten, 0, 1);
  request.Direction = DataDirection::Out;
  request.Buffer = data;
  return request;
}

// Commands that reach a frozen queue wait there unrun, as a port driver holds them: the release
// runs them, the flush fails them as flushed.
TEST_F(QueueTest, FrozenQueueHoldsCommandsUntilReleasedOrFlushed) {
  for (const bool release : {true, false}) {
    SCOPED_TRACE(release ? "release" : "flush");
    auto stack = FrozenStack();
    std::vector<UCHAR> data = Pattern(512, 3);
    // Submit returns while the write is held unrun: it is not done, the held count is 1, and block
    // 0 is still zero.
    auto write = stack->Class().Submit(WriteOf(data));
    EXPECT_FALSE(write->Done());
    EXPECT_EQ(stack->Device().FrozenHeldCount(), 1u);
    EXPECT_EQ(stack->Device().ReadBlocks(0, 1), std::vector<UCHAR>(512));

    EXPECT_EQ(stack->Class().SendSrbFunction(release ? SRB_FUNCTION_RELEASE_QUEUE : SRB_FUNCTION_FLUSH_QUEUE).Status,
              STATUS_SUCCESS);
    // Wait returns once the release has run the write or the flush has failed it.
    const ScsiResult& result = write->Wait();
    if (release) {
      EXPECT_EQ(result.Status, STATUS_SUCCESS);
      EXPECT_EQ(stack->Device().ReadBlocks(0, 1), data);
    } else {
      EXPECT_EQ(result.SrbStatusCode(), SRB_STATUS_REQUEST_FLUSHED);
      // A flushed request maps to STATUS_UNSUCCESSFUL and leaves block 0 zero.
      EXPECT_EQ(result.Status, STATUS_UNSUCCESSFUL);
      EXPECT_EQ(stack->Device().ReadBlocks(0, 1), std::vector<UCHAR>(512));
    }
    EXPECT_EQ(stack->Device().FrozenHeldCount(), 0u);
  }
}

// A release that never comes leaves the request stuck; the device flushes it when it goes away
// and the leak report names it, so the test that forgot the release fails at its end.
TEST_F(QueueTest, RequestLeftInAFrozenQueueIsReportedStuck) {
  // The data and the operation handle are declared outside the block so they outlive the stack.
  std::vector<UCHAR> data = Pattern(512, 3);
  std::unique_ptr<ScsiOperation> write;
  {
    auto stack = FrozenStack();
    write = stack->Class().Submit(WriteOf(data));
  }
  EXPECT_EQ(write->Wait().SrbStatusCode(), SRB_STATUS_REQUEST_FLUSHED);
  write.reset();
  EXPECT_NE(standin::LeakReport().find("stuck request: simulated device \\Device\\TarnwallPort"), std::string::npos)
      << standin::LeakReport();
  EXPECT_NE(standin::LeakReport().find("held 1 request(s) in its frozen queue until it went away"), std::string::npos);
  standin::AbandonOutstanding();
}

TEST_F(QueueTest, BypassFlagRunsACommandDespiteTheFrozenQueue) {
  auto stack = FrozenStack();
  ScsiRequest request;
  request.Command = cdb::TestUnitReady();
  request.ExtraSrbFlags |= SRB_FLAGS_BYPASS_FROZEN_QUEUE;
  // The bypass flag runs this one command while the queue stays frozen for everything else.
  EXPECT_EQ(stack->Class().Execute(request).SrbStatus, SRB_STATUS_SUCCESS);
  EXPECT_TRUE(stack->Device().QueueFrozen());
}

struct UnfreezeCase {
  const char* Name;
  UCHAR Function;
};

class UnfreezeTest : public QueueTest, public ::testing::WithParamInterface<UnfreezeCase> {};

// Either SRB function lifts the freeze, and the following command runs normally.
TEST_P(UnfreezeTest, QueueRunsAgainAfterTheRequest) {
  auto stack = FrozenStack();
  const ScsiResult released = stack->Class().SendSrbFunction(GetParam().Function);
  EXPECT_EQ(released.Status, STATUS_SUCCESS);
  EXPECT_EQ(released.SrbStatus, SRB_STATUS_SUCCESS);
  EXPECT_FALSE(stack->Device().QueueFrozen());
  EXPECT_EQ(NoDataCommand(*stack, cdb::TestUnitReady()).SrbStatus, SRB_STATUS_SUCCESS);
}

INSTANTIATE_TEST_SUITE_P(Functions, UnfreezeTest,
                         ::testing::Values(UnfreezeCase{"ReleaseQueue", SRB_FUNCTION_RELEASE_QUEUE},
                                           UnfreezeCase{"FlushQueue", SRB_FUNCTION_FLUSH_QUEUE}),
                         CaseName());

// With the no-freeze flag, the command still fails with autosense, but the queue keeps running
// even though automatic release is off.
TEST_F(QueueTest, NoQueueFreezeFlagKeepsTheQueueRunning) {
  auto stack = Build(Personality::RemovableDisk);
  stack->Class().SetReleaseFrozenQueue(false);
  ScsiRequest request;
  request.Command = cdb::Raw({0xEF, 0, 0, 0, 0, 0});
  request.ExtraSrbFlags |= SRB_FLAGS_NO_QUEUE_FREEZE;
  const ScsiResult failed = stack->Class().Execute(request);
  EXPECT_EQ(failed.SrbStatus, SRB_STATUS_ERROR | SRB_STATUS_AUTOSENSE_VALID);
  EXPECT_FALSE(stack->Device().QueueFrozen());
}

// With automatic release on, as Build leaves it, the failed command reports a frozen queue. The
// class driver then sends exactly one RELEASE_QUEUE, which unfreezes the device.
TEST_F(QueueTest, ClassDriverReleasesAFrozenQueueLikeTheRealOne) {
  auto stack = Build(Personality::RemovableDisk);
  stack->Device().RemoveMedium();
  EXPECT_TRUE(NoDataCommand(*stack, cdb::TestUnitReady()).QueueFrozen());
  EXPECT_FALSE(stack->Device().QueueFrozen());
  EXPECT_EQ(stack->Device().FunctionCount(SRB_FUNCTION_RELEASE_QUEUE), 1u);
}

TEST_F(QueueTest, UnknownSrbFunctionIsRefused) {
  auto stack = Build(Personality::RemovableDisk);
  // An SRB function the device does not handle is refused with an invalid-request SRB status,
  // mapped to STATUS_INVALID_DEVICE_REQUEST.
  const ScsiResult result = stack->Class().SendSrbFunction(0x30);
  EXPECT_EQ(result.SrbStatusCode(), SRB_STATUS_INVALID_REQUEST);
  EXPECT_EQ(result.Status, STATUS_INVALID_DEVICE_REQUEST);
}

}  // namespace
}  // namespace sim::testing
