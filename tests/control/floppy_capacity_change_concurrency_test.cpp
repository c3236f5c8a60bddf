// Creating a floppy medium while the host's READ FORMAT CAPACITIES answer, handled on another
// thread between two of the create's writes, names another geometry (a 1.25 MB medium of
// 1024-byte blocks in place of the 1.44 MB one of 512-byte blocks). The create has built its boot
// sector and sized its track buffer for one geometry; it must keep to it (or give up) rather than
// take the block size the answer left in the record.
#include <algorithm>
#include <future>

#include "tests/control/open_medium.h"

namespace controltest {
namespace {

using sim::DataDirection;

// A formatted-capacity list of one descriptor: 1232 blocks of 1024 bytes.
const Bytes OTHER_GEOMETRY_ANSWER = {0, 0, 0, 8, 0x00, 0x00, 0x04, 0xD0, 0x02, 0x00, 0x04, 0x00};

TEST_F(OpenMediumTest, FloppyCreateKeepsItsGeometryWhenACapacityAnswerChangesItMidway) {
  BuildOpen(LAYOUT_CASES[2]);
  const Bytes before = WholeMedium();
  // The create's first track write waits at the device while the host's answer comes in.
  Device().HoldRequests(SCSIOP_WRITE);
  auto create = std::async(std::launch::async, [&] { return Management().Create(Key128(KEY_B), 128); });
  Device().WaitUntilParked(1);
  Device().OverrideAnswer(SCSIOP_READ_FORMATTED_CAPACITY, OTHER_GEOMETRY_ANSWER);
  Bytes answer(12);
  Host(sim::cdb::ReadFormatCapacities(12), DataDirection::In, answer);
  Device().ClearAnswerOverride(SCSIOP_READ_FORMATTED_CAPACITY);
  Device().StopHolding();
  Device().ReleaseParked();

  // The answer changed the open medium's capacity, so the filter forgot the medium and its key:
  // the create gives up, says the medium must be verified, and leaves the device undetermined so
  // that the next access probes it.
  EXPECT_EQ(create.get(), STATUS_VERIFY_REQUIRED);
  EXPECT_EQ(Ext().State, STATE_UNDETERMINED);
  // Nothing was written past the first track (18 blocks of 512 bytes): no block was built or
  // written under the other geometry's block size.
  const Bytes after = WholeMedium();
  const std::size_t firstTrack = 18 * 512;
  ASSERT_EQ(after.size(), before.size());
  EXPECT_TRUE(std::equal(after.begin() + firstTrack, after.end(), before.begin() + firstTrack));
}

}  // namespace
}  // namespace controltest
