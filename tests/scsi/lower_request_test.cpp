// The filter's own requests to the device below it: the synchronous send and its status mapping,
// the asynchronous LowerRequest with the queue flush in front, and the mapping of request buffers.
#include <gtest/gtest.h>

#include <memory>
#include <vector>

#include "device/request_records.h"
#include "scsi/buffer_mapping.h"
#include "scsi/lower_request.h"
#include "tests/scsi/scsi_test_support.h"
#include "tests/support/device_stack.h"

namespace {

using namespace scsitest;
using sim::Personality;
using sim::SenseTriple;

// Tests the requests the filter itself sends below it. SendSrbSynchronous is run through real
// stacks per completion mode for status mapping and allocation failures. BuildLowerRequest is
// driven over a one-device stack whose handler logs each SRB, checking the flush sent ahead of a
// frozen queue, its failure and the SRB defaults. MapRequestBuffer is checked with pool and locked
// user MDLs. Allocation-failure loops fail the nth allocation of each kind until a run needs
// fewer, and check that nothing stays outstanding.
constexpr UCHAR INQUIRY_CDB[6] = {SCSIOP_INQUIRY, 0, 0, 0, 36, 0};
// READ(10) of one block at LBA 1: bytes 2-5 hold the LBA, bytes 7-8 the block count.
constexpr UCHAR READ_CDB[10] = {SCSIOP_READ, 0, 0, 0, 0, 1, 0, 0, 1, 0};
// All zeros is TEST UNIT READY, whose opcode is 0.
constexpr UCHAR TUR_CDB[6] = {};

// --- Synchronous send through a real stack ---------------------------------------------------------

class SyncSendTest : public PlatformTest, public ::testing::WithParamInterface<sim::Completion> {};

TEST_P(SyncSendTest, DeviceOutcomesMapToStatuses) {
  const struct {
    const char* Name;
    bool Inject;
    sim::Fault Fault;
    NTSTATUS Status;
  } cases[] = {
      {"good", false, {}, STATUS_SUCCESS},
      // The data arrived, but the SRB did not succeed.
      {"data_overrun", true, sim::Fault::Short(20, 1), STATUS_IO_DEVICE_ERROR},
      {"medium_changed", true, sim::Fault::Check(sim::SENSE_MEDIUM_CHANGED, 1), STATUS_VERIFY_REQUIRED},
      {"other_28_01", true, sim::Fault::Check({SCSI_SENSE_UNIT_ATTENTION, 0x28, 0x01}, 1), STATUS_IO_DEVICE_ERROR},
      {"write_protected", true, sim::Fault::Check(sim::SENSE_WRITE_PROTECTED, 1), STATUS_MEDIA_WRITE_PROTECTED},
      {"no_medium", true, sim::Fault::Check(sim::SENSE_NO_MEDIUM, 1), STATUS_IO_DEVICE_ERROR},
  };
  auto stack = MakeStack(Personality::RemovableDisk, GetParam());
  Prime(*stack);
  for (const auto& c : cases) {
    if (c.Inject) stack->Device().InjectCommandFault(SCSIOP_INQUIRY, c.Fault);
    UCHAR inquiry[36] = {};
    // The inquiry buffer is compared with the device's standard data only when the send succeeded.
    EXPECT_EQ(SendSrbSynchronous(&Ext(*stack), INQUIRY_CDB, 6, SRB_FLAGS_DATA_IN, inquiry, 36), c.Status) << c.Name;
    stack->Device().ClearFaults();
    if (c.Status == STATUS_SUCCESS) {
      const auto expected = stack->Device().StandardInquiry();
      EXPECT_TRUE(std::equal(expected.begin(), expected.end(), inquiry)) << c.Name;
    }
  }
  const auto commands = stack->Device().Commands();
  ASSERT_FALSE(commands.empty());
  // The send sets the data-in direction on top of the fixed flags that BuildLowerRequest also
  // uses.
  EXPECT_EQ(commands.back().SrbFlags, SRB_FLAGS_DATA_IN | 0x00200108U);
  EXPECT_EQ(commands.back().RequestedLength, 36U);
}

TEST_P(SyncSendTest, EveryAllocationFailureIsReportedAndLeavesNothing) {
  auto stack = MakeStack(Personality::FixedDisk, GetParam());
  Prime(*stack);
  for (auto kind : {standin::Allocation::Pool, standin::Allocation::Irp, standin::Allocation::Mdl}) {
    // Fails allocation n of one kind; once the send makes fewer than n of that kind, nothing
    // failed and it must succeed. Example: with two pool allocations, n = 1 and 2 fail and n = 3
    // ends the loop.
    for (unsigned n = 1;; ++n) {
      standin::StartScenario();
      standin::FailNthAllocation(kind, n);
      std::vector<UCHAR> block(512);
      const NTSTATUS status = SendSrbSynchronous(&Ext(*stack), READ_CDB, 10, SRB_FLAGS_DATA_IN, block.data(), 512);
      if (standin::AllocationCount(kind) < n) {
        EXPECT_EQ(status, STATUS_SUCCESS);
        break;
      }
      EXPECT_EQ(status, STATUS_INSUFFICIENT_RESOURCES) << int(kind) << " #" << n;
      // A failed send must free its pool blocks and MDLs.
      EXPECT_EQ(standin::OutstandingPoolBlocks(EncS), 0U);
      EXPECT_EQ(standin::OutstandingMdls(), 0U);
    }
  }
}

std::string CompletionName(const ::testing::TestParamInfo<sim::Completion>& param) {
  return sim::CompletionName(param.param);
}

INSTANTIATE_TEST_SUITE_P(Completion, SyncSendTest,
                         ::testing::ValuesIn(sim::EVERY_COMPLETION),
                         CompletionName);

// --- Asynchronous requests over a scripted lower device --------------------------------------------

// A record over a one-device stack whose device records every SRB and answers it as the test says.
class LowerRequestTest : public PlatformTest {
 protected:
  void SetUp() override {
    PlatformTest::SetUp();
    // RecordCompletion is static and reaches the fixture through current_.
    current_ = this;
    lower_ = std::make_unique<support::DeviceStack>(1);
    ext_ = std::make_unique<FilterExtension>();
    ext_->LowerDevice = lower_->Top();
    IoInitializeRemoveLock(&ext_->RemoveLock, EncS, 0, 0);
    lower_->SetHandler(0, [this](PDEVICE_OBJECT, PIRP irp) {
      PSCSI_REQUEST_BLOCK srb = IoGetCurrentIrpStackLocation(irp)->Parameters.Scsi.Srb;
      // Opcodes are logged as-is; other SRB functions are logged with 0x100 set so they cannot be
      // mistaken for an opcode.
      seen_.push_back(srb->Function == SRB_FUNCTION_EXECUTE_SCSI ? srb->Cdb[0] : 0x100 | srb->Function);
      const bool flush = srb->Function == SRB_FUNCTION_FLUSH_QUEUE;
      // Only a flush takes the scripted status; every other SRB succeeds.
      const NTSTATUS status = flush ? flushStatus_ : STATUS_SUCCESS;
      srb->SrbStatus = NT_SUCCESS(status) ? SRB_STATUS_SUCCESS : SRB_STATUS_ERROR;
      irp->IoStatus.Status = status;
      IoCompleteRequest(irp, IO_NO_INCREMENT);
      return status;
    });
  }
  void TearDown() override {
    // The hold count starts at 1 after initialization, so anything higher is a hold never
    // released.
    EXPECT_EQ(ext_->RemoveLock.IoCount, 1) << "a request kept its remove-lock hold";
    ext_.reset();
    lower_.reset();
    PlatformTest::TearDown();
  }

