// Requests the filter does not handle itself travel to the device below unchanged, and the
// device's answer comes back unchanged; the SCSI and device-control routes forward as well.
#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "tests/driver/filter_test_support.h"

namespace {

using drivertest::RequestHolds;
using drivertest::StackOptions;

// The fixture adds nothing to PlatformTest; each case builds a fresh stack.
class FilterRoutingTest : public PlatformTest {};

// The ways a request can be addressed: the top of the stack, which is the class device above the
// filter; the filter device object itself; or an open of the filter by its link name or its device
// name.
enum class Target { StackTop, FilterDevice, FilterLinkName, FilterDeviceName };

struct PassThroughCase {
  const char* Name;
  UCHAR Major;
  UCHAR Minor;
  Target To;
  NTSTATUS Answer;
  ULONG_PTR Information;
};

// Each case gives the device a distinct answer and Information value, so getting them back proves
// the filter returned the device's own result. For example, WriteWithParameters must come back
// with 0x1200. The create, cleanup and close cases show that opens of the filter's own device and
// names reach the device below as well.
const PassThroughCase PASS_THROUGH_CASES[] = {
    {"ReadWithParameters", IRP_MJ_READ, 0, Target::StackTop, STATUS_IO_DEVICE_ERROR, 0},
    {"WriteWithParameters", IRP_MJ_WRITE, 0, Target::FilterDevice, STATUS_SUCCESS, 0x1200},
    {"FlushBuffers", IRP_MJ_FLUSH_BUFFERS, 0, Target::StackTop, STATUS_MEDIA_WRITE_PROTECTED, 0},
    {"Shutdown", IRP_MJ_SHUTDOWN, 0, Target::FilterDevice, STATUS_SUCCESS, 0},
    {"SystemControlWithMinor", IRP_MJ_SYSTEM_CONTROL, 0x0B, Target::StackTop, STATUS_NOT_SUPPORTED, 0},
    {"CreateOfFilterByLinkName", IRP_MJ_CREATE, 0, Target::FilterLinkName, STATUS_ACCESS_DENIED, 0},
    {"CreateOfFilterByDeviceName", IRP_MJ_CREATE, 0, Target::FilterDeviceName, STATUS_SUCCESS, 7},
    {"CreateOfFilterDevice", IRP_MJ_CREATE, 0, Target::FilterDevice, STATUS_NO_SUCH_DEVICE, 0},
    {"CleanupOfFilterByLinkName", IRP_MJ_CLEANUP, 0, Target::FilterLinkName, STATUS_SUCCESS, 0},
    {"CloseOfFilterDevice", IRP_MJ_CLOSE, 0, Target::FilterDevice, STATUS_UNSUCCESSFUL, 0},
};

// Maps a Target to the address the control path sends to.
sim::ControlTarget TargetFor(Target to, sim::DiskStack& stack) {
  switch (to) {
    case Target::StackTop:
      return sim::ControlTarget::Of(stack.Stack().Top());
    case Target::FilterDevice:
      return sim::ControlTarget::Of(stack.FilterDevice());
    case Target::FilterLinkName:
      return sim::ControlTarget::Named(u"\\DosDevices\\Tarnwall_Filter_00");
    case Target::FilterDeviceName:
      return sim::ControlTarget::Named(u"\\Device\\Tarnwall_Filter_00");
  }
  // Not reached for the listed Target values; it returns an empty target.
  return {};
}

// A recognisable pattern in every byte of a stack location's parameters.
void FillParameters(IO_STACK_LOCATION& location) {
  // Byte i of Parameters gets 0xA0 + i, which wraps past 0xFF at larger offsets. Any byte that is
  // moved, dropped or zeroed on the way therefore shows up in the byte comparison below.
  auto* bytes = reinterpret_cast<UCHAR*>(&location.Parameters);
  for (std::size_t i = 0; i < sizeof(location.Parameters); ++i) bytes[i] = static_cast<UCHAR>(0xA0 + i);
  // Flags gets a nonzero mark as well, so its value must also be passed on.
  location.Flags = 0x5A;
}

TEST_F(FilterRoutingTest, UnhandledRequestsReachTheDeviceUnchangedAndItsAnswerComesBack) {
  for (const PassThroughCase& test : PASS_THROUGH_CASES) {
    SCOPED_TRACE(test.Name);
    sim::DiskStack stack(StackOptions());
    // The device answers this major function with the case's status and Information.
    stack.Device().SetRequestAnswer(test.Major, test.Answer, test.Information);
    stack.Device().ClearLog();
    IO_STACK_LOCATION sent{};
    FillParameters(sent);

    sim::RequestResult result = stack.Control().Send(
        TargetFor(test.To, stack), test.Major, test.Minor, [&](PIRP, PIO_STACK_LOCATION location) {
          std::memcpy(&location->Parameters, &sent.Parameters, sizeof(sent.Parameters));
          location->Flags = sent.Flags;
        });

    EXPECT_EQ(result.Status, test.Answer);
    EXPECT_EQ(result.Information, test.Information);
    std::vector<sim::IrpRecord> irps = stack.Device().Irps();
    ASSERT_EQ(irps.size(), 1u);
    EXPECT_EQ(irps[0].Major, test.Major);
    EXPECT_EQ(irps[0].Minor, test.Minor);
    EXPECT_EQ(irps[0].Location.Flags, sent.Flags);
    // The stack location the device received must match the one sent, byte for byte.
    EXPECT_EQ(std::memcmp(&irps[0].Location.Parameters, &sent.Parameters, sizeof(sent.Parameters)), 0);
    EXPECT_EQ(RequestHolds(stack.FilterDevice()), 0);
  }
}

// Every SCSI request gives its hold of the filter device back when it is done, whichever way the
// SCSI path finishes it; a hold left behind would make the removal wait forever.
TEST_F(FilterRoutingTest, ScsiTrafficLeavesNoHoldOnTheFilterDevice) {
  // Both completion modes are run, since the SCSI path finishes a request differently in each.
  for (sim::Completion mode : {sim::Completion::Synchronous, sim::Completion::Asynchronous}) {
    SCOPED_TRACE(mode == sim::Completion::Synchronous ? "synchronous" : "asynchronous");
    sim::DiskStackOptions options = StackOptions(sim::Personality::RemovableDisk);
    options.Device.Mode = mode;
    sim::DiskStack stack(options);
    // A buffer of two 512-byte blocks, reused by every read and write below.
    std::vector<UCHAR> block(2 * 512, 0x3C);
    std::vector<UCHAR> modePage(0xC0);
    // Together with the six-byte read, the mode sense, the format unit, the queue flush and the
    // removed medium, this fault makes the sequence finish requests along both success and error
    // paths.
    stack.Device().InjectBlockFault(7, 1, sim::Fault::Check(sim::SENSE_UNRECOVERED_READ_ERROR, 1));

    stack.Class().Command(sim::cdb::TestUnitReady(), sim::DataDirection::None);
    stack.Class().Read(0, 2, block);
    stack.Class().Write(4, 2, block);
    stack.Class().Read(6, 2, block, sim::CdbSize::Six);
    stack.Class().Command(sim::cdb::ModeSense6(0x3F), sim::DataDirection::In, modePage);
    stack.Class().Command(sim::cdb::FormatUnit(), sim::DataDirection::None);
    stack.Class().FlushQueue();
    stack.Device().RemoveMedium();
    stack.Class().Read(0, 1, block);

    // No request of the mix may leave a hold behind. The removal that follows would otherwise wait
    // forever.
    EXPECT_EQ(RequestHolds(stack.FilterDevice()), 0);
    EXPECT_TRUE(NT_SUCCESS(stack.Remove().Status));
  }
}

// Both stacks share one PnpManager. The stack with the filter is compared against a plain stack
// without it, so the filter must not change what the device answers to a device-control request.
TEST_F(FilterRoutingTest, DeviceControlRequestsReachTheDeviceWithTheirCodeAndItsAnswerComesBack) {
  sim::PnpManager pnp;
  sim::DiskStack filtered(pnp, StackOptions());
  sim::DiskStackOptions plainOptions = StackOptions();
  // A null Filter builds the stack without the filter.
  plainOptions.Filter = nullptr;
  sim::DiskStack plain(pnp, plainOptions);
  constexpr ULONG DISK_GET_DRIVE_GEOMETRY = CTL_CODE(FILE_DEVICE_DISK, 0, METHOD_BUFFERED, FILE_ANY_ACCESS);
  const std::vector<UCHAR> input{1, 2, 3, 4, 5, 6};
  // Only the log of the stack with the filter is cleared, because only its requests are checked.
  filtered.Device().ClearLog();

  // Both calls send the same code and input, with an output buffer of 24 bytes.
  sim::ControlResult throughFilter = filtered.Control().Call(DISK_GET_DRIVE_GEOMETRY, input, 24);
  sim::ControlResult direct = plain.Control().Call(DISK_GET_DRIVE_GEOMETRY, input, 24);

  std::vector<sim::IrpRecord> irps = filtered.Device().Irps();
  ASSERT_EQ(irps.size(), 1u);
  EXPECT_EQ(irps[0].Major, IRP_MJ_DEVICE_CONTROL);
  EXPECT_EQ(irps[0].Location.Parameters.DeviceIoControl.IoControlCode, DISK_GET_DRIVE_GEOMETRY);
  EXPECT_EQ(irps[0].Location.Parameters.DeviceIoControl.InputBufferLength, input.size());
  EXPECT_EQ(irps[0].Location.Parameters.DeviceIoControl.OutputBufferLength, 24u);
  // The status and Information through the filter must equal those of the direct call.
  EXPECT_EQ(throughFilter.Status, direct.Status);
  EXPECT_EQ(throughFilter.Information, direct.Information);
  EXPECT_EQ(RequestHolds(filtered.FilterDevice()), 0);
}

}  // namespace
