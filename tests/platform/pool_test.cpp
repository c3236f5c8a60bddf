// Pool: fill patterns, per-tag accounting, the checks on freeing, and fault injection.
#include <algorithm>

#include "platform/wdm.h"
#include "tests/support/platform_fixture.h"

namespace {

constexpr ULONG TAG_S = MakePoolTag("EncS");
constexpr ULONG TAG_P = MakePoolTag("EncP");

class PoolTest : public PlatformTest {
 protected:
  void SetUp() override {
    PlatformTest::SetUp();
    GTEST_FLAG_SET(death_test_style, "threadsafe");
  }
};

TEST_F(PoolTest, TagIsStoredAsItsFourCharactersInMemory) {
  EXPECT_EQ(TAG_S, 0x53636E45U);
  EXPECT_EQ(TAG_P, 0x50636E45U);
  EXPECT_EQ(standin::TagText(TAG_S), "EncS");
}

TEST_F(PoolTest, NewBlocksAreNotZeroed) {
  auto* block = static_cast<PUCHAR>(ExAllocatePoolWithTag(NonPagedPool, 64, TAG_S));
  ASSERT_NE(block, nullptr);
  EXPECT_TRUE(std::all_of(block, block + 64, [](UCHAR b) { return b == 0xCD; }));
  ExFreePoolWithTag(block, TAG_S);
}

TEST_F(PoolTest, OutstandingBlocksAreCountedPerTag) {
  void* a = ExAllocatePoolWithTag(NonPagedPool, 100, TAG_S);
  void* b = ExAllocatePoolWithTag(PagedPool, 28, TAG_S);
  void* c = ExAllocatePoolWithTag(NonPagedPool, 4096, TAG_P);
  const auto usage = standin::OutstandingPool();
  ASSERT_EQ(usage.size(), 2U);
  const auto& s = usage[0].Tag == TAG_S ? usage[0] : usage[1];
  const auto& p = usage[0].Tag == TAG_P ? usage[0] : usage[1];
  EXPECT_EQ(s.Blocks, 2U);
  EXPECT_EQ(s.Bytes, 128U);
  EXPECT_EQ(p.Blocks, 1U);
  EXPECT_EQ(p.Bytes, 4096U);
  ExFreePoolWithTag(b, TAG_S);
  EXPECT_EQ(standin::OutstandingPoolBlocks(TAG_S), 1U);
  ExFreePoolWithTag(a, TAG_S);
  ExFreePoolWithTag(c, TAG_P);
  EXPECT_TRUE(standin::OutstandingPool().empty());
}

TEST_F(PoolTest, NonPagedPoolMayBeUsedAtDispatchLevel) {
  standin::IrqlScope dispatch(DISPATCH_LEVEL);
  void* block = ExAllocatePoolWithTag(NonPagedPool, 16, TAG_S);
  ASSERT_NE(block, nullptr);
  ExFreePoolWithTag(block, TAG_S);
}

TEST_F(PoolTest, FreeingWithTheWrongTagNamesBothTags) {
  void* block = ExAllocatePoolWithTag(NonPagedPool, 16, TAG_S);
  EXPECT_DEATH(ExFreePoolWithTag(block, TAG_P), "STOP 0x000000C2: freed with tag 'EncP' but allocated with 'EncS'");
  ExFreePoolWithTag(block, TAG_S);
}

TEST_F(PoolTest, FreeingTwiceOrAForeignPointerIsABugCheck) {
  void* block = ExAllocatePoolWithTag(NonPagedPool, 16, TAG_S);
  ExFreePoolWithTag(block, TAG_S);
  EXPECT_DEATH(ExFreePoolWithTag(block, TAG_S), "STOP 0x000000C2: freeing a pointer that is not an allocated pool block");
  UCHAR onStack[32];
  EXPECT_DEATH(ExFreePoolWithTag(onStack + 16, TAG_S), "STOP 0x000000C2: freeing a pointer that is not");
}

TEST_F(PoolTest, PagedPoolAboveApcLevelIsABugCheck) {
  EXPECT_DEATH(
      {
        standin::IrqlScope dispatch(DISPATCH_LEVEL);
        ExAllocatePoolWithTag(PagedPool, 16, TAG_S);
      },
      "STOP 0x000000C2: paged pool allocated above APC_LEVEL");
  void* block = ExAllocatePoolWithTag(PagedPool, 16, TAG_S);
  EXPECT_DEATH(
      {
        standin::IrqlScope dispatch(DISPATCH_LEVEL);
        ExFreePoolWithTag(block, TAG_S);
      },
      "STOP 0x000000C2: paged pool freed above APC_LEVEL");
  ExFreePoolWithTag(block, TAG_S);
}

// --- Fault injection ----------------------------------------------------------------------------

// Allocates one object of the kind; true if it was granted (and frees it again).
bool TryAllocate(standin::Allocation kind) {
  static UCHAR buffer[64];
  switch (kind) {
    case standin::Allocation::Pool: {
      void* block = ExAllocatePoolWithTag(NonPagedPool, 8, TAG_S);
      if (block) ExFreePoolWithTag(block, TAG_S);
      return block != nullptr;
    }
    case standin::Allocation::Irp: {
      PIRP irp = IoAllocateIrp(1, FALSE);
      if (irp) IoFreeIrp(irp);
      return irp != nullptr;
    }
    case standin::Allocation::Mdl: {
      PMDL mdl = IoAllocateMdl(buffer, sizeof buffer, FALSE, FALSE, nullptr);
      if (mdl) IoFreeMdl(mdl);
      return mdl != nullptr;
    }
  }
  return false;
}

TEST_F(PoolTest, OnlyTheNthAllocationOfTheNamedKindFailsAndOnlyOnce) {
  using standin::Allocation;
  for (const Allocation kind : {Allocation::Pool, Allocation::Irp, Allocation::Mdl}) {
    SCOPED_TRACE(static_cast<int>(kind));
    standin::StartScenario();
    standin::FailNthAllocation(kind, 2);
    const Allocation other = kind == Allocation::Pool ? Allocation::Irp : Allocation::Pool;
    EXPECT_TRUE(TryAllocate(other));
    EXPECT_TRUE(TryAllocate(other));
    EXPECT_TRUE(TryAllocate(kind));
    EXPECT_FALSE(TryAllocate(kind));
    EXPECT_TRUE(TryAllocate(kind));
    EXPECT_EQ(standin::AllocationCount(kind), 3U);
  }
}

TEST_F(PoolTest, StartScenarioForgetsCountsAndPendingFaults) {
  EXPECT_TRUE(TryAllocate(standin::Allocation::Pool));
  standin::FailNthAllocation(standin::Allocation::Pool, 2);
  standin::StartScenario();
  EXPECT_EQ(standin::AllocationCount(standin::Allocation::Pool), 0U);
  EXPECT_TRUE(TryAllocate(standin::Allocation::Pool));
  EXPECT_TRUE(TryAllocate(standin::Allocation::Pool));
}

TEST_F(PoolTest, TheStandInsOwnObjectsAreNotCountedAsPool) {
  PDRIVER_OBJECT driver = standin::CreateDriverObject(u"\\Driver\\Counted");
  PDEVICE_OBJECT device = nullptr;
  ASSERT_EQ(IoCreateDevice(driver, 256, nullptr, FILE_DEVICE_DISK, 0, FALSE, &device), STATUS_SUCCESS);
  EXPECT_EQ(standin::AllocationCount(standin::Allocation::Pool), 0U);
  IoDeleteDevice(device);
  standin::DeleteDriverObject(driver);
}

}  // namespace