  // An upper request as a dispatch routine holds it: one location in use, a remove-lock hold.
  PIRP NewUpperIrp() {
    // One stack location, already set as current, as if the I/O manager had delivered the IRP to
    // this driver.
    PIRP irp = IoAllocateIrp(1, FALSE);
    IoSetNextIrpStackLocation(irp);
    irp->UserIosb = &upperIosb_;
    EXPECT_EQ(IoAcquireRemoveLock(&ext_->RemoveLock, irp), STATUS_SUCCESS);
    return irp;
  }

  static NTSTATUS RecordCompletion(PDEVICE_OBJECT, PIRP irp, PVOID context) {
    auto* request = static_cast<LowerRequest*>(context);
    LowerRequestTest* self = current_;
    self->completedStatus_ = irp->IoStatus.Status;
    self->completedSrbStatus_ = request->Srb.SrbStatus;
    // Frees the request from its own completion and returns STATUS_MORE_PROCESSING_REQUIRED, so
    // completion stops here and the IRP is not touched again.
    FreeLowerRequest(request);
    return STATUS_MORE_PROCESSING_REQUIRED;
  }

  static inline LowerRequestTest* current_ = nullptr;
  std::unique_ptr<support::DeviceStack> lower_;
  std::unique_ptr<FilterExtension> ext_;
  std::vector<unsigned> seen_;
  NTSTATUS flushStatus_ = STATUS_SUCCESS;
  NTSTATUS completedStatus_ = STATUS_PENDING;
  UCHAR completedSrbStatus_ = 0;
  IO_STATUS_BLOCK upperIosb_{STATUS_PENDING, 0};
  RequestView view_{};
};

TEST_F(LowerRequestTest, FrozenQueueIsFlushedBeforeTheCommandAndOnlyThen) {
  for (bool frozen : {false, true}) {
    seen_.clear();
    SCSI_REQUEST_BLOCK upperSrb{};
    upperSrb.SrbStatus = static_cast<UCHAR>(SRB_STATUS_ERROR | SRB_STATUS_AUTOSENSE_VALID |
                                            (frozen ? SRB_STATUS_QUEUE_FROZEN : 0));
    LowerRequest* request = BuildLowerRequest(ext_.get(), nullptr, &view_, TUR_CDB, 6, 0, 0, RecordCompletion, 1,
                                              &upperSrb);
    ASSERT_NE(request, nullptr);
    // IrpToSend is the flush IRP only when the upper SRB reported a frozen queue.
    EXPECT_EQ(request->IrpToSend == request->FlushIrp, frozen);
    IoCallDriver(ext_->LowerDevice, request->IrpToSend);
    const std::vector<unsigned> expected =
        frozen ? std::vector<unsigned>{0x100 | SRB_FUNCTION_FLUSH_QUEUE, SCSIOP_TEST_UNIT_READY}
               : std::vector<unsigned>{SCSIOP_TEST_UNIT_READY};
    // Frozen: the flush goes first and the command follows only after it completes.
    EXPECT_EQ(seen_, expected) << "frozen " << frozen;
    EXPECT_EQ(completedStatus_, STATUS_SUCCESS);
    EXPECT_EQ(completedSrbStatus_, SRB_STATUS_SUCCESS);
  }
}

TEST_F(LowerRequestTest, FailedFlushFailsTheUpperRequestAndFreesTheUnsentCommand) {
  flushStatus_ = STATUS_IO_DEVICE_ERROR;
  SCSI_REQUEST_BLOCK upperSrb{};
  upperSrb.SrbStatus = SRB_STATUS_ERROR | SRB_STATUS_QUEUE_FROZEN;
  PIRP upper = NewUpperIrp();
  upper->IoStatus.Information = 77;
  LowerRequest* request = BuildLowerRequest(ext_.get(), upper, &view_, READ_CDB, 10, SRB_FLAGS_DATA_IN, 512,
                                            RecordCompletion, 1, &upperSrb);
  ASSERT_NE(request, nullptr);
  IoCallDriver(ext_->LowerDevice, request->IrpToSend);
  EXPECT_EQ(seen_, std::vector<unsigned>{0x100 | SRB_FUNCTION_FLUSH_QUEUE});
  // The command is never sent; the flush's failure is copied into the upper IRP and its 77 bytes
  // of Information are reset to 0.
  EXPECT_EQ(completedStatus_, STATUS_PENDING) << "the command's own completion never runs";
  EXPECT_EQ(upperIosb_.Status, STATUS_IO_DEVICE_ERROR);
  EXPECT_EQ(upperIosb_.Information, 0U);
  // The completion released the remove-lock hold that NewUpperIrp took, so only the IRP itself is
  // freed here.
  IoFreeIrp(upper);
}

TEST_F(LowerRequestTest, CommandRecordCarriesTheDefaultsAndABufferOfAtLeastOnePage) {
  const UCHAR cdb[10] = {SCSIOP_READ_CAPACITY};
  LowerRequest* request =
      BuildLowerRequest(ext_.get(), nullptr, &view_, cdb, 10, SRB_FLAGS_DATA_IN, 8, RecordCompletion, 7, nullptr);
  ASSERT_NE(request, nullptr);
  const SCSI_REQUEST_BLOCK& srb = request->Srb;
  // Defaults every built SRB carries: simple tag, a 10-second timeout, the request's own 32-byte
  // sense buffer, and OriginalRequest set to the IRP sent.
  EXPECT_EQ(srb.Length, 64);
  EXPECT_EQ(srb.Function, SRB_FUNCTION_EXECUTE_SCSI);
  EXPECT_EQ(srb.QueueAction, SRB_SIMPLE_TAG_REQUEST);
  EXPECT_EQ(srb.SrbFlags, SRB_FLAGS_DATA_IN | 0x00200108U);
  EXPECT_EQ(srb.TimeOutValue, 10U);
  EXPECT_EQ(srb.SenseInfoBuffer, request->Sense);
  EXPECT_EQ(srb.SenseInfoBufferLength, 32);
  EXPECT_EQ(srb.DataBuffer, request->Buffer);
  EXPECT_EQ(srb.DataTransferLength, 8U);
  EXPECT_EQ(srb.OriginalRequest, request->IrpToSend);
  EXPECT_EQ(request->UserContext, 7U);
  // Even an 8-byte transfer takes its own buffer block under EncP, next to the record under EncS.
  EXPECT_EQ(standin::OutstandingPool().size(), 2U);  // the record (EncS) and the buffer (EncP)
  EXPECT_EQ(standin::OutstandingPoolBlocks(EncP), 1U);
  FreeLowerRequest(request);

  // No data phase: no buffer, and the direction bits are dropped.
  request = BuildLowerRequest(ext_.get(), nullptr, &view_, TUR_CDB, 6, SRB_FLAGS_DATA_IN, 0, RecordCompletion, 0,
                              nullptr);
  ASSERT_NE(request, nullptr);
  EXPECT_EQ(request->Buffer, nullptr);
  // A zero length drops the data-in bit, leaving only the fixed flags, and attaches no MDL.
  EXPECT_EQ(request->Srb.SrbFlags, 0x00200108U);
  EXPECT_EQ(request->IrpToSend->MdlAddress, nullptr);
  FreeLowerRequest(request);
}

TEST_F(LowerRequestTest, EveryAllocationFailureReturnsNullAndLeavesNothing) {
  SCSI_REQUEST_BLOCK frozenSrb{};
  frozenSrb.SrbStatus = SRB_STATUS_QUEUE_FROZEN;
  // The frozen upper SRB adds the flush IRP's allocations, so both shapes of the request are
  // failed at each step.
  for (PSCSI_REQUEST_BLOCK upperSrb : {static_cast<PSCSI_REQUEST_BLOCK>(nullptr), &frozenSrb}) {
    for (auto kind : {standin::Allocation::Pool, standin::Allocation::Irp, standin::Allocation::Mdl}) {
      for (unsigned n = 1;; ++n) {
        standin::StartScenario();
        standin::FailNthAllocation(kind, n);
        LowerRequest* request = BuildLowerRequest(ext_.get(), nullptr, &view_, READ_CDB, 10, SRB_FLAGS_DATA_IN,
                                                  512, RecordCompletion, 0, upperSrb);
        if (standin::AllocationCount(kind) < n) {
          ASSERT_NE(request, nullptr);
          FreeLowerRequest(request);
          break;
        }
        EXPECT_EQ(request, nullptr) << int(kind) << " #" << n;
        // A null return must leave no pool block, IRP or MDL behind.
        EXPECT_TRUE(standin::OutstandingPool().empty()) << int(kind) << " #" << n;
        EXPECT_EQ(standin::OutstandingIrps(), 0U) << int(kind) << " #" << n;
        EXPECT_EQ(standin::OutstandingMdls(), 0U) << int(kind) << " #" << n;
      }
    }
  }
}

// --- Mapping request buffers -----------------------------------------------------------------------

// A mapping lives on its caller's stack and takes no pool; only a partial MDL is allocated.
using MapRequestBufferTest = PlatformTest;

TEST_F(MapRequestBufferTest, SrbInsideTheMdlGetsAPartialMdlAndItsOwnBytes) {
  const struct {
    const char* Name;
    bool User;
    ULONG Offset;
    ULONG Length;
    bool Partial;
  } cases[] = {{"pool_whole", false, 0, 3 * PAGE_SIZE, false},
               {"pool_inside", false, 1000, 512, true},
               {"user_whole", true, 0, 3 * PAGE_SIZE, false},
               {"user_inside", true, PAGE_SIZE + 17, 2048, true},
               {"user_last_bytes", true, 3 * PAGE_SIZE - 512, 512, true}};
  std::vector<UCHAR> host(3 * PAGE_SIZE);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.Name);
    PIRP irp = IoAllocateIrp(1, FALSE);
    const ULONG user = c.User ? standin::MapUserBuffer(host.data(), 3 * PAGE_SIZE) : 0;
    PUCHAR start = c.User ? static_cast<PUCHAR>(UserAddressToPointer(user)) : host.data();
    PMDL mdl = IoAllocateMdl(start, 3 * PAGE_SIZE, FALSE, FALSE, irp);
    if (c.User) {
      MmProbeAndLockPages(mdl, UserMode, IoWriteAccess);
    } else {
      MmBuildMdlForNonPagedPool(mdl);
    }
    SCSI_REQUEST_BLOCK srb{};
    srb.DataBuffer = start + c.Offset;
    srb.DataTransferLength = c.Length;
    RequestView view = ViewOfSrb(&srb);

