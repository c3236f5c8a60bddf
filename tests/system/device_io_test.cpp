// Reads and writes through the class driver to the device: every CDB size, memory and file
// media, buffers described the ways the stack describes them, and the device's refusals.
#include <algorithm>
#include <filesystem>
#include <span>
#include <string>
#include <unistd.h>

#include "platform/harness.h"
#include "tests/system/system_test_support.h"

namespace sim::testing {
namespace {

// A temporary file removed at the end of the test.
class TempFile {
 public:
  // Each instance gets a distinct name from the process id and a per-process counter, so several
  // files in one test, or tests in separate processes, do not collide. The file is only named
  // here, not created.
  TempFile() : path_(std::filesystem::temp_directory_path() /
                     ("tarnwall-system-" + std::to_string(::getpid()) + "-" + std::to_string(counter_++) + ".img")) {}
  // The non-error_code overload of remove returns false for a path that does not exist, so a case
  // that never created the file ends quietly.
  ~TempFile() { std::filesystem::remove(path_); }
  std::string Path() const { return path_.string(); }

 private:
  // An inline static needs no definition outside the class. It is shared by every TempFile in the
  // process and only ever increases.
  static inline unsigned counter_ = 0;
  std::filesystem::path path_;
};

// Size sets the CDB form, InFile swaps the default medium for a file-backed store, and Kind sets
// how the data buffer is described to the stack.
struct RoundTripCase {
  const char* Name;
  CdbSize Size;
  bool InFile;
  BufferKind Kind;
};

class RoundTripTest : public StackTest, public ::testing::WithParamInterface<RoundTripCase> {};

// Writes three blocks at LBA 100 and checks that the medium holds them exactly there. It then
// reads them back with the same CDB form. For a file store it also checks the bytes at offset 100
// * 512 = 51200 in the file itself.
TEST_P(RoundTripTest, WrittenBlocksReadBackAndLandAtTheirOffsetOnTheMedium) {
  const RoundTripCase& c = GetParam();
  TempFile file;
  DiskStackOptions options = Options(Personality::RemovableDisk);
  // The store holds 8192 blocks of 512 bytes. It must be set before Build, because the stack takes
  // its store from the options.
  if (c.InFile) options.Store = FileStore::Create(file.Path(), 8192 * 512);
  auto stack = Build(options);

  // Three 512-byte blocks make 1536 bytes, matching the block count passed to Write.
  std::vector<UCHAR> data = Pattern(3 * 512, 0x41);
  const ScsiResult written = stack->Class().Write(100, 3, data, c.Size, c.Kind);
  ASSERT_EQ(written.Status, STATUS_SUCCESS);
  EXPECT_EQ(written.SrbStatus, SRB_STATUS_SUCCESS);
  EXPECT_EQ(written.Information, data.size());
  EXPECT_EQ(stack->Device().ReadBlocks(100, 3), data);
  // A fresh medium reads as zeros. The blocks just before and after the write staying zero shows
  // that neither the LBA nor the length is off by one.
  EXPECT_EQ(stack->Device().ReadBlocks(99, 1), std::vector<UCHAR>(512));
  EXPECT_EQ(stack->Device().ReadBlocks(103, 1), std::vector<UCHAR>(512));

  std::vector<UCHAR> back(data.size());
  const ScsiResult read = stack->Class().Read(100, 3, back, c.Size, c.Kind);
  ASSERT_EQ(read.Status, STATUS_SUCCESS);
  EXPECT_EQ(read.DataTransferLength, data.size());
  EXPECT_EQ(back, data);
  // The last logged command is the read just issued. The comparison holds only while CdbSize's
  // values are the byte counts 6, 10 and 12.
  EXPECT_EQ(stack->Device().Commands().back().Command.Length, static_cast<UCHAR>(c.Size));

  if (c.InFile) {
    // A second store opened on the same path shows the data is in the file at LBA * 512, not only
    // in the stack's own store object.
    auto reopened = FileStore::Open(file.Path(), true);
    ASSERT_TRUE(reopened);
    std::vector<UCHAR> onDisk(data.size());
    ASSERT_TRUE(reopened->Read(100 * 512, onDisk));
    EXPECT_EQ(onDisk, data);
  }
}

// Each CDB size runs against both memory and a file. The user-locked buffer is tried only with the
// ten-byte form.
INSTANTIATE_TEST_SUITE_P(
    Forms, RoundTripTest,
    ::testing::Values(RoundTripCase{"Read6Memory", CdbSize::Six, false, BufferKind::NonPagedPool},
                      RoundTripCase{"Read10Memory", CdbSize::Ten, false, BufferKind::NonPagedPool},
                      RoundTripCase{"Read12Memory", CdbSize::Twelve, false, BufferKind::NonPagedPool},
                      RoundTripCase{"Read6File", CdbSize::Six, true, BufferKind::NonPagedPool},
                      RoundTripCase{"Read10File", CdbSize::Ten, true, BufferKind::NonPagedPool},
                      RoundTripCase{"Read12File", CdbSize::Twelve, true, BufferKind::NonPagedPool},
                      RoundTripCase{"Read10UserBuffer", CdbSize::Ten, false, BufferKind::UserLocked}),
    CaseName());

class DeviceIoTest : public StackTest {};

// The DVD-RAM personality uses 2048-byte blocks, so two blocks need a 4096-byte buffer. Pattern
// and ReadBlocks both use that size.
TEST_F(DeviceIoTest, OpticalBlocksAre2048Bytes) {
  auto stack = Build(Personality::DvdRam);
  std::vector<UCHAR> data = Pattern(2 * 2048, 9);
  ASSERT_EQ(stack->Class().Write(7, 2, data).Status, STATUS_SUCCESS);
  EXPECT_EQ(stack->Device().ReadBlocks(7, 2), data);
}

// In a six-byte READ, a transfer length of zero asks for 256 blocks. The whole 131072-byte buffer
// must therefore be filled.
TEST_F(DeviceIoTest, SixByteCountOfZeroMeans256Blocks) {
  auto stack = Build(Personality::RemovableDisk);
  stack->Device().WriteBlocks(0, Pattern(256 * 512, 1));
  std::vector<UCHAR> back(256 * 512);
  const ScsiResult read = stack->Class().Read(0, 0, back, CdbSize::Six);
  ASSERT_EQ(read.SrbStatus, SRB_STATUS_SUCCESS);
  EXPECT_EQ(back, Pattern(256 * 512, 1));
}

// WRITE AND VERIFY is built as a raw request, so its outgoing direction and buffer are set by hand
// here.
TEST_F(DeviceIoTest, WriteAndVerifyWrites) {
  auto stack = Build(Personality::RemovableDisk);
  std::vector<UCHAR> data = Pattern(512, 77);
  ScsiRequest request;
  request.Command = cdb::WriteAndVerify10(12, 1);
  request.Direction = DataDirection::Out;
  request.Buffer = data;
  ASSERT_EQ(stack->Class().Execute(request).Status, STATUS_SUCCESS);
  EXPECT_EQ(stack->Device().ReadBlocks(12, 1), data);
}

// SYNCHRONIZE CACHE flushes the medium's store, and reports a store that cannot flush as a
// write error rather than success.
class FlushCountingStore final : public BackingStore {
 public:
  // Size, reads and writes all go to a 1 MiB memory store. Only Flush is counted, and its result
  // is chosen by the test.
  explicit FlushCountingStore(bool flushWorks) : flushWorks_(flushWorks) {}
  std::uint64_t Size() const override { return memory_.Size(); }
  bool Read(std::uint64_t offset, std::span<std::uint8_t> out) override { return memory_.Read(offset, out); }
  bool Write(std::uint64_t offset, std::span<const std::uint8_t> data) override { return memory_.Write(offset, data); }
  bool Flush() override {
    ++Flushes;
    return flushWorks_;
  }
  // Incremented on every Flush call, whether or not the flush is set to succeed.
  int Flushes = 0;

