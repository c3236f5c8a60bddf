// How the device completes: inside the dispatch call at DISPATCH_LEVEL, later from its worker
// threads, or when the test releases requests it parked. Also requests from DISPATCH_LEVEL, several
// threads at once, and many requests in flight over several workers.
#include <atomic>
#include <chrono>
#include <functional>
#include <future>
#include <thread>

#include "tests/system/system_test_support.h"

namespace sim::testing {
namespace {

// An SRB sent straight to the PDO, with a completion routine that notes where it ran and then
// calls `onComplete` (when given).
class ObservedRequest {
 public:
  // The request is sent from inside the constructor. The completion routine gets `this`, so the
  // object must stay where it is until the destructor's Wait returns.
  ObservedRequest(PDEVICE_OBJECT device, const Cdb& command, std::function<void()> onComplete = {})
      : onComplete_(std::move(onComplete)) {
    KeInitializeEvent(&done_, NotificationEvent, FALSE);
    irp_ = IoAllocateIrp(device->StackSize, FALSE);
    srb_.Length = SCSI_REQUEST_BLOCK_SIZE;
    srb_.CdbLength = command.Length;
    std::copy(command.Bytes.begin(), command.Bytes.end(), srb_.Cdb);
    srb_.OriginalRequest = irp_;
    PIO_STACK_LOCATION next = IoGetNextIrpStackLocation(irp_);
    next->MajorFunction = IRP_MJ_SCSI;
    next->Parameters.Scsi.Srb = &srb_;
    // All three flags are TRUE, so Completed runs whether the request succeeds, fails or is
    // cancelled.
    IoSetCompletionRoutine(irp_, Completed, this, TRUE, TRUE, TRUE);
    returned_ = IoCallDriver(device, irp_);
  }
  // Waiting first keeps the IRP and this object alive until the completion routine has finished
  // with them.
  ~ObservedRequest() {
    Wait();
    IoFreeIrp(irp_);
  }
  void Wait() { KeWaitForSingleObject(&done_, Executive, KernelMode, FALSE, nullptr); }
  NTSTATUS Returned() const { return returned_; }
  NTSTATUS Final() const { return irp_->IoStatus.Status; }
  KIRQL CompletionIrql() const { return irql_; }
  std::thread::id CompletionThread() const { return thread_; }
  bool PendingReturned() const { return pendingReturned_; }

 private:
  // Returning STATUS_MORE_PROCESSING_REQUIRED stops the I/O manager's completion, so the IRP stays
  // owned here and is freed only by the destructor.
  static NTSTATUS Completed(PDEVICE_OBJECT, PIRP irp, PVOID context) {
    auto* self = static_cast<ObservedRequest*>(context);
    self->irql_ = KeGetCurrentIrql();
    self->thread_ = std::this_thread::get_id();
    self->pendingReturned_ = irp->PendingReturned != 0;
    // The callback runs before the event is set. Wait therefore returns only after the callback
    // has finished.
    if (self->onComplete_) self->onComplete_();
    KeSetEvent(&self->done_, IO_NO_INCREMENT, FALSE);
    return STATUS_MORE_PROCESSING_REQUIRED;
  }

