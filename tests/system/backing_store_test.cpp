// Memory and file stores: bounds, read-only files and what FileStore reads from the host.
#include <filesystem>
#include <fstream>
#include <unistd.h>

#include "system/backing_store.h"
#include "tests/system/system_test_support.h"

namespace sim::testing {
namespace {

// Each test gets a temporary image path made unique by the process id. TearDown removes it whether
// or not the test created the file.
class StoreTest : public ::testing::Test {
 protected:
  void TearDown() override { std::filesystem::remove(path_); }
  std::string path_ = (std::filesystem::temp_directory_path() /
                       ("tarnwall-store-" + std::to_string(::getpid()) + ".img")).string();
};

// Ranges a store must refuse without touching anything.
struct RangeCase {
  const char* Name;
  std::uint64_t Offset;
  std::size_t Length;
  bool Accepted;
};

// Runs every range against a 4096-byte MemoryStore and a 4096-byte FileStore, so both stores must
// give the same verdict for each range.
class StoreRangeTest : public StoreTest, public ::testing::WithParamInterface<RangeCase> {};

TEST_P(StoreRangeTest, MemoryAndFileStoresAgreeOnTheirBounds) {
  const RangeCase& c = GetParam();
  auto file = FileStore::Create(path_, 4096);
  ASSERT_TRUE(file);
  MemoryStore memory(4096);
  for (BackingStore* store : std::initializer_list<BackingStore*>{&memory, file.get()}) {
    std::vector<UCHAR> data = Pattern(c.Length, 3);
    // A refused range must fail both Write and Read. Size must stay 4096 either way, so a refusal
    // cannot grow the store.
    EXPECT_EQ(store->Write(c.Offset, data), c.Accepted);
    std::vector<UCHAR> back(c.Length);
    EXPECT_EQ(store->Read(c.Offset, back), c.Accepted);
    if (c.Accepted) {
      EXPECT_EQ(back, data);
    }
    EXPECT_EQ(store->Size(), 4096u);
  }
}

// Worked bounds: 3584 + 512 = 4096 ends exactly at the end and is accepted, while 513 ends one
// byte past it. A zero-length access at 4097 is still refused. The wrapping case's offset plus 512
// overflows 64 bits to a small end, so an end-only check would accept it.
INSTANTIATE_TEST_SUITE_P(Ranges, StoreRangeTest,
                         ::testing::Values(RangeCase{"Inside", 512, 1024, true},
                                           RangeCase{"UpToTheEnd", 3584, 512, true},
                                           RangeCase{"PastTheEnd", 3584, 513, false},
                                           RangeCase{"OffsetBeyond", 4097, 0, false},
                                           RangeCase{"WrappingOffset", ~std::uint64_t{0} - 10, 512, false}),
                         CaseName());

TEST_F(StoreTest, FileStoreTakesItsSizeFromTheFileAndKeepsWhatItWrites) {
  {
    // The file exists with 1536 bytes before FileStore::Open sees it, so the size must come from
    // the file.
    std::ofstream out(path_, std::ios::binary);
    std::vector<char> bytes(3 * 512, 'x');
    out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
  }
  {
    // The inner scope destroys this store before the reopen, so the read below sees only what was
    // flushed and released.
    auto store = FileStore::Open(path_, false);
    ASSERT_TRUE(store);
    EXPECT_EQ(store->Size(), 1536u);
    ASSERT_TRUE(store->Write(512, Pattern(512, 9)));
    EXPECT_TRUE(store->Flush());
  }
  auto reopened = FileStore::Open(path_, true);
  std::vector<UCHAR> back(512);
  ASSERT_TRUE(reopened->Read(512, back));
  EXPECT_EQ(back, Pattern(512, 9));
  EXPECT_FALSE(reopened->Write(0, back));  // read-only
}

TEST_F(StoreTest, OpeningWhatIsNotThereExplainsWhy) {
  std::string error;
  EXPECT_EQ(FileStore::Open(path_ + ".missing", true, &error), nullptr);
  EXPECT_NE(error.find("cannot open"), std::string::npos);
  // The temp directory exists but is not a file; opening it must fail and still fill in an error.
  EXPECT_EQ(FileStore::Open(std::filesystem::temp_directory_path().string(), true, &error), nullptr);
  EXPECT_FALSE(error.empty());
}

}  // namespace
}  // namespace sim::testing
