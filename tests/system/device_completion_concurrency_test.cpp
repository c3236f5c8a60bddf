// How the device completes: inside the dispatch call at DISPATCH_LEVEL, later from its worker
// thread, or when the test releases requests it parked. Also requests from DISPATCH_LEVEL and
// several threads at once.
#include <atomic>
#include <thread>

#include "tests/system/system_test_support.h"

namespace sim::testing {
namespace {

// An SRB sent straight to the PDO, with a completion routine that notes where it ran.
class ObservedRequest {
 public:
  ObservedRequest(PDEVICE_OBJECT device, const Cdb& command) {
    KeInitializeEvent(&done_, NotificationEvent, FALSE);
    irp_ = IoAllocateIrp(device->StackSize, FALSE);
    srb_.Length = SCSI_REQUEST_BLOCK_SIZE;
    srb_.CdbLength = command.Length;
    std::copy(command.Bytes.begin(), command.Bytes.end(), srb_.Cdb);
    srb_.OriginalRequest = irp_;
    PIO_STACK_LOCATION next = IoGetNextIrpStackLocation(irp_);
    next->MajorFunction = IRP_MJ_SCSI;
    next->Parameters.Scsi.Srb = &srb_;
    IoSetCompletionRoutine(irp_, Completed, this, TRUE, TRUE, TRUE);
    returned_ = IoCallDriver(device, irp_);
  }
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
  static NTSTATUS Completed(PDEVICE_OBJECT, PIRP irp, PVOID context) {
    auto* self = static_cast<ObservedRequest*>(context);
    self->irql_ = KeGetCurrentIrql();
    self->thread_ = std::this_thread::get_id();
    self->pendingReturned_ = irp->PendingReturned != 0;
    KeSetEvent(&self->done_, IO_NO_INCREMENT, FALSE);
    return STATUS_MORE_PROCESSING_REQUIRED;
  }

  KEVENT done_{};
  PIRP irp_ = nullptr;
  SCSI_REQUEST_BLOCK srb_{};
  NTSTATUS returned_ = STATUS_PENDING;
  KIRQL irql_ = PASSIVE_LEVEL;
  std::thread::id thread_;
  bool pendingReturned_ = false;
};

class CompletionTest : public StackTest {};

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
  EXPECT_EQ(stack->Device().ReleaseParked(), 1u);
  const ScsiResult result = parked->Wait();
  EXPECT_EQ(result.Status, STATUS_SUCCESS);
  EXPECT_EQ(block, Pattern(512, 0x70));
}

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
      standin::IrqlScope dispatchLevel(DISPATCH_LEVEL);
      operation = stack->Class().Submit(request);
    }
    EXPECT_EQ(operation->Wait().Status, STATUS_SUCCESS);
    EXPECT_EQ(block, Pattern(512, 0x44));
    EXPECT_EQ(stack->Device().Commands().back().Irql, DISPATCH_LEVEL);
  }
}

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
  EXPECT_EQ(stack->Device().OpcodeCount(SCSIOP_WRITE), std::size_t{THREADS * ROUNDS});
}

}  // namespace
}  // namespace sim::testing
