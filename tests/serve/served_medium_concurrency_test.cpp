// The served medium from several threads at once, as nbdkit's parallel thread model calls it:
// whole-block and partial-block writes, zeroing, flushes and reads of ranges that share blocks,
// in every layout, beside a thread that rewrites or rereads block 0 (the disk layout's relocated
// block, the floppy's synthetic boot sector). Run under ThreadSanitizer, this is what allows the
// plugin to declare the parallel model.
#include <cstdlib>
#include <ostream>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "platform/harness.h"
#include "tests/serve/serve_fixture.h"
#include "tools/nbdkit_plugin/served_medium.h"

namespace servetest {
namespace {

using tarnwall::ServedMedium;

struct ThreadsCase {
  const char* Layout;
  const char* Size;
  bool BlockZeroWritable;  // false: the layout fixes block 0 (the floppy's boot sector)
};

void PrintTo(const ThreadsCase& threadsCase, std::ostream* out) { *out << threadsCase.Layout; }

class ServedMediumThreads : public ServedMediumTest, public ::testing::WithParamInterface<ThreadsCase> {
 protected:
  void SetUp() override { setenv("TARNWALL_TEST_KDF", "1:8", 1); }
  std::unique_ptr<ServedMedium> OpenServed() {
    tarnwall::KeyOptions keyOptions;
    keyOptions.KeyFile = workspace_.Path(KEY_FILE);
    const tarnwall::MediumKey key = tarnwall::ObtainKey(keyOptions, false);
    return ServedMedium::Open({workspace_.Path("medium.img"), "", false}, key);
  }
};

// Each region thread owns a region that starts and ends inside a block shared with its
// neighbours, past the blocks a layout keeps for itself, and writes it whole, in partial pieces
// and by zeroing, flushing between. The block-0 thread writes block 0 whole and in part (or, where
// the layout fixes it, rereads it). The result is the last content of every region, also in the
// tool's export.
TEST_P(ServedMediumThreads, ParallelRequestsLoseNothing) {
  CreateMedium(GetParam().Layout, GetParam().Size);
  constexpr std::size_t THREADS = 4;
  constexpr std::size_t REGION = 96 * 1024 + 100;
  constexpr std::uint64_t BASE = 64 * 1024 + 300;
  constexpr std::size_t ROUNDS = 6;
  std::vector<Bytes> finalContent(THREADS);
  Bytes blockZero;
  {
    std::unique_ptr<ServedMedium> served = OpenServed();
    const std::size_t blockSize = served->BlockSize();
    blockZero.resize(blockSize);
    ASSERT_EQ(served->Read(blockZero, 0), 0) << ServedMedium::LastError();
    std::vector<int> failures(THREADS + 1, 0);
    std::vector<std::string> lastErrors(THREADS + 1);  // each thread's own last message
    std::vector<std::thread> threads;
    for (std::size_t t = 0; t < THREADS; ++t) {
      threads.emplace_back([&, t] {
        const std::uint64_t offset = BASE + t * REGION;
        Bytes content = Pattern(REGION, static_cast<std::uint8_t>(t));
        for (std::size_t round = 0; round < ROUNDS; ++round) {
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
        lastErrors[t] = ServedMedium::LastError();
      });
    }
    threads.emplace_back([&] {
      int& failed = failures[THREADS];
      for (std::size_t round = 0; round < 4 * ROUNDS; ++round) {
        if (GetParam().BlockZeroWritable) {
          blockZero = Pattern(blockSize, static_cast<std::uint8_t>(200 + round));
          failed += served->Write(blockZero, 0, round % 4 == 0) != 0;
          const Bytes piece = Pattern(100, static_cast<std::uint8_t>(round));
          failed += served->Write(piece, 300, false) != 0;
          std::copy(piece.begin(), piece.end(), blockZero.begin() + 300);
        }
        Bytes back(blockSize);
        failed += served->Read(back, 0) != 0;
        failed += back != blockZero ? 1 : 0;
      }
      lastErrors[THREADS] = ServedMedium::LastError();
    });
    for (std::thread& thread : threads) thread.join();
    for (std::size_t t = 0; t <= THREADS; ++t) {
      EXPECT_EQ(failures[t], 0) << "thread " << t << ": " << lastErrors[t];
    }
  }
  EXPECT_EQ(standin::LeakReport(), "");
  const Bytes exported = Export();
  ASSERT_GE(exported.size(), BASE + THREADS * REGION);
  for (std::size_t t = 0; t < THREADS; ++t) {
    const auto start = exported.begin() + static_cast<std::ptrdiff_t>(BASE + t * REGION);
    EXPECT_TRUE(std::equal(finalContent[t].begin(), finalContent[t].end(), start)) << "region " << t;
  }
  EXPECT_TRUE(std::equal(blockZero.begin(), blockZero.end(), exported.begin())) << "block 0";
}

INSTANTIATE_TEST_SUITE_P(Layouts, ServedMediumThreads,
                         ::testing::Values(ThreadsCase{"removable", "8M", true}, ThreadsCase{"disk", "8M", true},
                                           ThreadsCase{"floppy", "1440K", false}),
                         [](const auto& param) { return std::string(param.param.Layout); });

}  // namespace
}  // namespace servetest
