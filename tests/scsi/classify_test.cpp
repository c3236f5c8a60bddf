// Classification of SCSI requests through the stack: the INQUIRY capture, requests the filter
// leaves alone, routing of the opcode classes by state, and the owed medium-change attention.
#include <gtest/gtest.h>

#include "device/device_state.h"
#include "tests/scsi/scsi_test_support.h"

namespace {

using namespace scsitest;
using sim::DataDirection;
using sim::Personality;

class ClassifyTest : public PlatformTest {};

// The first request triggers the INQUIRY capture. The second TEST UNIT READY must not repeat it,
// so the INQUIRY count stays at 1.
TEST_F(ClassifyTest, FirstPassiveRequestCapturesInquiryOnce) {
  auto stack = MakeStack(Personality::RemovableDisk);
  FilterExtension& ext = Ext(*stack);
  ASSERT_EQ(ext.InquiryData[0], INQUIRY_NOT_FETCHED);
  EXPECT_EQ(TestUnitReady(*stack).Status, STATUS_SUCCESS);
  TestUnitReady(*stack);
  EXPECT_EQ(stack->Device().OpcodeCount(SCSIOP_INQUIRY), 1U);
  const auto expected = stack->Device().StandardInquiry();
  EXPECT_TRUE(std::equal(expected.begin(), expected.end(), ext.InquiryData));
  // The device log shows INQUIRY first, so the capture ran before the request that caused it was
  // forwarded.
  EXPECT_EQ(stack->Device().Commands().front().Command.Opcode(), SCSIOP_INQUIRY) << "captured before the request";
}

// With INQUIRY failing each time, the capture gives up after five tries and the TEST UNIT READY is
// still forwarded once and succeeds.
TEST_F(ClassifyTest, FailingInquiryIsTriedFiveTimesAndTheRequestGoesOn) {
  auto stack = MakeStack(Personality::RemovableDisk);
  stack->Device().InjectCommandFault(SCSIOP_INQUIRY, sim::Fault::Check(sim::SENSE_INVALID_FIELD_IN_CDB, 7));
  EXPECT_EQ(TestUnitReady(*stack).Status, STATUS_SUCCESS);
  EXPECT_EQ(stack->Device().OpcodeCount(SCSIOP_INQUIRY), 5U);
  EXPECT_EQ(stack->Device().OpcodeCount(SCSIOP_TEST_UNIT_READY), 1U);
}

TEST_F(ClassifyTest, NoCaptureAbovePassiveLevel) {
  auto stack = MakeStack(Personality::FixedDisk);
  std::unique_ptr<sim::ScsiOperation> operation;
  {
    // The request is submitted while the scope raises IRQL to DISPATCH_LEVEL. The capture is
    // skipped then and happens on the next request at passive level.
    standin::IrqlScope dispatch(DISPATCH_LEVEL);
    sim::ScsiRequest request;
    request.Command = sim::cdb::TestUnitReady();
    operation = stack->Class().Submit(request);
  }
  EXPECT_EQ(operation->Wait().Status, STATUS_SUCCESS);
  EXPECT_EQ(stack->Device().OpcodeCount(SCSIOP_INQUIRY), 0U);
  EXPECT_EQ(Ext(*stack).InquiryData[0], INQUIRY_NOT_FETCHED);
  TestUnitReady(*stack);
  EXPECT_EQ(stack->Device().OpcodeCount(SCSIOP_INQUIRY), 1U);
}

TEST_F(ClassifyTest, FloppyUnitNeedsARemovableDirectAccessReport) {
  // With the product name set as shown, FLAG_FLOPPY follows the device's removable bit: set when
  // removable, clear when not.
  for (bool removable : {true, false}) {
    sim::DiskStackOptions options = drivertest::StackOptions(Personality::RemovableDisk);
    options.Device.Product = "USB-FDU X9";
    options.Device.Removable = removable;
    sim::DiskStack stack(std::move(options));
    Prime(stack);
    EXPECT_EQ((Ext(stack).Flags & FLAG_FLOPPY) != 0, removable);
  }
}

TEST_F(ClassifyTest, OtherSrbFunctionsPassUntouched) {
  auto stack = MakeStack(Personality::RemovableDisk);
  Prime(*stack);
  // An owed attention is set up first, to show that queue release and flush neither consume it nor
  // are failed by it.
  Ext(*stack).Flags |= FLAG_UNIT_ATTENTION;
  EXPECT_EQ(stack->Class().ReleaseQueue().Status, STATUS_SUCCESS);
  EXPECT_EQ(stack->Class().FlushQueue().Status, STATUS_SUCCESS);
  EXPECT_EQ(stack->Device().FunctionCount(SRB_FUNCTION_RELEASE_QUEUE), 1U);
  EXPECT_EQ(stack->Device().FunctionCount(SRB_FUNCTION_FLUSH_QUEUE), 1U);
  EXPECT_NE(Ext(*stack).Flags & FLAG_UNIT_ATTENTION, 0) << "the owed attention is still owed";
  // No remove-lock hold may be left after these pass-through functions.
  EXPECT_EQ(drivertest::RequestHolds(stack->FilterDevice()), 0);
}

TEST_F(ClassifyTest, InquiryIsNeverAnsweredByTheFilter) {
  auto stack = MakeStack(Personality::RemovableDisk);
  LockWithHeader(*stack, BootHeaderSector());
  FilterExtension& ext = Ext(*stack);
  const struct {
    UCHAR Flags;
    LONG Countdown;
  } owed[] = {{0, 0}, {FLAG_UNIT_ATTENTION | FLAG_NEW_MEDIA_EVENT, 0}, {0, 2}};
  for (const auto& o : owed) {
    // Keeps the low five flag bits and adds the owed bits for this round. The check after the send
    // reads those bits back through the 0x60 mask to show INQUIRY left them as they were.
    ext.Flags = static_cast<UCHAR>((ext.Flags & 0x1F) | o.Flags);
    ext.MediaAbsentCountdown = o.Countdown;
    std::vector<UCHAR> data;
    const sim::ScsiResult result = Send(*stack, sim::cdb::Inquiry(), DataDirection::In, 36, &data);
    EXPECT_EQ(result.Status, STATUS_SUCCESS);
    EXPECT_EQ(result.SrbStatusCode(), SRB_STATUS_SUCCESS);
    EXPECT_EQ(ext.Flags & 0x60, o.Flags);
    EXPECT_EQ(ext.MediaAbsentCountdown, o.Countdown);
  }
  // Each of the three rounds reached the device, so the filter never answered INQUIRY itself.
  EXPECT_EQ(stack->Device().OpcodeCount(SCSIOP_INQUIRY), 3U);
}

// Every form of read and write is routed like the others: on a locked medium writes never reach
// the device and reads are answered NOT READY after the device returned them.
TEST_F(ClassifyTest, AllReadAndWriteFormsAreRoutedAlike) {
  const struct {
    const char* Name;
    sim::Cdb Command;
    DataDirection Direction;
  } forms[] = {{"read6", sim::cdb::Read(sim::CdbSize::Six, 1, 1), DataDirection::In},
               {"read10", sim::cdb::Read(sim::CdbSize::Ten, 1, 1), DataDirection::In},
               {"read12", sim::cdb::Read(sim::CdbSize::Twelve, 1, 1), DataDirection::In},
               {"write6", sim::cdb::Write(sim::CdbSize::Six, 1, 1), DataDirection::Out},
               {"write10", sim::cdb::Write(sim::CdbSize::Ten, 1, 1), DataDirection::Out},
               {"write_verify10", sim::cdb::WriteAndVerify10(1, 1), DataDirection::Out},
               {"write12", sim::cdb::Write(sim::CdbSize::Twelve, 1, 1), DataDirection::Out}};
  auto stack = MakeStack(Personality::RemovableDisk);
  LockWithHeader(*stack, BootHeaderSector());
  // The removal event is cleared first, so every form below meets the same locked state.
  Ext(*stack).Flags &= static_cast<UCHAR>(~FLAG_REMOVAL_EVENT);
  for (const auto& form : forms) {
    stack->Device().ClearLog();
    const sim::ScsiResult result = Send(*stack, form.Command, form.Direction, 512);
    EXPECT_EQ(result.Status, STATUS_IO_DEVICE_ERROR) << form.Name;
    EXPECT_EQ(result.SenseData(), sim::SENSE_NO_MEDIUM) << form.Name;
    // Reads reach the device once and their answer is replaced. Writes are never sent to the
    // device.
    EXPECT_EQ(stack->Device().OpcodeCount(form.Command.Opcode()), form.Direction == DataDirection::In ? 1U : 0U)
        << form.Name;
  }
}

TEST_F(ClassifyTest, FormatUnitIsRefusedOnAnOpenMediumAndNotReadyWhenLocked) {
  auto stack = MakeStack(Personality::FixedDisk);
  LockWithHeader(*stack, DiskHeaderSector());
  FilterExtension& ext = Ext(*stack);
  sim::ScsiResult locked = Send(*stack, sim::cdb::FormatUnit());
  EXPECT_EQ(locked.Status, STATUS_DEVICE_NOT_READY);
  // While locked, FORMAT UNIT is answered NOT READY with sense 04/03 by the filter.
  EXPECT_EQ(locked.SenseData(), (sim::SenseTriple{SCSI_SENSE_NOT_READY, 0x04, 0x03}));

  SetDeviceState(&ext, STATE_DISK_UNLOCKED);
  // SetDeviceState can leave an attention or event owed, and the next request would be failed by
  // it instead, so both are cleared before each send.
  ext.Flags &= static_cast<UCHAR>(~(FLAG_UNIT_ATTENTION | FLAG_NEW_MEDIA_EVENT));
  const sim::ScsiResult open = Send(*stack, sim::cdb::FormatUnit());
  EXPECT_EQ(open.Status, STATUS_IO_DEVICE_ERROR);
  EXPECT_EQ(open.ScsiStatus, SCSISTAT_CHECK_CONDITION);
  EXPECT_EQ(open.SenseData(), (sim::SenseTriple{SCSI_SENSE_MEDIUM_ERROR, 0x31, 0x01}));
  // On an unlocked medium FORMAT UNIT is refused with medium error 31/01 and never reaches the
  // device. The plain case below then lets it through.
  EXPECT_EQ(stack->Device().OpcodeCount(SCSIOP_FORMAT_UNIT), 0U);

  SetDeviceState(&ext, STATE_PLAIN);
  ext.Flags &= static_cast<UCHAR>(~(FLAG_UNIT_ATTENTION | FLAG_NEW_MEDIA_EVENT));
  EXPECT_EQ(Send(*stack, sim::cdb::FormatUnit()).Status, STATUS_SUCCESS);
  EXPECT_EQ(stack->Device().OpcodeCount(SCSIOP_FORMAT_UNIT), 1U);
}

TEST_F(ClassifyTest, WritesWaitForTheMediumToBeDetermined) {
  auto stack = MakeStack(Personality::FixedDisk);
  Prime(*stack);
  std::vector<UCHAR> block(512, 0x5A);
  // After Prime the medium is still undetermined, so the write is refused NOT READY before any
  // WRITE reaches the device.
  const sim::ScsiResult undetermined = stack->Class().Write(3, 1, block);
  EXPECT_EQ(undetermined.Status, STATUS_DEVICE_NOT_READY);
  EXPECT_EQ(stack->Device().OpcodeCount(SCSIOP_WRITE), 0U);

  VerifyHeaderSector(&Ext(*stack), Sector{}.data());  // a plain medium
  ASSERT_EQ(Ext(*stack).State, STATE_PLAIN);
  EXPECT_EQ(stack->Class().Write(3, 1, block).Status, STATUS_SUCCESS);
  EXPECT_EQ(stack->Device().ReadBlocks(3, 1), block);
}

TEST_F(ClassifyTest, OwedAttentionFailsOneRequestThatIsNotExempt) {
  auto stack = MakeStack(Personality::FixedDisk);
  Prime(*stack);
  VerifyHeaderSector(&Ext(*stack), Sector{}.data());
  FilterExtension& ext = Ext(*stack);
  ext.Flags |= FLAG_UNIT_ATTENTION;
  // The countdown is set as well, to show that the failing request resets it to 0 along with the
  // attention.
  ext.MediaAbsentCountdown = 4;

  EXPECT_EQ(Send(*stack, sim::cdb::ModeSense6(0x3F), DataDirection::In, 192).ScsiStatus, SCSISTAT_GOOD);
  EXPECT_EQ(stack->Device().OpcodeCount(SCSIOP_MODE_SENSE), 1U);
  EXPECT_NE(ext.Flags & FLAG_UNIT_ATTENTION, 0) << "MODE SENSE is exempt and leaves it owed";

  // The first non-exempt request consumes the attention. It fails with medium-changed sense and a
  // frozen queue, and is not forwarded, which is why the device's READ count is 1 after the second
  // read succeeds.
  const sim::ScsiResult first = Read10(*stack, 2);
  EXPECT_EQ(first.Status, STATUS_VERIFY_REQUIRED);
  EXPECT_EQ(first.SenseData(), sim::SENSE_MEDIUM_CHANGED);
  EXPECT_EQ(first.SrbStatus, SRB_STATUS_ERROR | SRB_STATUS_AUTOSENSE_VALID | SRB_STATUS_QUEUE_FROZEN);
  EXPECT_EQ(ext.Flags & FLAG_UNIT_ATTENTION, 0);
  EXPECT_EQ(ext.MediaAbsentCountdown, 0);
  EXPECT_EQ(Read10(*stack, 2).Status, STATUS_SUCCESS);
  EXPECT_EQ(stack->Device().OpcodeCount(SCSIOP_READ), 1U);
}

}  // namespace
