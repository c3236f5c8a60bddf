// Many reads and writes in flight at once on an open medium, completed by the device on one worker
// thread or on several side by side: every request gets its own data, enciphered and deciphered at its own positions, and
// every hold and allocation is given back.
#include <thread>

#include "tests/datapath/datapath_test_support.h"

namespace {

using namespace datapathtest;

class DataPathConcurrencyTest : public PlatformTest {};

constexpr int THREADS = 4;
constexpr ULONG REGION_BLOCKS = 16;  // each thread owns its own region of the medium
constexpr int ROUNDS = 6;
constexpr ULONG IN_FLIGHT = 4;       // requests each thread has outstanding at once

// Each thread writes its region in several requests at once, then reads them back at once, round
// after round with new data. Returns the number of mismatches it saw.
int Exercise(OpenStack& open, int thread, ULONG firstLba) {
  int failures = 0;
  const ULONG blocksPerRequest = REGION_BLOCKS / IN_FLIGHT;
  for (int round = 0; round < ROUNDS; ++round) {
    const unsigned seed = static_cast<unsigned>(thread * 100 + round);
    std::vector<Bytes> buffers;
    for (ULONG i = 0; i < IN_FLIGHT; ++i) buffers.push_back(open.Plain(blocksPerRequest, seed + i));
    for (const bool isWrite : {true, false}) {
      if (!isWrite) {
        for (Bytes& buffer : buffers) std::fill(buffer.begin(), buffer.end(), UCHAR{0});
      }
      std::vector<std::unique_ptr<sim::ScsiOperation>> operations;
      for (ULONG i = 0; i < IN_FLIGHT; ++i) {
        sim::ScsiRequest request;
        const ULONG lba = firstLba + i * blocksPerRequest;
        request.Command = isWrite ? sim::cdb::Write(CdbSize::Ten, lba, blocksPerRequest)
                                  : sim::cdb::Read(CdbSize::Ten, lba, blocksPerRequest);
        request.Direction = isWrite ? DataDirection::Out : DataDirection::In;
        request.Buffer = buffers[i];
        operations.push_back(open.Stack().Class().Submit(request));
      }
      for (auto& operation : operations) failures += operation->Wait().Status == STATUS_SUCCESS ? 0 : 1;
    }
    for (ULONG i = 0; i < IN_FLIGHT; ++i) failures += buffers[i] == open.Plain(blocksPerRequest, seed + i) ? 0 : 1;
  }
  return failures;
}

TEST_F(DataPathConcurrencyTest, ConcurrentReadsAndWritesKeepEveryBlockInItsPlace) {
  const MediumSetup media[] = {
      {Personality::RemovableDisk, Layout::Removable, 256, 512, 8, 256, sim::Completion::Asynchronous},
      // Thread 0's region starts at LBA 0: its writes carry sector 0 to DataStartSector in a write
      // of the filter's own while the other threads' requests run.
      {Personality::FixedDisk, Layout::Disk, 256, 512, 200, 128, sim::Completion::Asynchronous},
      // Four workers: the filter's completion routines run side by side and complete out of order.
      {Personality::RemovableDisk, Layout::Removable, 256, 512, 8, 256, sim::Completion::Asynchronous, 4},
  };
  for (const MediumSetup& setup : media) {
    SCOPED_TRACE(Describe(setup));
    OpenStack open(setup);
    open.Device().SetLogging(false);
    std::vector<int> failures(THREADS, 0);
    std::vector<std::thread> threads;
    for (int t = 0; t < THREADS; ++t) {
      threads.emplace_back([&, t] {
        failures[static_cast<std::size_t>(t)] = Exercise(open, t, static_cast<ULONG>(t) * REGION_BLOCKS);
      });
    }
    for (auto& thread : threads) thread.join();
    open.Device().WaitUntilIdle();
    EXPECT_EQ(failures, std::vector<int>(THREADS, 0));

    // The medium holds each region's last data enciphered at its logical positions.
    const ULONG blocksPerRequest = REGION_BLOCKS / IN_FLIGHT;
    for (int t = 0; t < THREADS; ++t) {
      for (ULONG i = 0; i < IN_FLIGHT; ++i) {
        const ULONG lba = static_cast<ULONG>(t) * REGION_BLOCKS + i * blocksPerRequest;
        const Bytes plain = open.Plain(blocksPerRequest, static_cast<unsigned>(t * 100 + ROUNDS - 1) + i);
        if (lba == 0 && setup.Shape == Layout::Disk) {
          EXPECT_EQ(open.Stored(setup.DataStart, 1), Enciphered(Bytes(plain.begin(), plain.begin() + 512), 0, 512,
                                                              setup.KeyBits));
          EXPECT_EQ(open.Stored(1, blocksPerRequest - 1),
                    Enciphered(Bytes(plain.begin() + 512, plain.end()), 1, 512, setup.KeyBits));
        } else {
          EXPECT_EQ(open.Stored(open.Physical(lba), blocksPerRequest), Enciphered(plain, lba, 512, setup.KeyBits))
              << "lba " << lba;
        }
      }
    }
    EXPECT_EQ(open.Holds(), 0);
    EXPECT_EQ(standin::OutstandingPoolBlocks(EncS), 0U);
    EXPECT_EQ(standin::OutstandingPoolBlocks(EncP), 0U);
  }
}

}  // namespace
