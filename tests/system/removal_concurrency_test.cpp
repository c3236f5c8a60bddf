// Removal while a request is inside the stack: a filter that keeps its device alive with a remove
// lock until its requests have come back, and a device that holds the request until the test lets
// it go. Shows that the Plug and Play manager waits for such a removal and that nothing is left.
#include <atomic>
#include <thread>

#include "platform/harness.h"
#include "tests/system/system_test_support.h"

namespace sim::testing {
namespace {

namespace guarded_filter {

struct Extension {
  PDEVICE_OBJECT Lower;
  IO_REMOVE_LOCK Lock;
};

Extension* ExtensionOf(PDEVICE_OBJECT device) { return static_cast<Extension*>(device->DeviceExtension); }

NTSTATUS ReleaseOnCompletion(PDEVICE_OBJECT device, PIRP irp, PVOID) {
  if (irp->PendingReturned) IoMarkIrpPending(irp);
  IoReleaseRemoveLock(&ExtensionOf(device)->Lock, irp);
  return STATUS_SUCCESS;
}

NTSTATUS Dispatch(PDEVICE_OBJECT device, PIRP irp) {
  Extension* extension = ExtensionOf(device);
  const NTSTATUS acquired = IoAcquireRemoveLock(&extension->Lock, irp);
  if (!NT_SUCCESS(acquired)) {
    irp->IoStatus = {acquired, 0};
    IoCompleteRequest(irp, IO_NO_INCREMENT);
    return acquired;
  }
  PIO_STACK_LOCATION location = IoGetCurrentIrpStackLocation(irp);
  if (location->MajorFunction == IRP_MJ_PNP && location->MinorFunction == IRP_MN_REMOVE_DEVICE) {
    IoSkipCurrentIrpStackLocation(irp);
    const NTSTATUS status = IoCallDriver(extension->Lower, irp);
    IoReleaseRemoveLockAndWait(&extension->Lock, irp);
    IoDetachDevice(extension->Lower);
    IoDeleteDevice(device);
    return status;
  }
  IoCopyCurrentIrpStackLocationToNext(irp);
  IoSetCompletionRoutine(irp, ReleaseOnCompletion, nullptr, TRUE, TRUE, TRUE);
  return IoCallDriver(extension->Lower, irp);
}

NTSTATUS AddDevice(PDRIVER_OBJECT driver, PDEVICE_OBJECT pdo) {
  PDEVICE_OBJECT device = nullptr;
  const NTSTATUS status = IoCreateDevice(driver, sizeof(Extension), nullptr, FILE_DEVICE_DISK, 0, FALSE, &device);
  if (!NT_SUCCESS(status)) return status;
  Extension* extension = ExtensionOf(device);
  IoInitializeRemoveLock(&extension->Lock, 0, 0, 0);
  extension->Lower = IoAttachDeviceToDeviceStack(device, pdo);
  device->Flags |= extension->Lower->Flags & (DO_DIRECT_IO | DO_POWER_PAGABLE);
  device->Flags &= ~DO_DEVICE_INITIALIZING;
  return STATUS_SUCCESS;
}

NTSTATUS DriverEntry(PDRIVER_OBJECT driver, PUNICODE_STRING) {
  for (auto& routine : driver->MajorFunction) routine = Dispatch;
  driver->DriverExtension->AddDevice = AddDevice;
  return STATUS_SUCCESS;
}

}  // namespace guarded_filter

struct RemovalCase {
  const char* Name;
  Completion Mode;
};

class InFlightRemovalTest : public StackTest, public ::testing::WithParamInterface<RemovalCase> {};

TEST_P(InFlightRemovalTest, RemovalWaitsForTheRequestAndLeavesNothingBehind) {
  DiskStackOptions options = Options(Personality::RemovableDisk, GetParam().Mode);
  options.Filter = guarded_filter::DriverEntry;
  auto stack = Build(options);
  stack->Device().WriteBlocks(5, Pattern(512, 0x19));
  stack->Device().HoldRequests(SCSIOP_READ);
  std::vector<UCHAR> block(512);
  ScsiRequest request;
  request.Command = cdb::Read(CdbSize::Ten, 5, 1);
  request.Direction = DataDirection::In;
  request.Buffer = block;
  auto inFlight = stack->Class().Submit(request);
  stack->Device().WaitUntilParked(1);

  std::atomic<bool> removed{false};
  PnpResult removal;
  std::thread remover([&] {
    removal = stack->Remove();
    removed = true;
  });
  stack->Device().WaitForPnp(IRP_MN_REMOVE_DEVICE);
  // The filter cannot finish its removal while it holds the parked request.
  EXPECT_FALSE(removed.load());
  EXPECT_EQ(stack->Device().ReleaseParked(), 1u);
  remover.join();
  EXPECT_EQ(removal.Status, STATUS_SUCCESS);
  EXPECT_EQ(inFlight->Wait().Status, STATUS_SUCCESS);
  EXPECT_EQ(block, Pattern(512, 0x19));
  EXPECT_EQ(standin::OutstandingDevices(), 1u);  // only the PDO, until the stack goes
}

INSTANTIATE_TEST_SUITE_P(Modes, InFlightRemovalTest,
                         ::testing::Values(RemovalCase{"Synchronous", Completion::Synchronous},
                                           RemovalCase{"Asynchronous", Completion::Asynchronous}),
                         CaseName());

}  // namespace
}  // namespace sim::testing
