// Many requests at once through the SCSI path, completed by the device on its own thread: each
// one gets its own answer, and every remove-lock hold and allocation is given back.
#include <gtest/gtest.h>

#include <thread>
#include <vector>

#include "tests/scsi/scsi_test_support.h"

namespace {

using namespace scsitest;
using sim::Personality;

class ScsiPathConcurrencyTest : public PlatformTest {};

TEST_F(ScsiPathConcurrencyTest, ConcurrentRequestsEachGetTheirOwnAnswer) {
  const struct {
    Personality Kind;
    bool Lock;
    NTSTATUS ReadStatus;
  } cases[] = {{Personality::FixedDisk, false, STATUS_SUCCESS},
               {Personality::RemovableDisk, true, STATUS_IO_DEVICE_ERROR}};
  constexpr int THREADS = 4;
  constexpr int REQUESTS = 40;
  for (const auto& c : cases) {
    SCOPED_TRACE(PersonalityName(c.Kind));
    // Asynchronous completion makes the device answer on its own thread, so requests from the four
    // threads overlap inside the filter.
    auto stack = MakeStack(c.Kind, sim::Completion::Asynchronous);
    Prime(*stack);
    VerifyHeaderSector(&Ext(*stack), c.Lock ? BootHeaderSector().data() : Sector{}.data());
    Ext(*stack).Flags &= 0x1F;
    // Block t is filled with 0x40 + t, so a thread that received another thread's answer reads the
    // wrong byte.
    for (ULONG lba = 0; lba < THREADS; ++lba) {
      std::vector<UCHAR> block(512, static_cast<UCHAR>(0x40 + lba));
      stack->Device().WriteBlocks(lba, block);
    }
    std::vector<int> failures(THREADS, 0);
    std::vector<std::thread> threads;
    for (int t = 0; t < THREADS; ++t) {
      threads.emplace_back([&, t] {
        for (int i = 0; i < REQUESTS; ++i) {
          std::vector<UCHAR> data(512);
          const sim::ScsiResult read = stack->Class().Read(static_cast<ULONG>(t), 1, data);
          const bool good = read.Status == c.ReadStatus &&
                            (c.Lock || data == std::vector<UCHAR>(512, static_cast<UCHAR>(0x40 + t)));
          const sim::ScsiResult ready = TestUnitReady(*stack);
          // Each thread counts only into its own slot, so the vector needs no lock.
          if (!good || ready.Status != c.ReadStatus) ++failures[static_cast<std::size_t>(t)];
        }
      });
    }
    for (auto& thread : threads) thread.join();
    // Waiting until the device is idle lets every completion finish before the holds and pool
    // blocks are counted.
    stack->Device().WaitUntilIdle();
    EXPECT_EQ(failures, std::vector<int>(THREADS, 0));
    EXPECT_EQ(drivertest::RequestHolds(stack->FilterDevice()), 0);
    EXPECT_EQ(standin::OutstandingPoolBlocks(EncS), 0U);
  }
}

}  // namespace
