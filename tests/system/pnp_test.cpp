// The Plug and Play manager stand-in with a small pass-through filter driver of the test's own:
// stack building, AddDevice failure, Plug and Play and power requests, removal and unloading, and
// the requests that the device-control caller sends down the stack.
#include <thread>

#include "platform/harness.h"
#include "tests/system/system_test_support.h"

namespace sim::testing {
namespace {

// A minimal lower filter: passes everything down, records Plug and Play minors, can fail AddDevice
// or DriverEntry and can pend the start request (forwarding it from another thread).
namespace test_filter {

// Per-device state of the filter; Lower is the device that the attach call returned, and every
// forwarded request goes to it.
struct Extension {
  PDEVICE_OBJECT Lower;
};

// Shared counters and switches for the filter. Minors holds Plug and Play minors in arrival order,
// and Forwarder holds the thread that carries a pended start.
struct Record {
  int Entries = 0;
  int Unloads = 0;
  int AddDevices = 0;
  NTSTATUS EntryStatus = STATUS_SUCCESS;
  NTSTATUS AddDeviceStatus = STATUS_SUCCESS;
  bool PendStart = false;
  std::thread Forwarder;
  std::vector<UCHAR> Minors;
};
// One record shared by every filter device and driver instance. PnpTest::SetUp resets it, so a
// test that starts Forwarder must join it before the next reset, since assigning over a joinable
// std::thread calls std::terminate.
Record record;

// Every device this driver creates gets an Extension, so the cast holds for any of its devices.
PDEVICE_OBJECT LowerOf(PDEVICE_OBJECT device) { return static_cast<Extension*>(device->DeviceExtension)->Lower; }

// Skipping the stack location hands the lower driver this driver's own parameters and sets no
// completion routine, so the lower driver's status is returned unchanged.
NTSTATUS PassDown(PDEVICE_OBJECT device, PIRP irp) {
  IoSkipCurrentIrpStackLocation(irp);
  return IoCallDriver(LowerOf(device), irp);
}

// This call is one of the three power starts that the power test counts for class driver, filter
// and device.
NTSTATUS Power(PDEVICE_OBJECT device, PIRP irp) {
  PoStartNextPowerIrp(irp);
  IoSkipCurrentIrpStackLocation(irp);
  return PoCallDriver(LowerOf(device), irp);
}

NTSTATUS Pnp(PDEVICE_OBJECT device, PIRP irp) {
  const UCHAR minor = IoGetCurrentIrpStackLocation(irp)->MinorFunction;
  // Recorded before any other step, so a removal is logged too.
  record.Minors.push_back(minor);
  // Read now, because a removal deletes the device and its extension.
  PDEVICE_OBJECT lower = LowerOf(device);
  if (minor == IRP_MN_REMOVE_DEVICE) {
    // The lower driver sees the removal while the filter is still attached; only then is the
    // filter detached and deleted.
    const NTSTATUS status = PassDown(device, irp);
    IoDetachDevice(lower);
    IoDeleteDevice(device);
    return status;
  }
  // With PendStart set, the start is marked pending and forwarded from another thread, so the
  // caller gets STATUS_PENDING and must wait for the final status.
  if (minor == IRP_MN_START_DEVICE && record.PendStart) {
    IoMarkIrpPending(irp);
    IoCopyCurrentIrpStackLocationToNext(irp);
    // Captures the lower device and the request by value; the test joins the thread, not this
    // driver.
    record.Forwarder = std::thread([lower, irp] { IoCallDriver(lower, irp); });
    return STATUS_PENDING;
  }
  return PassDown(device, irp);
}

NTSTATUS AddDevice(PDRIVER_OBJECT driver, PDEVICE_OBJECT pdo) {
  // Counted before the status check, so a failing call still counts.
  ++record.AddDevices;
  // Failing before any device is created leaves nothing attached, so the class device sits
  // directly on the PDO.
  if (!NT_SUCCESS(record.AddDeviceStatus)) return record.AddDeviceStatus;
  PDEVICE_OBJECT device = nullptr;
  const NTSTATUS status = IoCreateDevice(driver, sizeof(Extension), nullptr, FILE_DEVICE_DISK, 0, FALSE, &device);
  if (!NT_SUCCESS(status)) return status;
  PDEVICE_OBJECT lower = IoAttachDeviceToDeviceStack(device, pdo);
  static_cast<Extension*>(device->DeviceExtension)->Lower = lower;
  // Takes the I/O method and power-pageable flags from the device below, so drivers attached above
  // see the same flags.
  device->Flags |= lower->Flags & (DO_DIRECT_IO | DO_POWER_PAGABLE);
  // Clearing this marks the device ready for the class device to attach above it.
  device->Flags &= ~DO_DEVICE_INITIALIZING;
  return STATUS_SUCCESS;
}

void Unload(PDRIVER_OBJECT) { ++record.Unloads; }

NTSTATUS DriverEntry(PDRIVER_OBJECT driver, PUNICODE_STRING) {
  ++record.Entries;
  // Every major function passes down first; the two assignments after the loop then override Plug
  // and Play and power.
  for (auto& routine : driver->MajorFunction) routine = PassDown;
  driver->MajorFunction[IRP_MJ_PNP] = Pnp;
  driver->MajorFunction[IRP_MJ_POWER] = Power;
  driver->DriverExtension->AddDevice = AddDevice;
  driver->DriverUnload = Unload;
  // Routines are set even when EntryStatus is a failure. With a failure the filter stays out of
  // the stack and Unload is never called.
  return record.EntryStatus;
}

}  // namespace test_filter

class PnpTest : public StackTest {
 protected:
  void SetUp() override {
    StackTest::SetUp();
    // Reset after the base setup so every counter starts at zero.
    test_filter::record = {};
  }
  // A removable-disk stack with this filter below the class driver; start false leaves the start
  // request for the test to send.
  static DiskStackOptions Filtered(bool start = true) {
    DiskStackOptions options = Options(Personality::RemovableDisk);
    options.Filter = test_filter::DriverEntry;
    options.Start = start;
    return options;
  }
};

TEST_F(PnpTest, StackIsClassDeviceOverFilterOverPdo) {
  auto stack = Build(Filtered());
  PDEVICE_OBJECT fdo = stack->Class().Fdo();
  ASSERT_NE(stack->FilterDevice(), nullptr);
  EXPECT_EQ(IoGetLowerDevice(fdo), stack->FilterDevice());
  EXPECT_EQ(IoGetLowerDevice(stack->FilterDevice()), stack->Device().Pdo());
  // Class driver, filter and PDO each take one stack location.
  EXPECT_EQ(fdo->StackSize, 3);
  // The pageable flag reaches the class device through the filter, and the initializing flag is
  // cleared on it.
  EXPECT_EQ(fdo->Flags & (DO_POWER_PAGABLE | DO_DEVICE_INITIALIZING), DO_POWER_PAGABLE);
  EXPECT_EQ(stack->StartStatus(), STATUS_SUCCESS);
  EXPECT_EQ(test_filter::record.AddDevices, 1);
  std::vector<UCHAR> data = Pattern(512, 1);
  EXPECT_EQ(stack->Class().Write(0, 1, data).Status, STATUS_SUCCESS);
  EXPECT_EQ(stack->Device().ReadBlocks(0, 1), data);
}

TEST_F(PnpTest, FailedAddDeviceLeavesTheFilterOut) {
  test_filter::record.AddDeviceStatus = STATUS_INSUFFICIENT_RESOURCES;
  auto stack = Build(Filtered());
  // The filter's failure is reported, yet the stack is still built and started without it.
  EXPECT_EQ(stack->AddDeviceStatus(), STATUS_INSUFFICIENT_RESOURCES);
  EXPECT_EQ(stack->FilterDevice(), nullptr);
  EXPECT_EQ(IoGetLowerDevice(stack->Class().Fdo()), stack->Device().Pdo());
  EXPECT_EQ(stack->StartStatus(), STATUS_SUCCESS);
}

TEST_F(PnpTest, FailedDriverEntryLeavesTheFilterOutAndUnloadsNothing) {
  test_filter::record.EntryStatus = STATUS_UNSUCCESSFUL;
  auto stack = Build(Filtered());
  EXPECT_EQ(stack->FilterDriver(), nullptr);
  EXPECT_EQ(test_filter::record.AddDevices, 0);
  // Tearing the stack down must not call Unload for a driver whose entry failed.
  stack.reset();
  EXPECT_EQ(test_filter::record.Entries, 1);
  EXPECT_EQ(test_filter::record.Unloads, 0);
}

// Each request goes to the top and passes every driver down to the PDO.
struct PnpCase {
  const char* Name;
  // The minor that the filter and the device must each log exactly once.
  UCHAR Minor;
  // Both the final status and the status returned by the first call must equal this value, since
  // no case pends.
  NTSTATUS Expected;
  std::function<PnpResult(PnpManager&, PnpStack&)> Send;
};

class PnpRequestTest : public PnpTest, public ::testing::WithParamInterface<PnpCase> {};

TEST_P(PnpRequestTest, ReachesEveryDriverAndReturnsTheFinalStatus) {
  const PnpCase& c = GetParam();
  auto stack = Build(Filtered());
  // Logs are cleared after Build so that only the request under test shows.
  test_filter::record.Minors.clear();
  stack->Device().ClearLog();
  const PnpResult result = c.Send(stack->Pnp(), stack->Stack());
  EXPECT_EQ(result.Status, c.Expected);
  EXPECT_EQ(result.Returned, c.Expected);
  EXPECT_EQ(test_filter::record.Minors, std::vector<UCHAR>{c.Minor});
  EXPECT_EQ(stack->Device().PnpMinors(), std::vector<UCHAR>{c.Minor});
}

// Stop and removal queries, their cancels, surprise removal and paging usage succeed. Minor 0x07,
// outside the named ones, comes back as STATUS_NOT_SUPPORTED after passing both drivers.
INSTANTIATE_TEST_SUITE_P(
    Requests, PnpRequestTest,
    ::testing::Values(
        PnpCase{"QueryStop", IRP_MN_QUERY_STOP_DEVICE, STATUS_SUCCESS, [](PnpManager& p, PnpStack& s) { return p.QueryStop(s); }},
        PnpCase{"Stop", IRP_MN_STOP_DEVICE, STATUS_SUCCESS, [](PnpManager& p, PnpStack& s) { return p.Stop(s); }},
        PnpCase{"CancelStop", IRP_MN_CANCEL_STOP_DEVICE, STATUS_SUCCESS, [](PnpManager& p, PnpStack& s) { return p.CancelStop(s); }},
        PnpCase{"QueryRemove", IRP_MN_QUERY_REMOVE_DEVICE, STATUS_SUCCESS, [](PnpManager& p, PnpStack& s) { return p.QueryRemove(s); }},
        PnpCase{"CancelRemove", IRP_MN_CANCEL_REMOVE_DEVICE, STATUS_SUCCESS, [](PnpManager& p, PnpStack& s) { return p.CancelRemove(s); }},
        PnpCase{"SurpriseRemoval", IRP_MN_SURPRISE_REMOVAL, STATUS_SUCCESS, [](PnpManager& p, PnpStack& s) { return p.SurpriseRemoval(s); }},
        PnpCase{"UsageNotification", IRP_MN_DEVICE_USAGE_NOTIFICATION, STATUS_SUCCESS,
                [](PnpManager& p, PnpStack& s) { return p.UsageNotification(s, DeviceUsageTypePaging, true); }},
        PnpCase{"UnhandledMinor", 0x07, STATUS_NOT_SUPPORTED, [](PnpManager& p, PnpStack& s) { return p.SendPnp(s, 0x07); }}),
    CaseName());

TEST_F(PnpTest, StartPendedBelowIsWaitedFor) {
  test_filter::record.PendStart = true;
  // Built unstarted so that the test sends the start which the filter pends.
  auto stack = Build(Filtered(false));
  const PnpResult result = stack->Pnp().Start(stack->Stack());
  // Joined before the checks so that the forwarded start has finished and the record can be reset.
  test_filter::record.Forwarder.join();
  // The first call returned pending, but the manager waited for the final status.
  EXPECT_EQ(result.Returned, STATUS_PENDING);
  EXPECT_EQ(result.Status, STATUS_SUCCESS);
  EXPECT_TRUE(stack->Device().Started());
}

TEST_F(PnpTest, SurpriseRemovedDeviceFailsEveryNewRequestUntilTheStackGoes) {
  auto stack = Build(Filtered());
  ASSERT_EQ(stack->Pnp().SurpriseRemoval(stack->Stack()).Status, STATUS_SUCCESS);
  std::vector<UCHAR> block(512);
  // After surprise removal, new requests fail at once with STATUS_DEVICE_NOT_CONNECTED,
  // SRB_STATUS_NO_DEVICE and no data.
  const ScsiResult read = stack->Class().Read(0, 1, block);
  EXPECT_EQ(read.Status, STATUS_DEVICE_NOT_CONNECTED);
  EXPECT_EQ(read.SrbStatusCode(), SRB_STATUS_NO_DEVICE);
  EXPECT_EQ(read.DataTransferLength, 0u);
  // A surprise-removed stack can still be removed.
  EXPECT_EQ(stack->Remove().Status, STATUS_SUCCESS);
}

TEST_F(PnpTest, FailedStartReportsTheDevicesStatus) {
  auto stack = Build(Filtered(false));
  // The device fails start with this status, which comes back through the filter unchanged.
  stack->Device().SetPnpStatus(IRP_MN_START_DEVICE, STATUS_UNSUCCESSFUL);
  EXPECT_EQ(stack->Pnp().Start(stack->Stack()).Status, STATUS_UNSUCCESSFUL);
  EXPECT_FALSE(stack->Device().Started());
}

struct RemovalCase {
  const char* Name;
  // Whether the stack is built with the test filter.
  bool WithFilter;
};

class RemovalTest : public PnpTest, public ::testing::WithParamInterface<RemovalCase> {};

TEST_P(RemovalTest, TearsDownEverythingAboveThePdoAndTheDestructorTheRest) {
  DiskStackOptions options = Filtered();
  // Dropping the filter gives the plain class-over-PDO stack.
  if (!GetParam().WithFilter) options.Filter = nullptr;
  auto stack = Build(options);
  EXPECT_EQ(stack->Remove().Status, STATUS_SUCCESS);
  EXPECT_TRUE(stack->Device().RemoveReceived());
  EXPECT_EQ(stack->Stack().Top(), nullptr);
  EXPECT_EQ(stack->FilterDevice(), nullptr);
  EXPECT_EQ(stack->Device().Pdo()->AttachedDevice, nullptr);
  EXPECT_EQ(standin::OutstandingDevices(), 1u);  // the PDO stays until the bus reports it gone
  std::vector<UCHAR> block(512);
  // The class driver refuses requests after removal.
  EXPECT_EQ(stack->Class().Read(0, 1, block).Status, STATUS_NO_SUCH_DEVICE);
  stack.reset();
  // Destroying the stack deletes the PDO.
  EXPECT_EQ(standin::OutstandingDevices(), 0u);
  // Unload runs only when the filter was loaded.
  EXPECT_EQ(test_filter::record.Unloads, GetParam().WithFilter ? 1 : 0);
}

INSTANTIATE_TEST_SUITE_P(Stacks, RemovalTest,
                         ::testing::Values(RemovalCase{"WithFilter", true}, RemovalCase{"WithoutFilter", false}),
                         CaseName());

TEST_F(PnpTest, PowerRequestsPassEveryDriverDownToTheDevice) {
  auto stack = Build(Filtered());
  const unsigned before = standin::PowerIrpsStarted();
  // A set-power request whose state value 4 must arrive at the device unchanged.
  const PnpResult result = stack->Pnp().SendPower(stack->Stack(), IRP_MN_SET_POWER, 1, 4);
  EXPECT_EQ(result.Status, STATUS_SUCCESS);
  EXPECT_EQ(standin::PowerIrpsStarted() - before, 3u);  // class driver, filter, device
  const IrpRecord last = stack->Device().Irps().back();
  EXPECT_EQ(last.Major, IRP_MJ_POWER);
  EXPECT_EQ(last.Minor, IRP_MN_SET_POWER);
  EXPECT_EQ(last.Location.Parameters.Power.State, 4u);
}

// Both stacks share one manager, so the filter is loaded once and both stacks use the same driver
// object.
TEST_F(PnpTest, SharedManagerLoadsTheFilterOnceAndUnloadsItWithItsLastStack) {
  PnpManager pnp;
  auto first = std::make_unique<DiskStack>(pnp, Filtered());
  auto second = std::make_unique<DiskStack>(pnp, Filtered());
  EXPECT_EQ(first->FilterDriver(), second->FilterDriver());
  EXPECT_EQ(test_filter::record.Entries, 1);
  EXPECT_NE(first->Device().Pdo(), second->Device().Pdo());
  first.reset();
  // Still loaded while the second stack uses it.
  EXPECT_EQ(test_filter::record.Unloads, 0);
  second.reset();
  EXPECT_EQ(test_filter::record.Unloads, 1);
  // The manager no longer lists the filter once it has been unloaded.
  EXPECT_EQ(pnp.LoadedDriver(test_filter::DriverEntry), nullptr);
}

TEST_F(PnpTest, TwoIndependentManagersCanLiveSideBySide) {
  // Separate Build calls load separate filter driver objects, and each stack still works on its
  // own.
  auto first = Build(Filtered());
  auto second = Build(Filtered());
  EXPECT_NE(first->FilterDriver(), second->FilterDriver());
  std::vector<UCHAR> block(512);
  EXPECT_EQ(second->Class().Read(0, 1, block).Status, STATUS_SUCCESS);
}

class ControlCallerTest : public PnpTest {};

TEST_F(ControlCallerTest, DeviceControlDownTheStackReachesTheDeviceWithItsParameters) {
  auto stack = Build(Filtered());
  // The device completes device-control requests with success and 4 bytes of information.
  stack->Device().SetRequestAnswer(IRP_MJ_DEVICE_CONTROL, STATUS_SUCCESS, 4);
  const std::vector<UCHAR> input{1, 2, 3, 4, 5, 6};
  constexpr ULONG CODE = 0x0022240C;
  // Six input bytes and an 8-byte output go in one buffered request. The 4 bytes of information
  // cut the output to the first 4 input bytes.
  const ControlResult result = stack->Control().Call(CODE, input, 8);
  EXPECT_EQ(result.Status, STATUS_SUCCESS);
  EXPECT_EQ(result.Output, (std::vector<UCHAR>{1, 2, 3, 4}));  // input and output share the buffer
  const IrpRecord last = stack->Device().Irps().back();
  EXPECT_EQ(last.Major, IRP_MJ_DEVICE_CONTROL);
  EXPECT_EQ(last.Location.Parameters.DeviceIoControl.IoControlCode, CODE);
  EXPECT_EQ(last.Location.Parameters.DeviceIoControl.InputBufferLength, 6u);
  EXPECT_EQ(last.Location.Parameters.DeviceIoControl.OutputBufferLength, 8u);
  EXPECT_NE(last.SystemBuffer, nullptr);
}

TEST_F(ControlCallerTest, NamedTargetIsOpenedAtTheTopOfItsStack) {
  auto stack = Build(Filtered());
  // The PDO's name, used to open the stack by name.
  const std::u16string pdoName = standin::DeviceName(stack->Device().Pdo());
  stack->Device().ClearLog();
  const ControlResult result = stack->Control().Call(ControlTarget::Named(pdoName), 0x0022240C, {}, 0);
  EXPECT_EQ(result.Status, STATUS_INVALID_DEVICE_REQUEST);  // the device's answer to an unknown code
  ASSERT_EQ(stack->Device().Irps().size(), 1u);
  // A named call opens a file on the stack, so the request carries a file object.
  EXPECT_EQ(stack->Device().Irps().back().Location.FileObject != nullptr, true);
  // An unknown name fails before any request is built.
  const ControlResult missing = stack->Control().Call(ControlTarget::Named(u"\\Device\\Nowhere"), 0x0022240C, {}, 0);
  EXPECT_EQ(missing.Status, STATUS_OBJECT_NAME_NOT_FOUND);
}

TEST_F(ControlCallerTest, PlainRequestsReachTheDeviceWithTheirParameters) {
  auto stack = Build(Filtered());
  const ControlTarget top = stack->Control().DefaultTarget();
  // Create and close pass down and succeed.
  EXPECT_EQ(stack->Control().Create(top).Status, STATUS_SUCCESS);
  EXPECT_EQ(stack->Control().Close(top).Status, STATUS_SUCCESS);
  // The lambda fills the read's stack location before the request is sent.
  const RequestResult read = stack->Control().Send(top, IRP_MJ_READ, 0, [](PIRP, PIO_STACK_LOCATION location) {
    location->Parameters.Read.Length = 512;
    location->Parameters.Read.ByteOffset.QuadPart = 4096;
  });
  // With no answer set for reads, the device refuses them.
  EXPECT_EQ(read.Status, STATUS_INVALID_DEVICE_REQUEST);
  const IrpRecord last = stack->Device().Irps().back();
  EXPECT_EQ(last.Major, IRP_MJ_READ);
  EXPECT_EQ(last.Location.Parameters.Read.Length, 512u);
  EXPECT_EQ(last.Location.Parameters.Read.ByteOffset.QuadPart, 4096);
  // A set answer comes back unchanged, both the status and the information value 3.
  stack->Device().SetRequestAnswer(IRP_MJ_FLUSH_BUFFERS, STATUS_MEDIA_WRITE_PROTECTED, 3);
  const RequestResult flush = stack->Control().Send(top, IRP_MJ_FLUSH_BUFFERS);
  EXPECT_EQ(flush.Status, STATUS_MEDIA_WRITE_PROTECTED);
  EXPECT_EQ(flush.Information, 3u);
}

}  // namespace
}  // namespace sim::testing
