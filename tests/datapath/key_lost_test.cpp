// An open medium whose key is gone while its state still says open, as happens when a lock, an
// erase or a medium change clears the key between a data path's state check and its cipher call.
// The key is cleared directly here, so the check does not depend on timing: every read and write
// is answered as the locked view answers, nothing undeciphered goes up and nothing unenciphered
// goes down to the medium.
#include <gtest/gtest.h>

#include "tests/datapath/datapath_test_support.h"

namespace {

using namespace datapathtest;

class KeyLostTest : public PlatformTest {};

struct KeyLostCase {
  MediumSetup Medium;
  NTSTATUS Status;
  sim::SenseTriple Sense;
};

const sim::SenseTriple NOT_READY_DISK{SCSI_SENSE_NOT_READY, SCSI_ADSENSE_LUN_NOT_READY, 0x03};

void ExpectNotReady(const sim::ScsiResult& result, const KeyLostCase& c) {
  EXPECT_EQ(result.Status, c.Status);
  EXPECT_EQ(result.ScsiStatus, SCSISTAT_CHECK_CONDITION);
  EXPECT_EQ(result.SenseData(), c.Sense);
}

TEST_F(KeyLostTest, ReadsAndWritesOfAnOpenMediumWithoutItsKeyAreAnsweredNotReady) {
  const KeyLostCase cases[] = {
      {{Personality::RemovableDisk, Layout::Removable, 256, 512, 8, 128}, STATUS_IO_DEVICE_ERROR,
       sim::SENSE_NO_MEDIUM},
      {{Personality::FixedDisk, Layout::Disk, 256, 512, 2, 256}, STATUS_DEVICE_NOT_READY, NOT_READY_DISK},
      {{Personality::UsbFloppy, Layout::Floppy, 2880, 512, 0, 128}, STATUS_IO_DEVICE_ERROR, sim::SENSE_NO_MEDIUM},
      {{Personality::RemovableDisk, Layout::Removable, 256, 512, 8, 256, sim::Completion::Asynchronous},
       STATUS_IO_DEVICE_ERROR, sim::SENSE_NO_MEDIUM},
  };
  for (const KeyLostCase& c : cases) {
    SCOPED_TRACE(Describe(c.Medium));
    OpenStack open(c.Medium);
    const Bytes plain = open.Plain(4, 3);
    Bytes written = plain;
    ASSERT_EQ(open.Write(40, 4, written).Status, STATUS_SUCCESS);
    const Bytes medium = open.Stored(0, c.Medium.Blocks);
    CipherClear(&open.Ext().SectorCipher);

    Bytes data;
    ExpectNotReady(open.Read(40, 4, data), c);
    EXPECT_NE(data, open.Stored(open.Physical(40), 4)) << "ciphertext handed up as data";
    EXPECT_NE(data, plain);

    Bytes fresh = open.Plain(4, 9);
    ExpectNotReady(open.Write(40, 4, fresh), c);
    EXPECT_EQ(fresh, open.Plain(4, 9)) << "the caller's buffer is its own again";
    if (c.Medium.Shape == Layout::Disk) {
      // From LBA 0: the rest of the write, and the relocated image of sector 0.
      Bytes first = open.Plain(2, 5);
      ExpectNotReady(open.Write(0, 2, first), c);
    }

    // A pass-through write through the disk: its data buffer is enciphered in place, so a
    // cipher without a key would send the caller's plain data.
    sim::DeviceControlCaller caller;
    sim::PassThroughRequest request;
    request.Command = sim::cdb::Write(CdbSize::Ten, 40, 4);
    request.DataIn = SCSI_IOCTL_DATA_OUT;
    request.Data = open.Plain(4, 11);
    const sim::PassThroughResult passed = caller.PassThrough(sim::ControlTarget::Of(open.Stack().Class().Fdo()), request);
    EXPECT_EQ(passed.ScsiStatus, SCSISTAT_CHECK_CONDITION);
    EXPECT_EQ(passed.SenseData(), c.Sense);

    EXPECT_EQ(open.Stored(0, c.Medium.Blocks), medium) << "nothing reached the medium";
    EXPECT_EQ(open.Holds(), 0);
  }
}

}  // namespace
