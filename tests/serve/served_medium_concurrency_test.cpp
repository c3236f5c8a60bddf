// The served medium from several threads at once, as nbdkit's parallel thread model calls it:
// whole-block and partial-block writes, zeroing, flushes and reads of ranges that share blocks.
// Run under ThreadSanitizer, this is what allows the plugin to declare the parallel model.
#include <cstdlib>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "platform/harness.h"
#include "tests/serve/serve_fixture.h"
#include "tools/nbdkit_plugin/served_medium.h"

namespace servetest {
namespace {

using tarnwall::ServedMedium;

class ServedMediumThreads : public ServedMediumTest {
 protected:
  void SetUp() override { setenv("TARNWALL_TEST_KDF", "1:8", 1); }
  std::unique_ptr<ServedMedium> OpenServed() {
    tarnwall::KeyOptions keyOptions;
    keyOptions.KeyFile = workspace_.Path(KEY_FILE);
    const tarnwall::MediumKey key = tarnwall::ObtainKey(keyOptions, false);
    return ServedMedium::Open({workspace_.Path("medium.img"), "", false}, key);
  }
};

// Each thread owns a region that starts and ends inside a block shared with its neighbours, and
// writes it whole, in partial pieces and by zeroing, flushing between; the result is the last
// content of every region, also in the tool's export.
TEST_F(ServedMediumThreads, ParallelRequestsLoseNothing) {
  CreateMedium("removable", "8M");
  constexpr std::size_t THREADS = 4;
  constexpr std::size_t REGION = 96 * 1024 + 100;
  constexpr std::uint64_t BASE = 300;
  std::vector<Bytes> finalContent(THREADS);
  {
    std::unique_ptr<ServedMedium> served = OpenServed();
    std::vector<int> failures(THREADS, 0);
    std::vector<std::thread> threads;
    for (std::size_t t = 0; t < THREADS; ++t) {
      threads.emplace_back([&, t] {
        const std::uint64_t offset = BASE + t * REGION;
        Bytes content = Pattern(REGION, static_cast<std::uint8_t>(t));
        for (std::size_t round = 0; round < 6; ++round) {
          failures[t] += served->Write(content, offset, round % 3 == 0) != 0 ? 1 : 0;
          failures[t] += served->Zero(1000, offset + 2000, false) != 0;
          std::fill_n(content.begin() + 2000, 1000, 0);
          const Bytes piece = Pattern(777, static_cast<std::uint8_t>(t * 10 + round));
          failures[t] += served->Write(piece, offset + 5000 + round * 512, false) != 0;
          std::copy(piece.begin(), piece.end(), content.begin() + static_cast<std::ptrdiff_t>(5000 + round * 512));
          Bytes back(REGION);
          failures[t] += served->Read(back, offset) != 0;
          failures[t] += back != content ? 1 : 0;
          failures[t] += served->Flush() != 0;
        }
        finalContent[t] = content;
      });
    }
    for (std::thread& thread : threads) thread.join();
    for (std::size_t t = 0; t < THREADS; ++t) EXPECT_EQ(failures[t], 0) << "thread " << t << ": " << ServedMedium::LastError();
  }
  EXPECT_EQ(standin::LeakReport(), "");
  const Bytes exported = Export();
  for (std::size_t t = 0; t < THREADS; ++t) {
    const auto start = exported.begin() + static_cast<std::ptrdiff_t>(BASE + t * REGION);
    EXPECT_TRUE(std::equal(finalContent[t].begin(), finalContent[t].end(), start)) << "region " << t;
  }
}

}  // namespace
}  // namespace servetest