  std::function<void()> onComplete_;
  KEVENT done_{};
  PIRP irp_ = nullptr;
  SCSI_REQUEST_BLOCK srb_{};
  // STATUS_PENDING is only the value before IoCallDriver returns.
  NTSTATUS returned_ = STATUS_PENDING;
  KIRQL irql_ = PASSIVE_LEVEL;
  std::thread::id thread_;
  bool pendingReturned_ = false;
};

class CompletionTest : public StackTest {};

// A synchronous device completes inside IoCallDriver. The routine runs at DISPATCH_LEVEL on this
// thread, and the caller is back at PASSIVE_LEVEL afterwards.
TEST_F(CompletionTest, SynchronousDeviceCompletesInTheCallersThreadAtDispatchLevel) {
  auto stack = Build(Personality::RemovableDisk);
  ObservedRequest request(stack->Device().Pdo(), cdb::TestUnitReady());
  EXPECT_EQ(request.Returned(), STATUS_SUCCESS);
  EXPECT_EQ(request.CompletionThread(), std::this_thread::get_id());
  EXPECT_EQ(request.CompletionIrql(), DISPATCH_LEVEL);
  EXPECT_FALSE(request.PendingReturned());
  EXPECT_EQ(KeGetCurrentIrql(), PASSIVE_LEVEL);
}

TEST_F(CompletionTest, AsynchronousDevicePendsAndCompletesFromItsWorkerAtDispatchLevel) {
  auto stack = Build(Personality::RemovableDisk, Completion::Asynchronous);
  ObservedRequest request(stack->Device().Pdo(), cdb::TestUnitReady());
  // The worker writes the observed fields, so they are read only after Wait.
  request.Wait();
  EXPECT_EQ(request.Returned(), STATUS_PENDING);
  EXPECT_EQ(request.Final(), STATUS_SUCCESS);
  EXPECT_NE(request.CompletionThread(), std::this_thread::get_id());
  EXPECT_EQ(request.CompletionIrql(), DISPATCH_LEVEL);
  EXPECT_TRUE(request.PendingReturned());
}

TEST_F(CompletionTest, AsynchronousRoundTripKeepsTheOrderOfAnErrorAndItsRelease) {
  auto stack = Build(Personality::RemovableDisk, Completion::Asynchronous);
  const std::vector<UCHAR> data = Pattern(4096, 0x22);
  std::vector<UCHAR> copy = data;
  ASSERT_EQ(stack->Class().Write(64, 8, copy).Status, STATUS_SUCCESS);
  std::vector<UCHAR> back(4096);
  ASSERT_EQ(stack->Class().Read(64, 8, back).Status, STATUS_SUCCESS);
  EXPECT_EQ(back, data);
  // With the medium gone, TEST UNIT READY fails with a no-medium sense. The class driver's
  // automatic queue release must still leave the device's queue unfrozen.
  stack->Device().RemoveMedium();
  EXPECT_EQ(NoDataCommand(*stack, cdb::TestUnitReady()).SenseData(), SENSE_NO_MEDIUM);
  EXPECT_FALSE(stack->Device().QueueFrozen());  // the class driver's release went through the same queue
}

struct HoldCase {
  const char* Name;
  Completion Mode;
};

class HoldTest : public StackTest, public ::testing::WithParamInterface<HoldCase> {};

TEST_P(HoldTest, ParkedRequestWaitsForReleaseWhileOthersPass) {
  auto stack = Build(Personality::RemovableDisk, GetParam().Mode);
  stack->Device().WriteBlocks(9, Pattern(512, 0x70));
  // Only READs are parked, which is why the TEST UNIT READY below still completes while the read
  // waits.
  stack->Device().HoldRequests(SCSIOP_READ);
  std::vector<UCHAR> block(512);
  ScsiRequest request;
  request.Command = cdb::Read(CdbSize::Ten, 9, 1);
  request.Direction = DataDirection::In;
  request.Buffer = block;
  auto parked = stack->Class().Submit(request);
  stack->Device().WaitUntilParked(1);
  EXPECT_FALSE(parked->Done());
  EXPECT_EQ(NoDataCommand(*stack, cdb::TestUnitReady()).Status, STATUS_SUCCESS);  // not held
  // ReleaseParked returns how many parked requests it let go; one here.
  EXPECT_EQ(stack->Device().ReleaseParked(), 1u);
  const ScsiResult result = parked->Wait();
  EXPECT_EQ(result.Status, STATUS_SUCCESS);
  EXPECT_EQ(block, Pattern(512, 0x70));
}

// Removal must finish while the read is still parked. The read then succeeds once released, in
// both completion modes.
TEST_P(HoldTest, RemovalCompletesWhileARequestIsParkedAndTheRequestFinishesOnRelease) {
  auto stack = Build(Personality::RemovableDisk, GetParam().Mode);
  stack->Device().HoldRequests();
  std::vector<UCHAR> block(512);
  ScsiRequest request;
  request.Command = cdb::Read(CdbSize::Ten, 0, 1);
  request.Direction = DataDirection::In;
  request.Buffer = block;
  auto parked = stack->Class().Submit(request);
  stack->Device().WaitUntilParked(1);
  EXPECT_EQ(stack->Remove().Status, STATUS_SUCCESS);
  EXPECT_EQ(stack->Device().ParkedCount(), 1u);
  stack->Device().ReleaseParked();
  EXPECT_EQ(parked->Wait().Status, STATUS_SUCCESS);
}

INSTANTIATE_TEST_SUITE_P(Modes, HoldTest,
                         ::testing::Values(HoldCase{"Synchronous", Completion::Synchronous},
                                           HoldCase{"Asynchronous", Completion::Asynchronous}),
                         CaseName());

TEST_F(CompletionTest, RequestSubmittedAtDispatchLevelCompletesAndIsCollectedLater) {
  for (Completion mode : {Completion::Synchronous, Completion::Asynchronous}) {
    auto stack = Build(Personality::RemovableDisk, mode);
    stack->Device().WriteBlocks(3, Pattern(512, 0x44));
    std::vector<UCHAR> block(512);
    ScsiRequest request;
    request.Command = cdb::Read(CdbSize::Ten, 3, 1);
    request.Direction = DataDirection::In;
    request.Buffer = block;
    std::unique_ptr<ScsiOperation> operation;
    {
      // The raised IRQL lasts only for the Submit call. The device's log must record the command
      // as arriving at DISPATCH_LEVEL.
      standin::IrqlScope dispatchLevel(DISPATCH_LEVEL);
      operation = stack->Class().Submit(request);
    }
    EXPECT_EQ(operation->Wait().Status, STATUS_SUCCESS);
    EXPECT_EQ(block, Pattern(512, 0x44));
    EXPECT_EQ(stack->Device().Commands().back().Irql, DISPATCH_LEVEL);
  }
}

// Each thread owns blocks t*25 to t*25+24, so no two threads touch the same block. For example,
// thread 2 in round 3 uses block 53. Failures are counted atomically across threads.
TEST_F(CompletionTest, ManyThreadsReadAndWriteTheirOwnBlocks) {
  auto stack = Build(Personality::RemovableDisk, Completion::Asynchronous);
  constexpr int THREADS = 4;
  constexpr int ROUNDS = 25;
  std::atomic<int> failures{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < THREADS; ++t) {
    threads.emplace_back([&, t] {
      for (int round = 0; round < ROUNDS; ++round) {
        const auto lba = static_cast<ULONG>(t * ROUNDS + round);
        std::vector<UCHAR> data = Pattern(512, static_cast<UCHAR>(lba));
        std::vector<UCHAR> back(512);
        if (stack->Class().Write(lba, 1, data).Status != STATUS_SUCCESS) ++failures;
        if (stack->Class().Read(lba, 1, back).Status != STATUS_SUCCESS || back != data) ++failures;
      }
    });
  }
  for (std::thread& thread : threads) thread.join();
  EXPECT_EQ(failures.load(), 0);
  // 4 threads times 25 rounds must reach the device as exactly 100 WRITEs.
  EXPECT_EQ(stack->Device().OpcodeCount(SCSIOP_WRITE), std::size_t{THREADS * ROUNDS});
}

// --- Several completion threads ---------------------------------------------------------------

DiskStackOptions WorkerOptions(unsigned threads) {
  // The asynchronous removable disk is the base; only the number of completion threads changes per
  // test.
  DiskStackOptions options = Options(Personality::RemovableDisk, Completion::Asynchronous);
  options.Device.CompletionThreads = threads;
  return options;
}

ScsiRequest TransferAt(bool write, ULONG lba, std::vector<UCHAR>& buffer) {
  ScsiRequest request;
  // The block count is the buffer size divided by 512. A 2048-byte buffer sends 4 blocks; a size
  // that is not a multiple of 512 would lose its tail.
  const auto blocks = static_cast<ULONG>(buffer.size() / 512);
  request.Command = write ? cdb::Write(CdbSize::Ten, lba, blocks) : cdb::Read(CdbSize::Ten, lba, blocks);
  request.Direction = write ? DataDirection::Out : DataDirection::In;
  request.Buffer = buffer;
  return request;
}

// A completion routine that does not return keeps its worker busy; the second worker completes the
// next request meanwhile, on a thread of its own, at DISPATCH_LEVEL. One worker would finish the
// first routine only when its wait ran out.
TEST_F(CompletionTest, SecondWorkerCompletesWhileTheFirstIsInACompletionRoutine) {
  auto stack = Build(WorkerOptions(2));
  std::promise<void> laterDone;
  const std::shared_future<void> later = laterDone.get_future().share();
  bool laterCameFirst = false;
  ObservedRequest first(stack->Device().Pdo(), cdb::TestUnitReady(), [&] {
    // This routine blocks its worker for up to 30 seconds waiting for the second request's
    // routine. The flag is true only if another worker completed the second request meanwhile.
    laterCameFirst = later.wait_for(std::chrono::seconds(30)) == std::future_status::ready;
  });
  // Completing the second request is what releases the first routine's wait.
  ObservedRequest second(stack->Device().Pdo(), cdb::TestUnitReady(), [&] { laterDone.set_value(); });
  first.Wait();
  second.Wait();
  EXPECT_TRUE(laterCameFirst);
  EXPECT_NE(first.CompletionThread(), second.CompletionThread());
  EXPECT_NE(second.CompletionThread(), std::this_thread::get_id());
  EXPECT_EQ(first.CompletionIrql(), DISPATCH_LEVEL);
  EXPECT_EQ(second.CompletionIrql(), DISPATCH_LEVEL);
}

struct WorkerCase {
  const char* Name;
  unsigned Threads;
};

class WorkerTest : public StackTest, public ::testing::WithParamInterface<WorkerCase> {};

// Many requests in flight at once, reads and writes of 1 to 16 blocks over slots of their own:
// every read returns its slot's bytes, every write lands on its own blocks and nowhere else.
TEST_P(WorkerTest, ManyReadsAndWritesInFlightMoveTheRightBytes) {
  auto stack = Build(WorkerOptions(GetParam().Threads));
  constexpr ULONG REQUESTS = 96;
  constexpr ULONG SLOT = 16;  // blocks per request's slot; even slots are read, odd ones written
  std::vector<std::vector<UCHAR>> expected(REQUESTS);
  std::vector<std::vector<UCHAR>> buffers(REQUESTS);
  for (ULONG i = 0; i < REQUESTS; ++i) {
    // Request i moves 1 + i % 16 blocks into slot i, which starts at block i*16. Request 5, for
    // example, writes 6 blocks (3072 bytes) at block 80.
    const std::size_t bytes = std::size_t{1 + i % SLOT} * 512;
    expected[i] = Pattern(bytes, static_cast<UCHAR>(i));
    if (i % 2 == 0) {
      // Even slots are filled directly on the device before any request, so the reads have known
      // bytes to return.
      stack->Device().WriteBlocks(i * SLOT, Pattern(SLOT * 512, static_cast<UCHAR>(i)));
      buffers[i].assign(bytes, 0);
    } else {
      buffers[i] = expected[i];
    }
  }
  // Clearing the log makes the opcode counts at the end cover only the 96 submitted transfers.
  stack->Device().ClearLog();
  std::vector<std::unique_ptr<ScsiOperation>> operations;
  for (ULONG i = 0; i < REQUESTS; ++i) operations.push_back(stack->Class().Submit(TransferAt(i % 2 == 1, i * SLOT, buffers[i])));
  for (ULONG i = 0; i < REQUESTS; ++i) {
    EXPECT_EQ(operations[i]->Wait().Status, STATUS_SUCCESS) << "request " << i;
    EXPECT_EQ(buffers[i], expected[i]) << "request " << i;
  }
  // The device's blocks are read directly, so the workers must be idle first.
  stack->Device().WaitUntilIdle();
  for (ULONG i = 0; i < REQUESTS; ++i) {
    std::vector<UCHAR> slot = Pattern(SLOT * 512, static_cast<UCHAR>(i));
    if (i % 2 == 1) {
      // A written slot should hold the request's bytes followed by zeros to the end of its 16
      // blocks. For request 5 that is 3072 written bytes and 5120 zero bytes.
      std::fill(std::copy(expected[i].begin(), expected[i].end(), slot.begin()), slot.end(), UCHAR{0});
    }
    EXPECT_EQ(stack->Device().ReadBlocks(i * SLOT, SLOT), slot) << "slot " << i;
  }
  EXPECT_EQ(stack->Device().OpcodeCount(SCSIOP_READ), std::size_t{REQUESTS / 2});
  EXPECT_EQ(stack->Device().OpcodeCount(SCSIOP_WRITE), std::size_t{REQUESTS / 2});
}

// The failing command and the writes after it reach the workers together: each write is taken
// after the failure froze the queue, whichever worker takes it, so it waits unrun for the release
// (which runs it) or the flush (which fails it).
TEST_P(WorkerTest, RequestsQueuedBehindAFreezeWaitForTheReleaseOrFlush) {
  constexpr ULONG WRITES = 12;
  for (const bool release : {true, false}) {
    SCOPED_TRACE(release ? "release" : "flush");
    auto stack = Build(WorkerOptions(GetParam().Threads));
    // Automatic release is off, so the queue stays frozen after the failing command until the test
    // releases or flushes it.
    stack->Class().SetReleaseFrozenQueue(false);
    // Every request is parked, so the failing command and all 12 writes are handed to the workers
    // together when released below.
    stack->Device().HoldRequests();
    ScsiRequest failing;
    failing.Command = cdb::Raw({0xEF, 0, 0, 0, 0, 0});
    auto failed = stack->Class().Submit(failing);
    std::vector<std::vector<UCHAR>> data;
    std::vector<std::unique_ptr<ScsiOperation>> writes;
    for (ULONG i = 0; i < WRITES; ++i) data.push_back(Pattern(512, static_cast<UCHAR>(i + 1)));
    for (ULONG i = 0; i < WRITES; ++i) writes.push_back(stack->Class().Submit(TransferAt(true, i, data[i])));
    // 12 writes plus the failing command make 13 parked requests.
    stack->Device().WaitUntilParked(WRITES + 1);
    stack->Device().StopHolding();
    EXPECT_EQ(stack->Device().ReleaseParked(), WRITES + 1);

    EXPECT_TRUE(failed->Wait().QueueFrozen());
    stack->Device().WaitUntilIdle();
    // All 12 writes must wait unrun in the frozen queue; block 0 through 11 stay zero as checked
    // below.
    EXPECT_EQ(stack->Device().FrozenHeldCount(), std::size_t{WRITES});
    for (const auto& write : writes) EXPECT_FALSE(write->Done());
    EXPECT_EQ(stack->Device().ReadBlocks(0, WRITES), std::vector<UCHAR>(WRITES * 512));

    // A release must run the held writes. A flush must fail them with SRB_STATUS_REQUEST_FLUSHED
    // and STATUS_UNSUCCESSFUL, leaving their blocks zero.
    EXPECT_EQ(stack->Class().SendSrbFunction(release ? SRB_FUNCTION_RELEASE_QUEUE : SRB_FUNCTION_FLUSH_QUEUE).Status,
              STATUS_SUCCESS);
    for (ULONG i = 0; i < WRITES; ++i) {
      const ScsiResult& result = writes[i]->Wait();
      EXPECT_EQ(result.Status, release ? STATUS_SUCCESS : STATUS_UNSUCCESSFUL) << "write " << i;
      EXPECT_EQ(result.SrbStatusCode(), release ? SRB_STATUS_SUCCESS : SRB_STATUS_REQUEST_FLUSHED) << "write " << i;
      EXPECT_EQ(stack->Device().ReadBlocks(i, 1), release ? data[i] : std::vector<UCHAR>(512)) << "write " << i;
    }
    EXPECT_EQ(stack->Device().FrozenHeldCount(), 0u);
    EXPECT_FALSE(stack->Device().QueueFrozen());
  }
}

// A device that goes away with requests in its frozen queue and others parked: the held ones are
// flushed and reported stuck, the parked ones run, and every worker is joined.
TEST_P(WorkerTest, TeardownFlushesTheFrozenQueueAndRunsParkedRequests) {
  constexpr ULONG HELD = 6;
  constexpr ULONG PARKED = 6;
  std::vector<std::vector<UCHAR>> data;
  for (ULONG i = 0; i < HELD + PARKED; ++i) data.push_back(Pattern(512, static_cast<UCHAR>(i + 1)));
  std::vector<std::unique_ptr<ScsiOperation>> held;
  std::vector<std::unique_ptr<ScsiOperation>> parked;
  {
    auto stack = Build(WorkerOptions(GetParam().Threads));
    stack->Class().SetReleaseFrozenQueue(false);
    // The failing command freezes the queue, and automatic release is off, so the writes submitted
    // next are held.
    ASSERT_TRUE(NoDataCommand(*stack, cdb::Raw({0xEF, 0, 0, 0, 0, 0})).QueueFrozen());
    for (ULONG i = 0; i < HELD; ++i) held.push_back(stack->Class().Submit(TransferAt(true, i, data[i])));
    stack->Device().HoldRequests(SCSIOP_READ);
    for (ULONG i = HELD; i < HELD + PARKED; ++i) {
      ScsiRequest bypass = TransferAt(false, i, data[i]);
      // The bypass flag lets these reads past the frozen queue, where HoldRequests parks them
      // instead.
      bypass.ExtraSrbFlags |= SRB_FLAGS_BYPASS_FROZEN_QUEUE;
      parked.push_back(stack->Class().Submit(bypass));
    }
    stack->Device().WaitUntilParked(PARKED);
    // The stack is destroyed at the end of this scope with 6 writes held and 6 reads parked.
    EXPECT_EQ(stack->Device().FrozenHeldCount(), std::size_t{HELD});
  }
  // After teardown, the held writes must have been flushed and the parked reads run to success.
  for (auto& write : held) EXPECT_EQ(write->Wait().SrbStatusCode(), SRB_STATUS_REQUEST_FLUSHED);
  for (auto& read : parked) EXPECT_EQ(read->Wait().Status, STATUS_SUCCESS);
  held.clear();
  parked.clear();
  // The leak report must name the 6 held requests. AbandonOutstanding then clears them so the
  // fixture's TearDown does not fail the test again.
  EXPECT_NE(standin::LeakReport().find("held " + std::to_string(HELD) + " request(s) in its frozen queue"),
            std::string::npos)
      << standin::LeakReport();
  standin::AbandonOutstanding();
}

// Every WorkerTest runs with 1, 2 and 8 completion threads.
INSTANTIATE_TEST_SUITE_P(Threads, WorkerTest,
                         ::testing::Values(WorkerCase{"OneWorker", 1}, WorkerCase{"TwoWorkers", 2},
                                           WorkerCase{"EightWorkers", 8}),
                         CaseName());

}  // namespace
}  // namespace sim::testing
