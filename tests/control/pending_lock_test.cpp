// A lock asked for on a fixed disk waits for the host's next one-block write of sector 0, which
// carries it out and is not sent. A longer write that starts at sector 0 is an ordinary write:
// every block of it reaches the medium, and the lock waits on.
#include "tests/control/open_medium.h"

namespace controltest {
namespace {

TEST_F(OpenMediumTest, PendingLockNeverSwallowsMoreThanSectorZero) {
  BuildOpen(LAYOUT_CASES[0]);
  ASSERT_EQ(Ext().State, STATE_DISK_UNLOCKED);
  ASSERT_EQ(Management().Lock(), STATUS_SUCCESS);
  ASSERT_NE(Ext().Flags2 & FLAG2_LOCK_PENDING, 0);

  Bytes longWrite = Pattern(6, 21);
  const sim::ScsiResult written = HostWrite(0, 6, longWrite);
  ASSERT_EQ(written.Status, STATUS_SUCCESS);
  EXPECT_EQ(written.DataTransferLength, 6u * 512);
  EXPECT_EQ(Ext().State, STATE_DISK_UNLOCKED) << "the lock still waits for a write of sector 0 alone";
  Bytes data;
  ASSERT_EQ(HostRead(0, 6, data).Status, STATUS_SUCCESS);
  const Bytes hidden(512, 0xDD);
  EXPECT_TRUE(std::equal(data.begin(), data.begin() + 1024, longWrite.begin()));
  EXPECT_TRUE(std::equal(data.begin() + 1536, data.end(), longWrite.begin() + 1536)) << "blocks 3 to 5";
  EXPECT_TRUE(std::equal(hidden.begin(), hidden.end(), data.begin() + 1024)) << "block 2 holds sector 0";

  Bytes sectorZero = Pattern(1, 22);
  Device().ClearLog();
  ASSERT_EQ(HostWrite(0, 1, sectorZero).Status, STATUS_SUCCESS);
  EXPECT_TRUE(DeviceOpcodes().empty()) << "the write that carries the lock out is not sent";
  EXPECT_EQ(Ext().State, STATE_DISK_LOCKED);

  // What the long write brought is on the medium under the key.
  ASSERT_EQ(ReopenWithKey(), STATUS_SUCCESS);
  ASSERT_EQ(HostRead(0, 6, data).Status, STATUS_SUCCESS);
  EXPECT_TRUE(std::equal(data.begin(), data.begin() + 1024, longWrite.begin()));
  EXPECT_TRUE(std::equal(data.begin() + 1536, data.end(), longWrite.begin() + 1536)) << "blocks 3 to 5";
}

}  // namespace
}  // namespace controltest