    BufferMapping mapping;
    ASSERT_TRUE(MapRequestBuffer(irp, &view, &mapping));
    EXPECT_EQ(mapping.PartialMdl != nullptr, c.Partial);
    // Whether through a pool or a user mapping, the address reached is the same host byte at the
    // SRB's offset.
    EXPECT_EQ(mapping.Address, host.data() + c.Offset);
    EXPECT_EQ(mapping.Length, c.Length);
    EXPECT_EQ(mapping.RequestMdl, mdl);
    ReleaseBufferMapping(&mapping);

    if (c.User) MmUnlockPages(mdl);
    IoFreeMdl(mdl);
    IoFreeIrp(irp);
    if (c.User) standin::UnmapUserBuffer(user);
  }
}

TEST_F(MapRequestBufferTest, SrbOutsideTheMdlOrWithoutMdlIsHandledSafely) {
  std::vector<UCHAR> host(2 * PAGE_SIZE);
  PIRP irp = IoAllocateIrp(1, FALSE);
  SCSI_REQUEST_BLOCK srb{};
  srb.DataBuffer = host.data() + 100;
  srb.DataTransferLength = 64;
  RequestView view = ViewOfSrb(&srb);

  // No MDL on the request: the SRB's own address serves.
  BufferMapping mapping;
  ASSERT_TRUE(MapRequestBuffer(irp, &view, &mapping));
  EXPECT_EQ(mapping.Address, host.data() + 100);
  EXPECT_EQ(mapping.Length, 64U);
  ReleaseBufferMapping(&mapping);

  // An SRB whose buffer runs past the request's MDL is refused instead of described.
  PMDL mdl = IoAllocateMdl(host.data(), PAGE_SIZE, FALSE, FALSE, irp);
  MmBuildMdlForNonPagedPool(mdl);
  // Starting 32 bytes before the end of the one-page MDL, 64 bytes would run 32 past it.
  srb.DataBuffer = host.data() + PAGE_SIZE - 32;
  view.DataTransferLength = 64;
  EXPECT_FALSE(MapRequestBuffer(irp, &view, &mapping));
  // A buffer starting past the MDL's end is refused as well.
  srb.DataBuffer = host.data() + PAGE_SIZE + 8;
  EXPECT_FALSE(MapRequestBuffer(irp, &view, &mapping));

  // The partial MDL cannot be had: refused. The pool failing does not matter, none is taken.
  srb.DataBuffer = host.data() + 8;
  standin::StartScenario();
  standin::FailNthAllocation(standin::Allocation::Mdl, 1);
  // The partial MDL is the one allocation the mapping needs, so its failure refuses the mapping.
  EXPECT_FALSE(MapRequestBuffer(irp, &view, &mapping));
  standin::StartScenario();
  standin::FailNthAllocation(standin::Allocation::Pool, 1);
  ASSERT_TRUE(MapRequestBuffer(irp, &view, &mapping));
  ReleaseBufferMapping(&mapping);
  IoFreeMdl(mdl);
  IoFreeIrp(irp);
}

}  // namespace
