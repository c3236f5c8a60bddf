// Non-paged lookaside lists: reuse of entries, what counts as outstanding, fault injection as for
// the pool, and the bug checks for entries given back wrongly.
#include <algorithm>

#include "platform/wdm.h"
#include "tests/support/platform_fixture.h"

namespace {

constexpr ULONG TAG_S = MakePoolTag("EncS");
constexpr ULONG TAG_P = MakePoolTag("EncP");
constexpr SIZE_T ENTRY_BYTES = 200;

class LookasideTest : public PlatformTest {
 protected:
  void SetUp() override {
    PlatformTest::SetUp();
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    ExInitializeNPagedLookasideList(&list_, nullptr, nullptr, 0, ENTRY_BYTES, TAG_S, 4);
  }
  void TearDown() override {
    if (list_.Magic != 0) ExDeleteNPagedLookasideList(&list_);
    PlatformTest::TearDown();
  }
  NPAGED_LOOKASIDE_LIST list_{};
};

// An entry given back is handed out again; only entries handed out count as outstanding pool; a
// list over its depth gives entries back to the pool; deleting the list frees what rests in it
// (the fixture then finds nothing left).
TEST_F(LookasideTest, EntriesAreReusedAndOnlyThoseHandedOutAreOutstanding) {
  void* first = ExAllocateFromNPagedLookasideList(&list_);
  ASSERT_NE(first, nullptr);
  EXPECT_EQ(standin::OutstandingPoolBlocks(TAG_S), 1U);
  ExFreeToNPagedLookasideList(&list_, first);
  EXPECT_EQ(standin::OutstandingPoolBlocks(TAG_S), 0U);
  EXPECT_EQ(ExAllocateFromNPagedLookasideList(&list_), first);
  ExFreeToNPagedLookasideList(&list_, first);

  void* entries[6];
  for (void*& entry : entries) entry = ExAllocateFromNPagedLookasideList(&list_);
  EXPECT_EQ(standin::OutstandingPoolBlocks(TAG_S), 6U);
  EXPECT_EQ(standin::OutstandingPool()[0].Bytes, 6 * ENTRY_BYTES);
  for (void* entry : entries) ExFreeToNPagedLookasideList(&list_, entry);
  EXPECT_EQ(list_.Resting, 4U);
  EXPECT_EQ(list_.FreeMisses, 2U);
  EXPECT_TRUE(standin::OutstandingPool().empty());
}

TEST_F(LookasideTest, EntriesAreFilledLikePoolBlocksAndUsableAtDispatchLevel) {
  standin::IrqlScope dispatch(DISPATCH_LEVEL);
  auto* entry = static_cast<PUCHAR>(ExAllocateFromNPagedLookasideList(&list_));
  ASSERT_NE(entry, nullptr);
  std::fill_n(entry, ENTRY_BYTES, UCHAR{0x11});
  ExFreeToNPagedLookasideList(&list_, entry);
  entry = static_cast<PUCHAR>(ExAllocateFromNPagedLookasideList(&list_));
  EXPECT_TRUE(std::all_of(entry, entry + ENTRY_BYTES, [](UCHAR b) { return b == 0xCD; }));
  ExFreeToNPagedLookasideList(&list_, entry);
}

// Every allocation from a list is a pool allocation attempt for fault injection, and the chosen one
// fails even though an entry rests in the list.
TEST_F(LookasideTest, AllocationsFailWhereThePoolIsMadeToFail) {
  ExFreeToNPagedLookasideList(&list_, ExAllocateFromNPagedLookasideList(&list_));
  standin::StartScenario();
  standin::FailNthAllocation(standin::Allocation::Pool, 2);
  void* first = ExAllocateFromNPagedLookasideList(&list_);
  EXPECT_NE(first, nullptr);
  EXPECT_EQ(ExAllocateFromNPagedLookasideList(&list_), nullptr);
  EXPECT_EQ(standin::AllocationCount(standin::Allocation::Pool), 2U);
  void* third = ExAllocateFromNPagedLookasideList(&list_);
  EXPECT_NE(third, nullptr);
  ExFreeToNPagedLookasideList(&list_, first);
  ExFreeToNPagedLookasideList(&list_, third);
}

TEST_F(LookasideTest, EntriesGivenBackWronglyAreBugChecks) {
  void* entry = ExAllocateFromNPagedLookasideList(&list_);
  ExFreeToNPagedLookasideList(&list_, entry);
  EXPECT_DEATH(ExFreeToNPagedLookasideList(&list_, entry), "STOP 0x000000C2: .*already in the list \\(freed twice\\)");
  EXPECT_DEATH(ExFreePoolWithTag(entry, TAG_S), "STOP 0x000000C2: freeing a block that rests in a lookaside list");

  void* otherTag = ExAllocatePoolWithTag(NonPagedPool, ENTRY_BYTES, TAG_P);
  EXPECT_DEATH(ExFreeToNPagedLookasideList(&list_, otherTag), "STOP 0x000000C2: .*with tag 'EncP' to a list of 200-byte blocks with tag 'EncS'");
  ExFreePoolWithTag(otherTag, TAG_P);
  void* otherSize = ExAllocatePoolWithTag(NonPagedPool, 64, TAG_S);
  EXPECT_DEATH(ExFreeToNPagedLookasideList(&list_, otherSize), "STOP 0x000000C2: .*block of 64 bytes");
  ExFreePoolWithTag(otherSize, TAG_S);
  UCHAR onStack[ENTRY_BYTES];
  EXPECT_DEATH(ExFreeToNPagedLookasideList(&list_, onStack), "STOP 0x000000C2: .*not an allocated pool block");
}

TEST_F(LookasideTest, AListUsedAfterItsDeletionIsABugCheck) {
  ExDeleteNPagedLookasideList(&list_);
  EXPECT_DEATH(ExAllocateFromNPagedLookasideList(&list_), "STOP 0x000000C2: .*lookaside list that is not initialised");
}

TEST_F(LookasideTest, AListNeverDeletedIsReportedAndItsEntriesHandedOutAreLeaks) {
  NPAGED_LOOKASIDE_LIST forgotten{};
  ExInitializeNPagedLookasideList(&forgotten, nullptr, nullptr, 0, 32, TAG_P, 0);
  void* entry = ExAllocateFromNPagedLookasideList(&forgotten);
  const std::string report = standin::LeakReport();
  EXPECT_NE(report.find("pool tag 'EncP': 1 block, 32 bytes"), std::string::npos) << report;
  EXPECT_NE(report.find("lookaside list with tag 'EncP' not deleted"), std::string::npos) << report;
  ExFreeToNPagedLookasideList(&forgotten, entry);
  ExDeleteNPagedLookasideList(&forgotten);
}

}  // namespace
