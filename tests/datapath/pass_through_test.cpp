// Pass-through requests on the data paths. The control interface describes a buffered SCSI
// pass-through as a RequestView and classifies it like an SRB; here the test does that
// description itself and hands the request to the classification at the filter device. Writes
// are enciphered in place in the caller's buffer and the plain data is put back on completion;
// reads are deciphered in place.
#include <cstddef>

#include "scsi/classify.h"
#include "tests/datapath/datapath_test_support.h"

namespace {

using namespace datapathtest;

// A buffered pass-through request: header, sense area, data, in one system buffer.
struct PassThroughBuffer {
  SCSI_PASS_THROUGH Header;
  UCHAR Sense[32];
  UCHAR Data[4 * 512];
};

NTSTATUS StopCompletion(PDEVICE_OBJECT, PIRP irp, PVOID context) {
  *static_cast<bool*>(context) = true;
  (void)irp;
  return STATUS_MORE_PROCESSING_REQUIRED;
}

class PassThroughTest : public PlatformTest, public ::testing::WithParamInterface<sim::Completion> {
 protected:
  // Sends one pass-through command from the filter device's own location, as the control
  // interface does after it has described the request. Returns the request's final status.
  NTSTATUS Send(OpenStack& open, PassThroughBuffer& buffer, const sim::Cdb& command, bool dataIn, ULONG bytes) {
    buffer.Header = {};
    buffer.Header.Length = sizeof(SCSI_PASS_THROUGH);
    buffer.Header.CdbLength = command.Length;
    buffer.Header.SenseInfoLength = sizeof(buffer.Sense);
    buffer.Header.DataIn = dataIn ? SCSI_IOCTL_DATA_IN : SCSI_IOCTL_DATA_OUT;
    buffer.Header.DataTransferLength = bytes;
    buffer.Header.TimeOutValue = 10;
    buffer.Header.DataBufferOffset = offsetof(PassThroughBuffer, Data);
    buffer.Header.SenseInfoOffset = offsetof(PassThroughBuffer, Sense);
    std::copy_n(command.Bytes.begin(), command.Length, buffer.Header.Cdb);

    PDEVICE_OBJECT filter = open.Stack().FilterDevice();
    PIRP irp = IoAllocateIrp(filter->StackSize, FALSE);
    irp->AssociatedIrp.SystemBuffer = &buffer;
    PIO_STACK_LOCATION location = IoGetNextIrpStackLocation(irp);
    location->MajorFunction = IRP_MJ_DEVICE_CONTROL;
    location->Parameters.DeviceIoControl.IoControlCode = IOCTL_SCSI_PASS_THROUGH;
    location->Parameters.DeviceIoControl.InputBufferLength = sizeof(buffer);
    location->Parameters.DeviceIoControl.OutputBufferLength = sizeof(buffer);
    bool completed = false;
    IoSetCompletionRoutine(irp, StopCompletion, &completed, TRUE, TRUE, TRUE);
    IoSetNextIrpStackLocation(irp);
    IoGetCurrentIrpStackLocation(irp)->DeviceObject = filter;

    RequestView view{};
    view.PassThrough = &buffer.Header;
    view.Cdb = buffer.Header.Cdb;
    view.CdbLength = buffer.Header.CdbLength;
    view.DataBuffer = buffer.Data;
    view.DataTransferLength = bytes;
    view.TransferLengthSlot = &buffer.Header.DataTransferLength;
    view.ScsiStatusSlot = &buffer.Header.ScsiStatus;
    view.SenseBuffer = buffer.Sense;
    view.SenseLength = sizeof(buffer.Sense);
    view.OutputBufferLength = sizeof(buffer);
    FilterExtension& ext = open.Ext();
    EXPECT_EQ(IoAcquireRemoveLock(&ext.RemoveLock, irp), STATUS_SUCCESS);
    EXPECT_NE(ClassifyScsiRequest(&ext, irp, &view), SCSI_NOT_HANDLED);
    open.Device().WaitUntilIdle();
    EXPECT_TRUE(completed);
    const NTSTATUS status = irp->IoStatus.Status;
    IoFreeIrp(irp);
    return status;
  }
};

TEST_P(PassThroughTest, WriteComesBackPlainAndReadIsDeciphered) {
  OpenStack open({Personality::RemovableDisk, Layout::Removable, 256, 512, 8, 256, GetParam()});
  auto buffer = std::make_unique<PassThroughBuffer>();
  const Bytes plain = open.Plain(4, 21);
  std::copy(plain.begin(), plain.end(), buffer->Data);
  EXPECT_EQ(Send(open, *buffer, sim::cdb::Write(CdbSize::Ten, 12, 4), false, 4 * 512), STATUS_SUCCESS);
  EXPECT_EQ(buffer->Header.ScsiStatus, SCSISTAT_GOOD);
  EXPECT_TRUE(std::equal(plain.begin(), plain.end(), buffer->Data)) << "the caller's data is plain again";
  EXPECT_EQ(open.Stored(20, 4), Enciphered(plain, 12, 512, 256));
  EXPECT_EQ(buffer->Header.Cdb[5], 12) << "the caller's CDB names its own block again";

  std::fill(std::begin(buffer->Data), std::end(buffer->Data), UCHAR{0});
  EXPECT_EQ(Send(open, *buffer, sim::cdb::Read(CdbSize::Ten, 12, 4), true, 4 * 512), STATUS_SUCCESS);
  EXPECT_TRUE(std::equal(plain.begin(), plain.end(), buffer->Data));
  EXPECT_EQ(Transfers(open.Device()), (std::vector<Transfer>{{SCSIOP_WRITE, 20, 4}, {SCSIOP_READ, 20, 4}}));
  EXPECT_EQ(open.Holds(), 0);
}

// A pass-through write the device fails still leaves the caller's plain data in its buffer.
TEST_P(PassThroughTest, FailedWriteLeavesThePlainData) {
  OpenStack open({Personality::RemovableDisk, Layout::Removable, 256, 512, 8, 128, GetParam()});
  open.Device().InjectBlockFault(21, 1, sim::Fault::Check(sim::SENSE_WRITE_ERROR));
  auto buffer = std::make_unique<PassThroughBuffer>();
  const Bytes plain = open.Plain(4, 22);
  std::copy(plain.begin(), plain.end(), buffer->Data);
  Send(open, *buffer, sim::cdb::Write(CdbSize::Ten, 12, 4), false, 4 * 512);
  EXPECT_EQ(buffer->Header.ScsiStatus, SCSISTAT_CHECK_CONDITION);
  EXPECT_TRUE(std::equal(plain.begin(), plain.end(), buffer->Data));
  EXPECT_EQ(open.Holds(), 0);
}

INSTANTIATE_TEST_SUITE_P(Completion, PassThroughTest,
                         ::testing::ValuesIn(sim::EVERY_COMPLETION),
                         CompletionName);

}  // namespace
