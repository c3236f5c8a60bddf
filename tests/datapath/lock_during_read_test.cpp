// A medium locked while a read is with the device: the read comes back to a filter that no longer
// holds the key, and must be answered as the locked medium answers, never as deciphered data.
#include <gtest/gtest.h>

#include "device/device_state.h"
#include "tests/datapath/datapath_test_support.h"

namespace {

using namespace datapathtest;

class LockDuringReadTest : public PlatformTest {};

TEST_F(LockDuringReadTest, ReadInFlightWhenTheKeyGoesIsRefusedNotHandedUpEnciphered) {
  const struct {
    MediumSetup Medium;
    NTSTATUS Status;
    sim::SenseTriple Sense;
  } cases[] = {
      {{Personality::RemovableDisk, Layout::Removable, 256, 512, 8, 128, sim::Completion::Asynchronous},
       STATUS_IO_DEVICE_ERROR, sim::SENSE_NO_MEDIUM},
      {{Personality::FixedDisk, Layout::Disk, 256, 512, 2, 256, sim::Completion::Asynchronous},
       STATUS_DEVICE_NOT_READY, {SCSI_SENSE_NOT_READY, SCSI_ADSENSE_LUN_NOT_READY, 0x03}},
      {{Personality::UsbFloppy, Layout::Floppy, 2880, 512, 0, 128, sim::Completion::Asynchronous},
       STATUS_IO_DEVICE_ERROR, sim::SENSE_NO_MEDIUM},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(Describe(c.Medium));
    OpenStack open(c.Medium);
    Bytes plain = open.Plain(4, 7);
    ASSERT_EQ(open.Write(40, 4, plain).Status, STATUS_SUCCESS);

    open.Device().HoldRequests(SCSIOP_READ);
    Bytes data(plain.size(), 0x5A);
    sim::ScsiRequest request;
    request.Command = sim::cdb::Read(CdbSize::Ten, 40, 4);
    request.Direction = DataDirection::In;
    request.Buffer = data;
    auto operation = open.Stack().Class().Submit(request);
    open.Device().WaitUntilParked(1);
    // What the lock operation does: the locked state first, then the key goes.
    ASSERT_TRUE(RelockDevice(&open.Ext()));
    CipherClear(&open.Ext().SectorCipher);
    open.Device().StopHolding();
    open.Device().ReleaseParked();

    const sim::ScsiResult& result = operation->Wait();
    EXPECT_EQ(result.Status, c.Status);
    EXPECT_EQ(result.ScsiStatus, SCSISTAT_CHECK_CONDITION);
    EXPECT_EQ(result.SenseData(), c.Sense);
    EXPECT_EQ(open.Holds(), 0);
  }
}

}  // namespace
