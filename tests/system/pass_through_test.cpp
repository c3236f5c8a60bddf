// SCSI pass-through sent down the disk stack, buffered and direct, as an application sends it.
#include <cstring>
#include <functional>

#include "tests/system/system_test_support.h"

namespace sim::testing {
namespace {

class PassThroughTest : public StackTest {
 protected:
  // A READ(10) pass-through whose transfer length assumes 512-byte blocks, so 2 blocks ask for
  // 1024 bytes.
  static PassThroughRequest ReadRequest(ULONG lba, ULONG blocks) {
    PassThroughRequest request;
    request.Command = cdb::Read(CdbSize::Ten, lba, blocks);
    request.DataIn = SCSI_IOCTL_DATA_IN;
    request.DataTransferLength = blocks * 512;
    return request;
  }
  // The block count is the data size divided by 512, rounded down: 1536 bytes give 3 blocks, and
  // 1000 bytes would give 1.
  static PassThroughRequest WriteRequest(ULONG lba, std::vector<UCHAR> data) {
    PassThroughRequest request;
    request.Command = cdb::Write(CdbSize::Ten, lba, static_cast<ULONG>(data.size() / 512));
    request.DataIn = SCSI_IOCTL_DATA_OUT;
    request.Data = std::move(data);
    return request;
  }
  // Counts the logged device commands that arrived as pass-through, so a request refused before
  // reaching the device counts as zero.
  static std::size_t PassThroughCommands(DiskStack& stack) {
    const auto commands = stack.Device().Commands();
    return static_cast<std::size_t>(
        std::count_if(commands.begin(), commands.end(), [](const CommandRecord& r) { return r.PassThrough; }));
  }
};

TEST_F(PassThroughTest, BufferedReadAndWriteMoveDataInsideTheSystemBuffer) {
  auto stack = Build(Personality::RemovableDisk);
  const std::vector<UCHAR> data = Pattern(1024, 0x31);
  const PassThroughResult written = stack->Control().PassThrough(WriteRequest(4, data));
  ASSERT_EQ(written.Status, STATUS_SUCCESS);
  EXPECT_EQ(written.ScsiStatus, SCSISTAT_GOOD);
  // Checked on the device side, not through the returned buffer.
  EXPECT_EQ(stack->Device().ReadBlocks(4, 2), data);

  ULONG dataOffset = 0;
  // Built only to learn where the data lands in the system buffer. The buffer itself is discarded,
  // and no sense offset is asked for.
  BuildPassThroughBuffer(ReadRequest(4, 2), nullptr, &dataOffset);
  const PassThroughResult read = stack->Control().PassThrough(ReadRequest(4, 2));
  ASSERT_EQ(read.Status, STATUS_SUCCESS);
  EXPECT_EQ(read.DataTransferLength, 1024u);
  EXPECT_EQ(read.Data, data);
  // Information covers the system buffer up to the end of the data; with the data at offset 48,
  // for example, it would be 1072.
  EXPECT_EQ(read.Information, dataOffset + 1024u);
  EXPECT_EQ(read.SenseInfoLength, 0);

  const CommandRecord record = stack->Device().Commands().back();
  EXPECT_TRUE(record.PassThrough);
  // Masked so that other flags the stack sets do not matter: the request must be data-in and must
  // not freeze the queue on error.
  EXPECT_EQ(record.SrbFlags & (SRB_FLAGS_DATA_IN | SRB_FLAGS_NO_QUEUE_FREEZE),
            SRB_FLAGS_DATA_IN | SRB_FLAGS_NO_QUEUE_FREEZE);
}

TEST_F(PassThroughTest, MarkerTextSitsBehindTheHeaderAndMovesTheSenseBuffer) {
  auto stack = Build(Personality::RemovableDisk);
  PassThroughRequest request = ReadRequest(0, 1);
  // Eight bytes of caller text placed after the header.
  request.MarkerText = "IgNotRdy";
  const PassThroughResult result = stack->Control().PassThrough(request);
  ASSERT_EQ(result.Status, STATUS_SUCCESS);
  // The marker is expected at bytes 44 to 51, and the sense buffer right after it, at 52.
  EXPECT_EQ(std::string(result.SystemBuffer.begin() + 44, result.SystemBuffer.begin() + 52), "IgNotRdy");
  SCSI_PASS_THROUGH header{};
  std::memcpy(&header, result.SystemBuffer.data(), sizeof(header));
  EXPECT_EQ(header.SenseInfoOffset, 52u);

  request.SenseInfoOffset = 48;  // overlapping the marker's second half, as a caller may place it
  // An offset the caller sets explicitly is kept as given, even where it overlaps the marker.
  std::vector<UCHAR> buffer = BuildPassThroughBuffer(request);
  std::memcpy(&header, buffer.data(), sizeof(header));
  EXPECT_EQ(header.SenseInfoOffset, 48u);
}

TEST_F(PassThroughTest, CheckConditionComesBackInTheHeaderWithoutFreezingTheQueue) {
  auto stack = Build(Personality::RemovableDisk);
  stack->Device().RemoveMedium();
  // The class driver no longer releases a frozen queue, so an unfrozen queue at the end shows that
  // the pass-through itself kept it from freezing.
  stack->Class().SetReleaseFrozenQueue(false);
  ULONG senseOffset = 0;
  BuildPassThroughBuffer(ReadRequest(0, 1), &senseOffset);
  const PassThroughResult result = stack->Control().PassThrough(ReadRequest(0, 1));
  // The request as a whole succeeds; the CHECK CONDITION travels in ScsiStatus and the sense
  // bytes.
  EXPECT_EQ(result.Status, STATUS_SUCCESS);
  EXPECT_EQ(result.ScsiStatus, SCSISTAT_CHECK_CONDITION);
  EXPECT_EQ(result.SenseInfoLength, 18);
  EXPECT_EQ(result.SenseData(), SENSE_NO_MEDIUM);
  EXPECT_EQ(result.DataTransferLength, 0u);
  // No data came back, so Information ends after the 18 sense bytes.
  EXPECT_EQ(result.Information, senseOffset + 18u);
  EXPECT_FALSE(stack->Device().QueueFrozen());
}

// Direct requests move data through the caller's buffer rather than the system buffer, with the
// same block layout: 1536 bytes are three blocks starting at 30.
TEST_F(PassThroughTest, DirectRequestsUseTheCallersBufferThroughItsUserAddress) {
  auto stack = Build(Personality::RemovableDisk);
  const std::vector<UCHAR> data = Pattern(1536, 0x17);
  PassThroughResult written = stack->Control().PassThroughDirect(WriteRequest(30, data));
  ASSERT_EQ(written.Status, STATUS_SUCCESS);
  EXPECT_EQ(written.ScsiStatus, SCSISTAT_GOOD);
  EXPECT_EQ(stack->Device().ReadBlocks(30, 3), data);

  const PassThroughResult read = stack->Control().PassThroughDirect(ReadRequest(30, 3));
  ASSERT_EQ(read.Status, STATUS_SUCCESS);
  EXPECT_EQ(read.DataTransferLength, 1536u);
  EXPECT_EQ(read.Data, data);
}

TEST_F(PassThroughTest, DirectRequestWithAnInaccessibleBufferFailsAndTouchesNothing) {
  auto stack = Build(Personality::RemovableDisk);
  PassThroughRequest request = WriteRequest(30, Pattern(512, 1));
  // Makes the caller's buffer unreachable, so the request must fail before any command is built.
  request.UserBufferAccessible = false;
  const PassThroughResult result = stack->Control().PassThroughDirect(request);
  EXPECT_EQ(result.Status, STATUS_ACCESS_VIOLATION);
  EXPECT_EQ(PassThroughCommands(*stack), 0u);
  // Block 30 still reads as zeros, so nothing was written.
  EXPECT_EQ(stack->Device().ReadBlocks(30, 1), std::vector<UCHAR>(512));
}

// Headers the port driver refuses before running anything.
struct BadHeaderCase {
  const char* Name;
  // Turns a valid one-block read into a malformed header.
  std::function<void(PassThroughRequest&)> Spoil;
};

class BadHeaderTest : public PassThroughTest, public ::testing::WithParamInterface<BadHeaderCase> {};

TEST_P(BadHeaderTest, IsRefusedAsAnInvalidParameter) {
  auto stack = Build(Personality::RemovableDisk);
  PassThroughRequest request = ReadRequest(0, 1);
  GetParam().Spoil(request);
  // Refused with STATUS_INVALID_PARAMETER and, as the count below shows, never sent to the device.
  EXPECT_EQ(stack->Control().PassThrough(request).Status, STATUS_INVALID_PARAMETER);
  EXPECT_EQ(PassThroughCommands(*stack), 0u);
}

// Each case spoils one field: an input shorter than the header, a sense or data buffer outside the
// buffer, or a CDB of 17 bytes, one more than the 16 the header can hold.
INSTANTIATE_TEST_SUITE_P(
    Headers, BadHeaderTest,
    ::testing::Values(BadHeaderCase{"InputShorterThanTheHeader", [](PassThroughRequest& r) { r.InputLength = 40; }},
                      BadHeaderCase{"SenseOutsideTheBuffer",
                                    [](PassThroughRequest& r) {
                                      // The sense offset lies far past the 600-byte buffers, while
                                      // the data offset stays inside them.
                                      r.SenseInfoOffset = 4000;
                                      r.DataBufferOffset = 48;
                                      r.InputLength = r.OutputLength = 600;
                                    }},
                      BadHeaderCase{"DataOutsideTheBuffer",
                                    [](PassThroughRequest& r) {
                                      // The offset alone lies past a 1000-byte output. Added to
                                      // that length in 32 bits it would wrap to 744, so the case
                                      // also covers a wrapping sum.
                                      r.DataBufferOffset = 0xFFFFFF00;
                                      r.OutputLength = 1000;
                                    }},
                      BadHeaderCase{"CdbTooLong", [](PassThroughRequest& r) { r.Command.Length = 17; }}),
    CaseName());

}  // namespace
}  // namespace sim::testing
