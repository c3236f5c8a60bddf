// A medium key loaded while the host reads and writes: the data path uses the old key or the new
// one, never a key half replaced. The control operations share the device record with the SCSI
// path without a lock by design (the preparation stores the layout fields the data path reads, as
// aligned 32-bit stores), so this runs in the plain and sanitizer programs, not under the thread
// sanitizer, which would report those stores.
#include <atomic>
#include <latch>
#include <thread>

#include "tests/control/control_test_support.h"

namespace controltest {
namespace {

using sim::Personality;

constexpr ULONG DATA_LBA = 200;  // far behind what a preparation rewrites
constexpr ULONG DATA_BLOCKS = 8;
constexpr int KEY_LOADS = 400;

class KeyPublicationTest : public ControlTest {};

// Re-creating an open medium loads its key again while the host keeps reading and writing its
// data. The key is the same each time, so every read that succeeds must return exactly what was
// written: a key seen half loaded would turn the data into garbage. A request that was with the
// device while a key was loaded is answered not ready (it was dispatched under the key replaced),
// never with data ciphered under a key it did not see; most requests go through untouched.
TEST_F(KeyPublicationTest, KeyLoadedWhileTheHostReadsAndWritesIsNeverSeenHalfBuilt) {
  Build({Personality::RemovableDisk, 1024, 0});
  HostMeetsMedium();
  ASSERT_EQ(Management().SetRandomKeyMask(), STATUS_SUCCESS);
  ASSERT_EQ(Management().Create(KEY_A, 256), STATUS_SUCCESS);
  Bytes scratch;
  HostRead(0, 1, scratch);  // the announcement: no medium, then the attention
  HostRead(0, 1, scratch);
  const Bytes file = Pattern(DATA_BLOCKS, 21);
  Bytes written = file;
  ASSERT_EQ(HostWrite(DATA_LBA, DATA_BLOCKS, written).Status, STATUS_SUCCESS);

  std::atomic<bool> done{false};
  std::atomic<int> wrongReads{0};
  std::atomic<int> failedRequests{0};
  std::atomic<int> goodRequests{0};
  std::latch started(2);
  std::thread host([&] {
    started.arrive_and_wait();
    while (!done.load()) {
      Bytes data = file;
      const sim::ScsiResult write = HostWrite(DATA_LBA, DATA_BLOCKS, data);
      Bytes back(file.size(), 0);
      const sim::ScsiResult read = Stack().Class().Read(DATA_LBA, DATA_BLOCKS, back);
      for (const sim::ScsiResult* result : {&write, &read}) {
        if (result->Status == STATUS_SUCCESS) {
          ++goodRequests;
        } else if (result->Status != STATUS_IO_DEVICE_ERROR || result->SenseData() != sim::SENSE_NO_MEDIUM) {
          ++failedRequests;
        }
      }
      if (read.Status == STATUS_SUCCESS && back != file) ++wrongReads;
    }
  });
  started.arrive_and_wait();
  for (int load = 0; load < KEY_LOADS; ++load) {
    EXPECT_EQ(Management().Create(KEY_A, 256), STATUS_SUCCESS);
  }
  done = true;
  host.join();

  EXPECT_EQ(failedRequests.load(), 0);
  EXPECT_EQ(wrongReads.load(), 0);
  EXPECT_GT(goodRequests.load(), 0);
  Bytes back(file.size(), 0);
  ASSERT_EQ(Stack().Class().Read(DATA_LBA, DATA_BLOCKS, back).Status, STATUS_SUCCESS);
  EXPECT_EQ(back, file);
  EXPECT_EQ(Ext().State, STATE_REMOVABLE_UNLOCKED);
}

}  // namespace
}  // namespace controltest
