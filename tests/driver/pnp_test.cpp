// Plug and Play and power requests through the filter: its state record, the properties it takes
// from the device below once started, the paging rule of usage notifications, and removal.
#include <gtest/gtest.h>

#include <vector>

#include "tests/driver/filter_test_support.h"

namespace {

using drivertest::ExtensionOf;
using drivertest::RequestHolds;
using drivertest::StackOptions;

// The fixture adds nothing to PlatformTest; each test builds its own simulated disk stack and
// tears it down at the end of the case.
class FilterPnpTest : public PlatformTest {};

// The start request goes through the filter to a device below that answers with the case's status.
// Only a success may mark the filter PNP_STARTED and copy FILE_REMOVABLE_MEDIA from the physical
// device. With STATUS_UNSUCCESSFUL, for example, the state stays PNP_NOT_STARTED and
// Characteristics stays equal to the value captured before the start.
TEST_F(FilterPnpTest, StartMarksTheFilterStartedAndCopiesRemovableMediaOnlyWhenTheDeviceBelowStarted) {
  struct StartCase {
    const char* Name;
    NTSTATUS LowerStatus;
  };
  for (StartCase test : {StartCase{"Succeeded", STATUS_SUCCESS}, StartCase{"Failed", STATUS_UNSUCCESSFUL},
                         StartCase{"FailedWithInsufficientResources", STATUS_INSUFFICIENT_RESOURCES}}) {
    SCOPED_TRACE(test.Name);
    // Start is sent by hand below, after the physical device's characteristics and the start
    // status of the device below have been set.
    sim::DiskStack stack(StackOptions(sim::Personality::FixedDisk, false));
    PDEVICE_OBJECT filter = stack.FilterDevice();
    // A bus that learns at start that its device takes removable media.
    stack.Device().Pdo()->Characteristics |= FILE_REMOVABLE_MEDIA;
    stack.Device().SetPnpStatus(IRP_MN_START_DEVICE, test.LowerStatus);
    // The flags are captured before the start, so the check can tell a copied FILE_REMOVABLE_MEDIA
    // from bits that were already present.
    const ULONG before = filter->Characteristics;

    sim::PnpResult result = stack.Pnp().Start(stack.Stack());

    // Of the three cases, only STATUS_SUCCESS passes NT_SUCCESS, so only the first case counts as
    // started.
    const bool started = NT_SUCCESS(test.LowerStatus);
    EXPECT_EQ(result.Status, test.LowerStatus);
    EXPECT_EQ(ExtensionOf(filter).PnpState, started ? PNP_STARTED : PNP_NOT_STARTED);
    // PreviousPnpState stays PNP_NOT_STARTED whether the start succeeded or failed.
    EXPECT_EQ(ExtensionOf(filter).PreviousPnpState, PNP_NOT_STARTED);
    EXPECT_EQ(filter->Characteristics, started ? (before | FILE_REMOVABLE_MEDIA) : before);
    // A start that fails must still give back every hold it took on the filter device.
    EXPECT_EQ(RequestHolds(filter), 0);
  }
}

// StartStatus reports how the stack's own start went for the RemovableDisk personality. The
// started filter must then show FILE_REMOVABLE_MEDIA.
TEST_F(FilterPnpTest, RemovableDeviceMakesTheStartedFilterReportRemovableMedia) {
  sim::DiskStack stack(StackOptions(sim::Personality::RemovableDisk));

  EXPECT_EQ(stack.StartStatus(), STATUS_SUCCESS);
  EXPECT_NE(stack.FilterDevice()->Characteristics & FILE_REMOVABLE_MEDIA, 0u);
  EXPECT_EQ(ExtensionOf(stack.FilterDevice()).PnpState, PNP_STARTED);
}

// One sequence of minors sent after the start, and the pair of states the filter's record must end
// in.
struct TransitionCase {
  const char* Name;
  std::vector<UCHAR> Minors;  // sent in order after a successful start
  // PnpState and PreviousPnpState expected after the last minor of the sequence.
  ULONG PnpState;
  ULONG PreviousPnpState;
};

TEST_F(FilterPnpTest, StateFollowsStopRemoveAndTheirCancels) {
  // The table pins these rules down. A cancel of remove after a query of remove returns to the
  // state before the query. A cancel of remove with no query before it, or a minor the filter does
  // not know, leaves the record as the start left it: PNP_STARTED over PNP_NOT_STARTED. A cancel
  // of stop leaves PNP_STOPPED in place.
  const TransitionCase cases[] = {
      {"QueryRemove", {IRP_MN_QUERY_REMOVE_DEVICE}, PNP_REMOVE_PENDING, PNP_STARTED},
      {"QueryRemoveThenCancel", {IRP_MN_QUERY_REMOVE_DEVICE, IRP_MN_CANCEL_REMOVE_DEVICE}, PNP_STARTED, PNP_STARTED},
      {"CancelRemoveWithoutQuery", {IRP_MN_CANCEL_REMOVE_DEVICE}, PNP_STARTED, PNP_NOT_STARTED},
      {"QueryStop", {IRP_MN_QUERY_STOP_DEVICE}, PNP_STOPPED, PNP_STARTED},
      {"QueryStopThenCancelStop", {IRP_MN_QUERY_STOP_DEVICE, IRP_MN_CANCEL_STOP_DEVICE}, PNP_STOPPED, PNP_STARTED},
      {"QueryStopThenStop", {IRP_MN_QUERY_STOP_DEVICE, IRP_MN_STOP_DEVICE}, PNP_STOPPED, PNP_STOPPED},
      {"StoppedThenQueryRemoveThenCancel",
       {IRP_MN_QUERY_STOP_DEVICE, IRP_MN_STOP_DEVICE, IRP_MN_QUERY_REMOVE_DEVICE, IRP_MN_CANCEL_REMOVE_DEVICE},
       PNP_STOPPED, PNP_STOPPED},
      {"StopThenStartAgain", {IRP_MN_STOP_DEVICE, IRP_MN_START_DEVICE}, PNP_STARTED, PNP_STOPPED},
      {"SurpriseRemoval", {IRP_MN_SURPRISE_REMOVAL}, PNP_SURPRISE_REMOVED, PNP_STARTED},
      {"UnknownMinor", {0x18}, PNP_STARTED, PNP_NOT_STARTED},
  };
  for (const TransitionCase& test : cases) {
    SCOPED_TRACE(test.Name);
    sim::DiskStack stack(StackOptions());
    // Every sequence assumes a started filter, so a failed start ends the case here instead of
    // producing misleading state checks.
    ASSERT_EQ(stack.StartStatus(), STATUS_SUCCESS);
    // Clearing the log drops the start request, so PnpMinors below holds only the minors of this
    // case.
    stack.Device().ClearLog();

    for (UCHAR minor : test.Minors) stack.Pnp().SendPnp(stack.Stack(), minor);

    const FilterExtension& record = ExtensionOf(stack.FilterDevice());
    EXPECT_EQ(record.PnpState, test.PnpState);
    EXPECT_EQ(record.PreviousPnpState, test.PreviousPnpState);
    // Every minor, the unknown one too, must reach the device below in the order it was sent.
    EXPECT_EQ(stack.Device().PnpMinors(), test.Minors);
    EXPECT_EQ(RequestHolds(stack.FilterDevice()), 0);
  }
}

// When the device below refuses a query of stop or of remove, its exact status must come back to
// the sender and no hold may be left behind.
TEST_F(FilterPnpTest, LowerDriversRefusalComesBackUnchanged) {
  sim::DiskStack stack(StackOptions());
  stack.Device().SetPnpStatus(IRP_MN_QUERY_STOP_DEVICE, STATUS_DEVICE_NOT_READY);
  stack.Device().SetPnpStatus(IRP_MN_QUERY_REMOVE_DEVICE, STATUS_ACCESS_DENIED);

  EXPECT_EQ(stack.Pnp().QueryStop(stack.Stack()).Status, STATUS_DEVICE_NOT_READY);
  EXPECT_EQ(stack.Pnp().QueryRemove(stack.Stack()).Status, STATUS_ACCESS_DENIED);
  EXPECT_EQ(RequestHolds(stack.FilterDevice()), 0);
}

// Usage notifications: whether the filter may page depends on the device above it when the request
// goes down, and on the device below it when it comes back.
struct UsageCase {
  const char* Name;
  bool DeviceAbove;         // the class device is attached above the filter
  bool AbovePagable;        // ... and has DO_POWER_PAGABLE
  bool BelowPagable;        // the physical device has DO_POWER_PAGABLE
  // Whether DO_POWER_PAGABLE is set on the filter before the notification is sent.
  bool FilterPagableBefore;
  // Whether DO_POWER_PAGABLE must be set on the filter once the notification has come back.
  bool FilterPagableAfter;
};

// On the top of the stack, or under a pagable device, the filter ends with the physical device's
// flag. Under a non-pagable device, a pagable physical device leaves the filter's flag as it was,
// clear or set. A non-pagable physical device clears it.
const UsageCase USAGE_CASES[] = {
    {"TopOfStackOverPagable", false, false, true, false, true},
    {"TopOfStackOverNonPagable", false, false, false, true, false},
    {"UnderPagableOverPagable", true, true, true, false, true},
    {"UnderPagableOverNonPagable", true, true, false, true, false},
    {"UnderNonPagableLeavesItClear", true, false, true, false, false},
    {"UnderNonPagableLeavesItSet", true, false, true, true, true},
    {"UnderNonPagableOverNonPagable", true, false, false, true, false},
};

// Sets or clears only the given bit and leaves the other bits of Flags alone.
void SetFlag(PDEVICE_OBJECT device, ULONG flag, bool on) {
  device->Flags = on ? (device->Flags | flag) : (device->Flags & ~flag);
}

// Sets the two flags both stack shapes share: the physical device's flag and the filter's starting
// value. The flag of the device above is set separately, because the bare stack has no device
// above the filter.
void SetUsageFlags(const UsageCase& test, PDEVICE_OBJECT filter, PDEVICE_OBJECT pdo) {
  SetFlag(pdo, DO_POWER_PAGABLE, test.BelowPagable);
  SetFlag(filter, DO_POWER_PAGABLE, test.FilterPagableBefore);
}

// Makes the stack location a paging notification entering the path. The bare stack has no helper
// that builds one.
const auto PAGING_NOTIFICATION = [](PIO_STACK_LOCATION location) {
  location->Parameters.UsageNotification.InPath = TRUE;
  location->Parameters.UsageNotification.Type = DeviceUsageTypePaging;
};

TEST_F(FilterPnpTest, UsageNotificationFollowsThePagingRule) {
  for (const UsageCase& test : USAGE_CASES) {
    SCOPED_TRACE(test.Name);
    sim::PnpResult result;
    bool pagableAfter = false;
    // The DiskStack has the class device attached above the filter, while in BareFilterStack the
    // filter is the top of the stack.
    if (test.DeviceAbove) {
      sim::DiskStack stack(StackOptions());
      SetUsageFlags(test, stack.FilterDevice(), stack.Device().Pdo());
      // The top of the DiskStack is the class device, so this sets the pagable flag of the device
      // above the filter.
      SetFlag(stack.Stack().Top(), DO_POWER_PAGABLE, test.AbovePagable);
      result = stack.Pnp().UsageNotification(stack.Stack(), DeviceUsageTypePaging, true);
      pagableAfter = (stack.FilterDevice()->Flags & DO_POWER_PAGABLE) != 0;
      // In either shape, the notification must be passed on to the device below.
      EXPECT_EQ(stack.Device().PnpMinors().back(), IRP_MN_DEVICE_USAGE_NOTIFICATION);
      EXPECT_EQ(RequestHolds(stack.FilterDevice()), 0);
    } else {
      drivertest::BareFilterStack bare;
      SetUsageFlags(test, bare.Filter(), bare.Device().Pdo());
      result = bare.SendPnp(IRP_MN_DEVICE_USAGE_NOTIFICATION, PAGING_NOTIFICATION);
      pagableAfter = (bare.Filter()->Flags & DO_POWER_PAGABLE) != 0;
      EXPECT_EQ(bare.Device().PnpMinors().back(), IRP_MN_DEVICE_USAGE_NOTIFICATION);
      EXPECT_EQ(RequestHolds(bare.Filter()), 0);
    }
    EXPECT_TRUE(NT_SUCCESS(result.Status));
    EXPECT_EQ(pagableAfter, test.FilterPagableAfter);
  }
}

// Each power request is sent once straight to the physical device and once through the filter.
// Going through the filter, it must reach the device with its parameters unchanged and return the
// same status. It must also start the next power request exactly once more than the device does on
// its own.
TEST_F(FilterPnpTest, PowerRequestsPassDownAndLetTheNextOneStart) {
  struct PowerCase {
    UCHAR Minor;
    ULONG Type;
    ULONG State;
  };
  for (PowerCase test : {PowerCase{IRP_MN_SET_POWER, 1, 4}, PowerCase{IRP_MN_QUERY_POWER, 0, 2},
                         PowerCase{IRP_MN_SET_POWER, 0, 1}}) {
    SCOPED_TRACE(testing::Message() << "minor " << int{test.Minor} << " type " << test.Type);
    sim::DiskStack stack(StackOptions());
    // Counts the power-request starts made during one request, as the difference between the
    // counter before and after the request.
    auto send = [&](PDEVICE_OBJECT target, unsigned* started) {
      const unsigned before = standin::PowerIrpsStarted();
      sim::PnpResult result = sim::PnpManager::SendAndWait(target, IRP_MJ_POWER, test.Minor, STATUS_SUCCESS,
                                                           [&](PIO_STACK_LOCATION location) {
                                                             location->Parameters.Power.Type = test.Type;
                                                             location->Parameters.Power.State = test.State;
                                                           });
      *started = standin::PowerIrpsStarted() - before;
      return result;
    };
    unsigned startedByDevice = 0;
    unsigned startedThroughFilter = 0;
    // The direct send is the baseline for both the status and the number of starts the device
    // makes itself.
    sim::PnpResult direct = send(stack.Device().Pdo(), &startedByDevice);
    // Clearing the log leaves only the request sent through the filter in Irps.
    stack.Device().ClearLog();

    sim::PnpResult result = send(stack.FilterDevice(), &startedThroughFilter);

    std::vector<sim::IrpRecord> irps = stack.Device().Irps();
    ASSERT_EQ(irps.size(), 1u);
    EXPECT_EQ(irps[0].Major, IRP_MJ_POWER);
    EXPECT_EQ(irps[0].Minor, test.Minor);
    EXPECT_EQ(irps[0].Location.Parameters.Power.Type, test.Type);
    EXPECT_EQ(irps[0].Location.Parameters.Power.State, test.State);
    EXPECT_EQ(result.Status, direct.Status);
    // For example, if the device alone starts the next power request once, the same request sent
    // through the filter must start it twice, adding the filter's own start.
    EXPECT_EQ(startedThroughFilter, startedByDevice + 1);
    EXPECT_EQ(RequestHolds(stack.FilterDevice()), 0);
  }
}

// Removal runs both as an orderly removal and after a surprise removal. Each way must delete the
// class device and the filter device, along with the filter's names.
TEST_F(FilterPnpTest, RemovalTearsDownWhatAddDeviceBuilt) {
  for (bool surpriseFirst : {false, true}) {
    SCOPED_TRACE(surpriseFirst ? "after surprise removal" : "orderly");
    sim::DiskStack stack(StackOptions(sim::Personality::RemovableDisk));
    // The count is taken after the stack is built, so the drop measured below is only what the
    // removal deletes.
    const std::size_t devicesBefore = standin::OutstandingDevices();
    if (surpriseFirst) {
      EXPECT_TRUE(NT_SUCCESS(stack.Pnp().SurpriseRemoval(stack.Stack()).Status));
      // SurpriseRemoved confirms that the surprise removal reached the device below before the
      // removal is sent.
      EXPECT_TRUE(stack.Device().SurpriseRemoved());
    }

    sim::PnpResult result = stack.Remove();

    EXPECT_TRUE(NT_SUCCESS(result.Status));
    EXPECT_TRUE(stack.Device().RemoveReceived());
    // A null FilterDevice means the filter device object has been deleted.
    EXPECT_EQ(stack.FilterDevice(), nullptr);
    // Both the device name and the link created for the filter must be gone.
    EXPECT_FALSE(standin::ObjectNameExists(u"\\Device\\Tarnwall_Filter_00"));
    EXPECT_FALSE(standin::ObjectNameExists(u"\\DosDevices\\Tarnwall_Filter_00"));
    // The class device and the filter device are gone; the physical device stays with its bus.
    EXPECT_EQ(standin::OutstandingDevices(), devicesBefore - 2);
  }
}

}  // namespace