 private:
  MemoryStore memory_{1024 * 1024};
  bool flushWorks_;
};

// Each pass builds a fresh stack around a new store, so the count starts at zero. The test keeps
// its own shared_ptr so it can read the count after handing the store to the stack.
TEST_F(DeviceIoTest, SynchronizeCacheFlushesTheStore) {
  for (const bool flushWorks : {true, false}) {
    auto store = std::make_shared<FlushCountingStore>(flushWorks);
    DiskStackOptions options = Options(Personality::RemovableDisk);
    options.Store = store;
    auto stack = Build(std::move(options));
    const ScsiResult result = NoDataCommand(*stack, cdb::Raw({SCSIOP_SYNCHRONIZE_CACHE, 0, 0, 0, 0, 0, 0, 0, 0, 0}));
    // Exactly one flush is expected even when the flush fails. The device must neither skip the
    // call nor retry it.
    EXPECT_EQ(store->Flushes, 1);
    if (flushWorks) EXPECT_EQ(result.Status, STATUS_SUCCESS);
    else EXPECT_EQ(result.SenseData(), SENSE_WRITE_ERROR);
  }
}

// Commands the device refuses leave the medium as it was.
struct RefusalCase {
  // WriteProtected is applied to the medium before the stack is built. Expected is the sense the
  // refused write must carry.
  const char* Name;
  ULONG Lba;
  ULONG Blocks;
  bool WriteProtected;
  SenseTriple Expected;
};

class RefusalTest : public StackTest, public ::testing::WithParamInterface<RefusalCase> {};

// The probes here pin the default medium at exactly 8192 blocks. A write at 8191 of two blocks is
// out of range, while blocks 8190 and 8191 can still be read.
TEST_P(RefusalTest, WriteIsRefusedWithSenseAndTheMediumIsUnchanged) {
  const RefusalCase& c = GetParam();
  DiskStackOptions options = Options(Personality::RemovableDisk);
  options.Medium.WriteProtected = c.WriteProtected;
  auto stack = Build(options);
  // Widening to size_t before multiplying keeps the byte count out of ULONG arithmetic.
  std::vector<UCHAR> data = Pattern(std::size_t{c.Blocks} * 512, 5);
  const ScsiResult result = stack->Class().Write(c.Lba, c.Blocks, data);
  EXPECT_EQ(result.Status, STATUS_IO_DEVICE_ERROR);
  EXPECT_EQ(result.SenseData(), c.Expected);
  EXPECT_EQ(result.DataTransferLength, 0u);
  // Both the last two blocks and the first two stay zero. A partial write of block 8191 would show
  // in the first check, a wrapped LBA landing at block 0 in the second.
  EXPECT_EQ(stack->Device().ReadBlocks(8190, 2), std::vector<UCHAR>(1024));
  EXPECT_EQ(stack->Device().ReadBlocks(0, 2), std::vector<UCHAR>(1024));
}

// 8191 + 2 ends one block past the 8192-block medium. 0xFFFFFFFF + 2 wraps to 1 in 32-bit unsigned
// arithmetic, so the end of the range has to be computed without that wrap for the write to be
// refused.
INSTANTIATE_TEST_SUITE_P(Cases, RefusalTest,
                         ::testing::Values(RefusalCase{"PastTheEnd", 8191, 2, false, SENSE_LBA_OUT_OF_RANGE},
                                           RefusalCase{"FarPastTheEnd", 0xFFFFFFFF, 2, false, SENSE_LBA_OUT_OF_RANGE},
                                           RefusalCase{"WriteProtected", 0, 2, true, SENSE_WRITE_PROTECTED}),
                         CaseName());

// The checks run in order on one stack. The medium is removed while still write-protected, so the
// no-medium sense takes precedence over write protection.
TEST_F(DeviceIoTest, FormatUnitNeedsAWritableMedium) {
  auto stack = Build(Personality::UsbFloppy);
  EXPECT_EQ(NoDataCommand(*stack, cdb::FormatUnit()).Status, STATUS_SUCCESS);
  stack->Device().SetWriteProtected(true);
  EXPECT_EQ(NoDataCommand(*stack, cdb::FormatUnit()).SenseData(), SENSE_WRITE_PROTECTED);
  stack->Device().RemoveMedium();
  EXPECT_EQ(NoDataCommand(*stack, cdb::FormatUnit()).SenseData(), SENSE_NO_MEDIUM);
}

// 1300 bytes are two 512-byte blocks plus 276 bytes. Only whole blocks move: 1024 bytes arrive,
// the status is data overrun, and byte 1024 keeps its 0xEE fill.
TEST_F(DeviceIoTest, ShortBufferMovesOnlyTheWholeBlocksThatFit) {
  auto stack = Build(Personality::RemovableDisk);
  stack->Device().WriteBlocks(0, Pattern(4 * 512, 3));
  std::vector<UCHAR> back(1536, 0xEE);
  ScsiRequest request;
  request.Command = cdb::Read(CdbSize::Ten, 0, 4);
  request.Direction = DataDirection::In;
  request.Buffer = back;
  request.TransferLength = 1300;  // two whole blocks and a part
  const ScsiResult result = stack->Class().Execute(request);
  EXPECT_EQ(result.SrbStatusCode(), SRB_STATUS_DATA_OVERRUN);
  EXPECT_EQ(result.DataTransferLength, 1024u);
  const auto expected = Pattern(4 * 512, 3);
  EXPECT_TRUE(std::equal(back.begin(), back.begin() + 1024, expected.begin()));
  EXPECT_EQ(back[1024], 0xEE);
}

TEST_F(DeviceIoTest, SrbCoveringPartOfTheMdlTransfersIntoThatPartOnly) {
  auto stack = Build(Personality::RemovableDisk);
  stack->Device().WriteBlocks(40, Pattern(512, 8));
  for (BufferKind kind : {BufferKind::NonPagedPool, BufferKind::UserLocked}) {
    std::vector<UCHAR> buffer(2048, 0xEE);
    ScsiRequest request;
    request.Command = cdb::Read(CdbSize::Ten, 40, 1);
    request.Direction = DataDirection::In;
    request.Buffer = buffer;
    request.Kind = kind;
    // The MDL spans all 2048 bytes while the SRB's data covers bytes 1024 to 1535. The 0xEE counts
    // before (1024 bytes) and after (512 bytes) show nothing outside that range was touched, for
    // either buffer kind.
    request.SrbOffset = 1024;
    request.TransferLength = 512;
    ASSERT_EQ(stack->Class().Execute(request).Status, STATUS_SUCCESS);
    EXPECT_EQ(std::vector<UCHAR>(buffer.begin() + 1024, buffer.begin() + 1536), Pattern(512, 8));
    EXPECT_EQ(std::count(buffer.begin(), buffer.begin() + 1024, 0xEE), 1024);
    EXPECT_EQ(std::count(buffer.begin() + 1536, buffer.end(), 0xEE), 512);
  }
}

// A non-paged buffer is described in the request's own memory up to 17 pages (64 KiB wherever it
// starts) and with an allocated MDL beyond: on both sides of that edge the whole
// buffer reaches the device and back, and no MDL is left behind.
TEST_F(DeviceIoTest, NonPagedBuffersAroundTheEdgeOfTheRequestsOwnMdlMoveWhole) {
  struct EdgeCase {
    ULONG Bytes;
    ULONG PageOffset;  // where the buffer starts in its first page
  };
  // Pages spanned are ceil((PageOffset + Bytes) / 4096): 16, 17, 17, 17, 18 and 33. The first four
  // fit the request's own MDL and the last two need an allocated one. For example, 66048 bytes at
  // offset 3840 reach 69888, just past 17 pages.
  const EdgeCase cases[] = {{65536, 0}, {65536, 512}, {65536, 4095 - 511}, {65536 + 512, 0},
                            {65536 + 512, 4096 - 256}, {131072, 512}};
  auto stack = Build(Personality::RemovableDisk);
  for (const EdgeCase& c : cases) {
    SCOPED_TRACE(std::to_string(c.Bytes) + " bytes at page offset " + std::to_string(c.PageOffset));
    // Two spare pages let the buffer start at any offset within a page and still have c.Bytes
    // after it.
    std::vector<UCHAR> room(c.Bytes + 2 * PAGE_SIZE);
    const auto address = reinterpret_cast<ULONG_PTR>(room.data());
    // The skip moves from the vector's real address to the wanted page offset. With a 4096-byte
    // page, an address at page offset 100 and a wanted offset of 512, skip = (512 - 100 + 4096) %
    // 4096 = 412.
    const std::size_t skip = (c.PageOffset - address % PAGE_SIZE + PAGE_SIZE) % PAGE_SIZE;
    const std::span<UCHAR> buffer(room.data() + skip, c.Bytes);
    // Seeding the pattern with the page offset gives each case different data, so bytes left over
    // from an earlier case cannot pass.
    const std::vector<UCHAR> data = Pattern(c.Bytes, static_cast<UCHAR>(c.PageOffset));
    std::copy(data.begin(), data.end(), buffer.begin());
    // Every case size is a multiple of 512, so the block count is exact.
    const ULONG blocks = c.Bytes / 512;
    ASSERT_EQ(stack->Class().Write(8, blocks, buffer).Status, STATUS_SUCCESS);
    EXPECT_EQ(stack->Device().ReadBlocks(8, blocks), data);
    // Refilling with 0xEE before the read makes any byte the read fails to deliver stand out,
    // instead of still holding the written data.
    std::fill(buffer.begin(), buffer.end(), UCHAR{0xEE});
    const ScsiResult read = stack->Class().Read(8, blocks, buffer);
    ASSERT_EQ(read.Status, STATUS_SUCCESS);
    EXPECT_EQ(read.DataTransferLength, c.Bytes);
    EXPECT_TRUE(std::equal(buffer.begin(), buffer.end(), data.begin()));
    // Checked after every case, so a leaked MDL is pinned to the case that leaked it.
    EXPECT_EQ(standin::OutstandingMdls(), 0U);
  }
}

// Where the class driver allocates its MDL (a user buffer, a non-paged one over 17 pages), a failed
// allocation is reported as such, nothing reaches the device and nothing is left allocated.
TEST_F(DeviceIoTest, AnMdlThatCannotBeAllocatedFailsTheRequestBeforeItIsSent) {
  auto stack = Build(Personality::RemovableDisk);
  const struct {
    BufferKind Kind;
    ULONG Bytes;
  } cases[] = {{BufferKind::UserLocked, 512}, {BufferKind::NonPagedPool, 131072}};
  for (const auto& c : cases) {
    SCOPED_TRACE(std::to_string(c.Bytes) + (c.Kind == BufferKind::UserLocked ? " user" : " non-paged"));
    std::vector<UCHAR> data = Pattern(c.Bytes, 5);
    // ClearLog also resets the opcode counters, which the logging test relies on too. The WRITE
    // count below therefore covers only this case.
    stack->Device().ClearLog();
    standin::StartScenario();
    // From here, the first MDL allocation fails. That is the one the class driver makes for a user
    // buffer, or for a non-paged buffer that, at 131072 bytes, spans more than 17 pages.
    standin::FailNthAllocation(standin::Allocation::Mdl, 1);
    const ScsiResult result = stack->Class().Write(8, c.Bytes / 512, data, CdbSize::Ten, c.Kind);
    standin::StartScenario();
    EXPECT_EQ(result.Status, STATUS_INSUFFICIENT_RESOURCES);
    // SCSIOP_WRITE is the ten-byte WRITE, the form this write uses. A zero count means the request
    // failed before any CDB was sent.
    EXPECT_EQ(stack->Device().OpcodeCount(SCSIOP_WRITE), 0U);
    EXPECT_EQ(stack->Device().ReadBlocks(8, 1), std::vector<UCHAR>(512));
    EXPECT_EQ(standin::OutstandingMdls(), 0U);
    EXPECT_EQ(standin::OutstandingIrps(), 0U);
  }
}

// A WRITE CDB sent with an incoming direction is refused with an invalid-request SRB status,
// mapped to STATUS_INVALID_PARAMETER. No data is moved, so block 3 stays zero.
TEST_F(DeviceIoTest, DirectionFlagsThatContradictTheCommandAreRefused) {
  auto stack = Build(Personality::RemovableDisk);
  std::vector<UCHAR> data = Pattern(512, 4);
  ScsiRequest request;
  request.Command = cdb::Write(CdbSize::Ten, 3, 1);
  request.Direction = DataDirection::In;  // a write that claims to read
  request.Buffer = data;
  const ScsiResult result = stack->Class().Execute(request);
  EXPECT_EQ(result.SrbStatusCode(), SRB_STATUS_INVALID_REQUEST);
  EXPECT_EQ(result.Status, STATUS_INVALID_PARAMETER);
  EXPECT_EQ(stack->Device().ReadBlocks(3, 1), std::vector<UCHAR>(512));
}

// The counters are kept whether or not the log is: with logging off the device only counts.
TEST_F(DeviceIoTest, LogShowsWhatReachedTheDeviceAndTheCountersAreKeptWithoutIt) {
  for (const bool logging : {true, false}) {
    SCOPED_TRACE(logging ? "logging" : "not logging");
    // A fresh stack per pass, followed by ClearLog, drops whatever Build sent. The counts then
    // start at zero for both settings.
    auto stack = Build(Personality::RemovableDisk);
    stack->Device().SetLogging(logging);
    stack->Device().ClearLog();
    std::vector<UCHAR> block(512);
    stack->Class().Read(2, 1, block);
    stack->Class().Read(3, 1, block, CdbSize::Six);
    NoDataCommand(*stack, cdb::TestUnitReady());
    // FLUSH_QUEUE is an SRB function without a CDB. It is counted under its function but not as
    // any opcode, so TEST UNIT READY stays at one.
    stack->Class().FlushQueue();
    EXPECT_EQ(stack->Device().OpcodeCount(SCSIOP_READ), 1u);
    EXPECT_EQ(stack->Device().OpcodeCount(SCSIOP_READ6), 1u);
    EXPECT_EQ(stack->Device().OpcodeCount(SCSIOP_TEST_UNIT_READY), 1u) << "a flush is no command";
    // Three EXECUTE_SCSI SRBs (READ10, READ6, TEST UNIT READY) plus one FLUSH_QUEUE make the four
    // log entries expected when logging is on.
    EXPECT_EQ(stack->Device().FunctionCount(SRB_FUNCTION_EXECUTE_SCSI), 3u);
    EXPECT_EQ(stack->Device().FunctionCount(SRB_FUNCTION_FLUSH_QUEUE), 1u);
    const std::vector<CommandRecord> commands = stack->Device().Commands();
    ASSERT_EQ(commands.size(), logging ? 4u : 0u);
    if (!logging) continue;
    const CommandRecord& first = commands.front();
    EXPECT_EQ(first.Command.Opcode(), SCSIOP_READ);
    // Byte 5 of a ten-byte READ is the low byte of its big-endian LBA, which is 2 here.
    EXPECT_EQ(first.Command.Bytes[5], 2) << "the CDB as sent";
    EXPECT_EQ(first.SrbFlags & SRB_FLAGS_DATA_IN, SRB_FLAGS_DATA_IN);
    EXPECT_EQ(first.RequestedLength, 512u);
    EXPECT_EQ(first.SrbStatus, SRB_STATUS_SUCCESS);
    EXPECT_EQ(first.TransferredLength, 512u);
    EXPECT_EQ(first.Irql, PASSIVE_LEVEL);
    EXPECT_FALSE(first.PassThrough);
    EXPECT_EQ(commands.back().Function, SRB_FUNCTION_FLUSH_QUEUE);
    EXPECT_EQ(commands.back().Command.Length, 0) << "an SRB that is no command carries no CDB in its record";
  }
}

// Requests built wrongly by a driver above stop the system with an explanation instead of
// corrupting memory.
using DeviceIoDeathTest = DeviceIoTest;

TEST_F(DeviceIoDeathTest, SrbDataOutsideTheMdlIsABugCheck) {
  // The threadsafe style re-runs the test binary in the child instead of forking the current
  // process. That matters once the stack has started threads.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  // An SRB offset of 512 plus a length of 1024 ends at byte 1536 of a 1024-byte buffer, so the
  // device must stop the system rather than touch memory past it.
  EXPECT_DEATH(
      {
        auto stack = Build(Personality::RemovableDisk);
        std::vector<UCHAR> buffer(1024);
        ScsiRequest request;
        request.Command = cdb::Read(CdbSize::Ten, 0, 2);
        request.Direction = DataDirection::In;
        request.Buffer = buffer;
        request.SrbOffset = 512;
        request.TransferLength = 1024;  // runs 512 bytes past the MDL
        stack->Class().Execute(request);
      },
      "outside the IRP's MDL");
}

// An SRB sent straight to the PDO, for requests the class driver would never build.
NTSTATUS SignalDone(PDEVICE_OBJECT, PIRP, PVOID context) {
  // Returning STATUS_MORE_PROCESSING_REQUIRED halts completion processing. The IRP stays with
  // SendRawSrb, which frees it after the wait.
  KeSetEvent(static_cast<PKEVENT>(context), IO_NO_INCREMENT, FALSE);
  return STATUS_MORE_PROCESSING_REQUIRED;
}

// Allocates an IRP deep enough for the target's stack, puts the caller's SRB in the next stack
// location as IRP_MJ_SCSI, and blocks until completion. The SRB's status fields are therefore
// filled in when this returns.
void SendRawSrb(PDEVICE_OBJECT device, SCSI_REQUEST_BLOCK& srb, bool setOriginalRequest) {
  PIRP irp = IoAllocateIrp(device->StackSize, FALSE);
  KEVENT done;
  KeInitializeEvent(&done, NotificationEvent, FALSE);
  // Passing false leaves OriginalRequest as the caller set it, for the test that needs it to
  // differ from the IRP.
  if (setOriginalRequest) srb.OriginalRequest = irp;
  PIO_STACK_LOCATION next = IoGetNextIrpStackLocation(irp);
  next->MajorFunction = IRP_MJ_SCSI;
  next->Parameters.Scsi.Srb = &srb;
  // The routine runs on success, error and cancel alike, so the wait below always ends.
  IoSetCompletionRoutine(irp, SignalDone, &done, TRUE, TRUE, TRUE);
  IoCallDriver(device, irp);
  // The event lives on this stack frame, so the wait has to finish before the function returns.
  KeWaitForSingleObject(&done, Executive, KernelMode, FALSE, nullptr);
  IoFreeIrp(irp);
}

// The zero-initialised SRB leaves OriginalRequest null, so it cannot name the IRP it arrives in.
TEST_F(DeviceIoDeathTest, SrbWhoseOriginalRequestIsNotItsIrpIsABugCheck) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_DEATH(
      {
        auto stack = Build(Personality::RemovableDisk);
        SCSI_REQUEST_BLOCK srb{};
        srb.Length = SCSI_REQUEST_BLOCK_SIZE;
        srb.CdbLength = 6;
        SendRawSrb(stack->Device().Pdo(), srb, false);
      },
      "OriginalRequest");
}

// DataBuffer holds a user-mode address and the IRP carries no MDL. The device must refuse to use
// such an address directly.
TEST_F(DeviceIoDeathTest, UserAddressWithoutMdlIsABugCheck) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_DEATH(
      {
        auto stack = Build(Personality::RemovableDisk);
        std::vector<UCHAR> buffer(512);
        SCSI_REQUEST_BLOCK srb{};
        srb.Length = SCSI_REQUEST_BLOCK_SIZE;
        srb.CdbLength = 10;
        const Cdb read = cdb::Read(CdbSize::Ten, 0, 1);
        std::copy(read.Bytes.begin(), read.Bytes.end(), srb.Cdb);
        srb.SrbFlags = SRB_FLAGS_DATA_IN;
        srb.DataTransferLength = 512;
        srb.DataBuffer = UserAddressToPointer(standin::MapUserBuffer(buffer.data(), 512));
        SendRawSrb(stack->Device().Pdo(), srb, true);
      },
      "user address");
}

// With no MDL on the IRP, a system address in DataBuffer is read into directly, and block 6's
// pattern arrives there.
TEST_F(DeviceIoTest, SrbWithoutMdlUsesItsDataBufferAsASystemAddress) {
  auto stack = Build(Personality::RemovableDisk);
  stack->Device().WriteBlocks(6, Pattern(512, 61));
  std::vector<UCHAR> buffer(512);
  SCSI_REQUEST_BLOCK srb{};
  srb.Length = SCSI_REQUEST_BLOCK_SIZE;
  srb.CdbLength = 10;
  const Cdb read = cdb::Read(CdbSize::Ten, 6, 1);
  std::copy(read.Bytes.begin(), read.Bytes.end(), srb.Cdb);
  srb.SrbFlags = SRB_FLAGS_DATA_IN;
  srb.DataTransferLength = 512;
  srb.DataBuffer = buffer.data();
  SendRawSrb(stack->Device().Pdo(), srb, true);
  EXPECT_EQ(srb.SrbStatus, SRB_STATUS_SUCCESS);
  EXPECT_EQ(buffer, Pattern(512, 61));
}

}  // namespace
}  // namespace sim::testing
