// Creating a floppy medium while the host's READ FORMAT CAPACITIES answers are handled on another
// thread: each answer rebuilds the boot sector, clearing the floppy class first, and the create
// must keep to the geometry it built its own boot sector for.
#include <atomic>
#include <thread>

#include "tests/control/open_medium.h"

namespace controltest {
namespace {

constexpr int CREATES = 150;

TEST_F(OpenMediumTest, FloppyCreateKeepsItsGeometryWhileCapacityAnswersComeIn) {
  BuildOpen(LAYOUT_CASES[2]);
  std::atomic<bool> stop{false};
  std::thread host([&] {
    Bytes answer(12);
    while (!stop.load()) Host(sim::cdb::ReadFormatCapacities(12), sim::DataDirection::In, answer);
  });
  int created = 0;
  for (int i = 0; i < CREATES; ++i) {
    if (Management().Create(Key128(KEY_A), 128) == STATUS_SUCCESS) ++created;
  }
  stop.store(true);
  host.join();
  EXPECT_EQ(created, CREATES);

  // The medium is a whole floppy medium under KEY_A: a fresh driver instance opens it and the host
  // writes and reads back behind the reserved sectors.
  ASSERT_EQ(ReopenWithKey(), STATUS_SUCCESS);
  ASSERT_EQ(Ext().State, STATE_FLOPPY_UNLOCKED);
  Bytes data = Pattern(2, 30);
  ASSERT_EQ(HostWrite(100, 2, data).Status, STATUS_SUCCESS);
  Bytes back;
  ASSERT_EQ(HostRead(100, 2, back).Status, STATUS_SUCCESS);
  EXPECT_TRUE(back == Pattern(2, 30));
}

}  // namespace
}  // namespace controltest
