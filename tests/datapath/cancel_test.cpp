// A request cancelled while the device holds it comes back cancelled through the filter's
// completion routines (which ask to be called on cancel): a write's data and the medium are
// untouched, a read hands up nothing deciphered, and nothing is left held or allocated.
#include "tests/datapath/datapath_test_support.h"

namespace {

using namespace datapathtest;

class CancelTest : public PlatformTest {};

TEST_F(CancelTest, RequestCancelledAtTheDeviceComesBackCancelledAndChangesNothing) {
  const MediumSetup media[] = {
      {Personality::FixedDisk, Layout::Disk, 256, 512, 2, 128},
      {Personality::RemovableDisk, Layout::Removable, 256, 512, 8, 256},
      {Personality::UsbFloppy, Layout::Floppy, 2880, 512, 0, 128},
  };
  for (const MediumSetup& medium : media) {
    for (const bool write : {true, false}) {
      SCOPED_TRACE(Describe(medium) + (write ? " write" : " read"));
      OpenStack open(medium);
      const ULONG lba = 4;
      const Bytes stored = open.Stored(open.Physical(lba), 2);
      Bytes data = write ? open.Plain(2, 9) : Bytes(1024, 0x5A);
      const Bytes sent = data;
      sim::ScsiRequest request;
      request.Command = write ? sim::cdb::Write(CdbSize::Ten, lba, 2) : sim::cdb::Read(CdbSize::Ten, lba, 2);
      request.Direction = write ? DataDirection::Out : DataDirection::In;
      request.Buffer = data;
      open.Device().HoldRequests(write ? SCSIOP_WRITE : SCSIOP_READ);
      auto operation = open.Stack().Class().Submit(request);
      open.Device().WaitUntilParked(1);

      EXPECT_TRUE(IoCancelIrp(operation->Irp()));
      const sim::ScsiResult& result = operation->Wait();
      EXPECT_EQ(result.Status, STATUS_CANCELLED);
      EXPECT_EQ(result.SrbStatusCode(), SRB_STATUS_ABORTED);
      EXPECT_EQ(data, sent) << "the caller's buffer is as it was";
      EXPECT_EQ(open.Stored(open.Physical(lba), 2), stored) << "the medium is as it was";
      EXPECT_EQ(open.Device().ParkedCount(), 0u);
      EXPECT_EQ(open.Holds(), 0);
    }
  }
}

}  // namespace
