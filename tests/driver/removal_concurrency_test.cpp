// Removal while a request is inside the filter: the removal waits for it, refuses new requests,
// and passes the removal down and deletes the filter device only once the request has come back.
#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

#include "tests/driver/filter_test_support.h"

namespace {

using drivertest::ExtensionOf;
using drivertest::StackOptions;

class FilterRemovalConcurrencyTest : public PlatformTest {};

constexpr UCHAR SCSIOP_TEST_UNIT_READY = 0x00;

IO_REMOVE_LOCK& RemoveLockOf(PDEVICE_OBJECT filter) { return ExtensionOf(filter).RemoveLock; }

// Returns once the removal has marked the lock removed, i.e. it has given back its own holds and
// waits for the others (or, were it broken, has gone on without waiting).
void WaitUntilRemovalBegan(PDEVICE_OBJECT filter) {
  while (std::atomic_ref<BOOLEAN>(RemoveLockOf(filter).Removed).load() == FALSE) std::this_thread::yield();
}

LONG HoldsOf(PDEVICE_OBJECT filter) { return std::atomic_ref<LONG>(RemoveLockOf(filter).IoCount).load(); }

// A TEST UNIT READY request block; never sent below when the filter refuses it.
SCSI_REQUEST_BLOCK TestUnitReadySrb() {
  SCSI_REQUEST_BLOCK srb{};
  srb.Length = SCSI_REQUEST_BLOCK_SIZE;
  srb.Function = SRB_FUNCTION_EXECUTE_SCSI;
  srb.CdbLength = 6;
  return srb;
}

// Every kind of request that reaches the filter after removal began is completed with
// STATUS_DELETE_PENDING without reaching the device; power requests still let the next one start.
void ExpectNewRequestsRefused(PDEVICE_OBJECT filter, sim::DiskStack& stack) {
  sim::DeviceControlCaller caller;
  const sim::ControlTarget target = sim::ControlTarget::Of(filter);
  SCSI_REQUEST_BLOCK srb = TestUnitReadySrb();
  const std::size_t irpsBefore = stack.Device().Irps().size();
  const unsigned powerStartedBefore = standin::PowerIrpsStarted();

  EXPECT_EQ(caller.Send(target, IRP_MJ_FLUSH_BUFFERS).Status, STATUS_DELETE_PENDING);
  EXPECT_EQ(caller.Create(target).Status, STATUS_DELETE_PENDING);
  EXPECT_EQ(caller.Call(target, CTL_CODE(FILE_DEVICE_DISK, 0, METHOD_BUFFERED, FILE_ANY_ACCESS), {}, 0).Status,
            STATUS_DELETE_PENDING);
  EXPECT_EQ(caller
                .Send(target, IRP_MJ_SCSI, 0,
                      [&](PIRP, PIO_STACK_LOCATION location) { location->Parameters.Scsi.Srb = &srb; })
                .Status,
            STATUS_DELETE_PENDING);
  EXPECT_EQ(sim::PnpManager::SendAndWait(filter, IRP_MJ_PNP, IRP_MN_QUERY_STOP_DEVICE, STATUS_NOT_SUPPORTED, {})
                .Status,
            STATUS_DELETE_PENDING);
  EXPECT_EQ(sim::PnpManager::SendAndWait(filter, IRP_MJ_POWER, IRP_MN_SET_POWER, STATUS_SUCCESS, {}).Status,
            STATUS_DELETE_PENDING);

  EXPECT_EQ(standin::PowerIrpsStarted(), powerStartedBefore + 1);
  EXPECT_EQ(stack.Device().Irps().size(), irpsBefore);
}

TEST_F(FilterRemovalConcurrencyTest, RemovalWaitsForARequestInsideTheFilterAndRefusesNewOnes) {
  for (sim::Completion mode : {sim::Completion::Asynchronous, sim::Completion::Synchronous}) {
    SCOPED_TRACE(mode == sim::Completion::Synchronous ? "synchronous" : "asynchronous");
    sim::DiskStackOptions options = StackOptions();
    options.Device.Mode = mode;
    sim::DiskStack stack(options);
    PDEVICE_OBJECT filter = stack.FilterDevice();
    stack.Device().HoldRequests(SCSIOP_TEST_UNIT_READY);
    sim::ScsiRequest request;
    request.Command = sim::cdb::TestUnitReady();
    std::unique_ptr<sim::ScsiOperation> parked = stack.Class().Submit(request);
    stack.Device().WaitUntilParked(1);
    ASSERT_EQ(HoldsOf(filter), 2) << "the parked request holds the filter device";

    std::atomic<bool> removalReturned{false};
    sim::PnpResult removal;
    std::thread remover([&] {
      removal = stack.Remove();
      removalReturned = true;
    });
    WaitUntilRemovalBegan(filter);

    // Removal waits for the parked request before it passes its own request down: the device
    // still exists, and the device below has not been told of its removal while a request of
    // the filter is still with it.
    EXPECT_FALSE(removalReturned.load());
    EXPECT_FALSE(stack.Device().RemoveReceived());
    EXPECT_EQ(HoldsOf(filter), 1);
    EXPECT_TRUE(standin::ObjectNameExists(u"\\Device\\Tarnwall_Filter_00"));
    EXPECT_FALSE(parked->Done());
    ExpectNewRequestsRefused(filter, stack);

    EXPECT_EQ(stack.Device().ReleaseParked(), 1u);
    const sim::ScsiResult& result = parked->Wait();
    remover.join();

    EXPECT_TRUE(removalReturned.load());
    EXPECT_TRUE(stack.Device().RemoveReceived());
    EXPECT_TRUE(NT_SUCCESS(removal.Status));
    EXPECT_EQ(result.Status, STATUS_SUCCESS);
    EXPECT_FALSE(standin::ObjectNameExists(u"\\Device\\Tarnwall_Filter_00"));
    EXPECT_FALSE(standin::ObjectNameExists(u"\\DosDevices\\Tarnwall_Filter_00"));
  }
}

}  // namespace
