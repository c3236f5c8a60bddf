// Pool: fill patterns, per-tag accounting, the checks on freeing, and fault injection.
#include <algorithm>

#include "platform/wdm.h"
#include "tests/support/platform_fixture.h"

namespace {

// Two tags that differ only in their last character, so per-tag counts and the wrong-tag check can
// tell blocks apart.
constexpr ULONG TAG_S = MakePoolTag("EncS");
constexpr ULONG TAG_P = MakePoolTag("EncP");

// The threadsafe style makes googletest rerun the test in a fresh process up to each EXPECT_DEATH,
// so only that child dies and the parent's state stays as it was.
class PoolTest : public PlatformTest {
 protected:
  void SetUp() override {
    PlatformTest::SetUp();
    GTEST_FLAG_SET(death_test_style, "threadsafe");
  }
};

// The constants pin the byte order MakePoolTag produces, and TagText must give back the same four
// characters that bug-check texts print.
TEST_F(PoolTest, TagIsStoredAsItsFourCharactersInMemory) {
  EXPECT_EQ(TAG_S, 0x53636E45U);
  EXPECT_EQ(TAG_P, 0x50636E45U);
  EXPECT_EQ(standin::TagText(TAG_S), "EncS");
}

TEST_F(PoolTest, NewBlocksAreNotZeroed) {
  auto* block = static_cast<PUCHAR>(ExAllocatePoolWithTag(NonPagedPool, 64, TAG_S));
  ASSERT_NE(block, nullptr);
  // All 64 bytes hold the fill 0xCD, so a read before any write sees that pattern rather than
  // zeros.
  EXPECT_TRUE(std::all_of(block, block + 64, [](UCHAR b) { return b == 0xCD; }));
  ExFreePoolWithTag(block, TAG_S);
}

TEST_F(PoolTest, OutstandingBlocksAreCountedPerTag) {
  void* a = ExAllocatePoolWithTag(NonPagedPool, 100, TAG_S);
  void* b = ExAllocatePoolWithTag(PagedPool, 28, TAG_S);
  void* c = ExAllocatePoolWithTag(NonPagedPool, 4096, TAG_P);
  // Worked numbers: TAG_S has 100 + 28 = 128 bytes in 2 blocks, one paged and one nonpaged, so
  // accounting is by tag alone; TAG_P has 1 block of 4096 bytes.
  const auto usage = standin::OutstandingPool();
  ASSERT_EQ(usage.size(), 2U);
  // The order of the entries is not relied on; each one is picked out by its Tag.
  const auto& s = usage[0].Tag == TAG_S ? usage[0] : usage[1];
  const auto& p = usage[0].Tag == TAG_P ? usage[0] : usage[1];
  EXPECT_EQ(s.Blocks, 2U);
  EXPECT_EQ(s.Bytes, 128U);
  EXPECT_EQ(p.Blocks, 1U);
  EXPECT_EQ(p.Bytes, 4096U);
  // Freeing one TAG_S block leaves 1. Once all three are freed the list is empty, so a tag with no
  // blocks left is dropped from the list.
  ExFreePoolWithTag(b, TAG_S);
  EXPECT_EQ(standin::OutstandingPoolBlocks(TAG_S), 1U);
  ExFreePoolWithTag(a, TAG_S);
  ExFreePoolWithTag(c, TAG_P);
  EXPECT_TRUE(standin::OutstandingPool().empty());
}

TEST_F(PoolTest, NonPagedPoolMayBeUsedAtDispatchLevel) {
  // NonPagedPool may be allocated and freed while IrqlScope holds DISPATCH_LEVEL.
  standin::IrqlScope dispatch(DISPATCH_LEVEL);
  void* block = ExAllocatePoolWithTag(NonPagedPool, 16, TAG_S);
  ASSERT_NE(block, nullptr);
  ExFreePoolWithTag(block, TAG_S);
}

TEST_F(PoolTest, FreeingWithTheWrongTagNamesBothTags) {
  void* block = ExAllocatePoolWithTag(NonPagedPool, 16, TAG_S);
  // The text names the tag passed to the free first, then the tag the block was allocated with.
  EXPECT_DEATH(ExFreePoolWithTag(block, TAG_P), "STOP 0x000000C2: freed with tag 'EncP' but allocated with 'EncS'");
  // Only the child stopped, so here the block is still allocated and is freed with its own tag.
  ExFreePoolWithTag(block, TAG_S);
}

TEST_F(PoolTest, FreeingTwiceOrAForeignPointerIsABugCheck) {
  void* block = ExAllocatePoolWithTag(NonPagedPool, 16, TAG_S);
  ExFreePoolWithTag(block, TAG_S);
  // A freed block is no longer known, so a second free gets the same stop as a pointer that was
  // never allocated.
  EXPECT_DEATH(ExFreePoolWithTag(block, TAG_S), "STOP 0x000000C2: freeing a pointer that is not an allocated pool block");
  UCHAR onStack[32];
  // A stack address inside a local array is refused the same way; the expected text matches only
  // the start of the message.
  EXPECT_DEATH(ExFreePoolWithTag(onStack + 16, TAG_S), "STOP 0x000000C2: freeing a pointer that is not");
}

TEST_F(PoolTest, PagedPoolAboveApcLevelIsABugCheck) {
  // The raised scope is inside the death statement, so only the child runs at DISPATCH_LEVEL.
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
  // The parent's block was never freed by the death statement, so it is freed here at the allowed
  // level.
  ExFreePoolWithTag(block, TAG_S);
}

// --- Fault injection ----------------------------------------------------------------------------

// Allocates (creates, maps) one object of the kind; its status, STATUS_SUCCESS if it was granted
// (and is released again).
NTSTATUS TryAllocate(standin::Allocation kind, PDRIVER_OBJECT driver) {
  static UCHAR buffer[64];
  // Each case releases what it obtained before returning, so repeated calls only advance the
  // counts. Pool, IRP and MDL failures show up as null and are turned into
  // STATUS_INSUFFICIENT_RESOURCES.
  switch (kind) {
    case standin::Allocation::Pool: {
      void* block = ExAllocatePoolWithTag(NonPagedPool, 8, TAG_S);
      if (block) ExFreePoolWithTag(block, TAG_S);
      return block ? STATUS_SUCCESS : STATUS_INSUFFICIENT_RESOURCES;
    }
    case standin::Allocation::Irp: {
      PIRP irp = IoAllocateIrp(1, FALSE);
      if (irp) IoFreeIrp(irp);
      return irp ? STATUS_SUCCESS : STATUS_INSUFFICIENT_RESOURCES;
    }
    case standin::Allocation::Mdl: {
      PMDL mdl = IoAllocateMdl(buffer, sizeof buffer, FALSE, FALSE, nullptr);
      if (mdl) IoFreeMdl(mdl);
      return mdl ? STATUS_SUCCESS : STATUS_INSUFFICIENT_RESOURCES;
    }
    case standin::Allocation::Device: {
      PDEVICE_OBJECT device = nullptr;
      const NTSTATUS status = IoCreateDevice(driver, 0, nullptr, FILE_DEVICE_DISK, 0, FALSE, &device);
      if (NT_SUCCESS(status)) IoDeleteDevice(device);
      return status;
    }
    case standin::Allocation::SymbolicLink: {
      UNICODE_STRING link;
      UNICODE_STRING target;
      RtlInitUnicodeString(&link, u"\\DosDevices\\Tried");
      RtlInitUnicodeString(&target, u"\\Device\\Tried");
      const NTSTATUS status = IoCreateSymbolicLink(&link, &target);
      if (NT_SUCCESS(status)) IoDeleteSymbolicLink(&link);
      return status;
    }
    case standin::Allocation::Mapping: {
      // The user buffer is mapped, described by an MDL and locked before the system address is
      // asked for. The address is only tested for null, after every step has been undone in
      // reverse.
      const ULONG user = standin::MapUserBuffer(buffer, sizeof buffer);
      PMDL mdl = IoAllocateMdl(UserAddressToPointer(user), sizeof buffer, FALSE, FALSE, nullptr);
      MmProbeAndLockPages(mdl, KernelMode, IoReadAccess);
      const PVOID mapped = MmGetSystemAddressForMdlSafe(mdl, NormalPagePriority);
      MmUnlockPages(mdl);
      IoFreeMdl(mdl);
      standin::UnmapUserBuffer(user);
      return mapped ? STATUS_SUCCESS : STATUS_INSUFFICIENT_RESOURCES;
    }
  }
  return STATUS_UNSUCCESSFUL;
}

// Device and link creation fail with the status the harness names; the others with null.
TEST_F(PoolTest, OnlyTheNthAllocationOfTheNamedKindFailsAndOnlyOnce) {
  using standin::Allocation;
  PDRIVER_OBJECT driver = standin::CreateDriverObject(u"\\Driver\\Faulted");
  for (const Allocation kind : {Allocation::Pool, Allocation::Irp, Allocation::Mdl, Allocation::Device,
                                Allocation::SymbolicLink, Allocation::Mapping}) {
    SCOPED_TRACE(static_cast<int>(kind));
    standin::StartScenario();
    // The given status is what device and link creation return; the other kinds fail with null.
    standin::FailNthAllocation(kind, 2, STATUS_ACCESS_DENIED);
    // The other kind advances a different counter, so its two calls must neither fail nor bring
    // the named kind to its second allocation. The kind's own second call fails and its third
    // succeeds; the failed try also counts, which gives 3.
    const Allocation other = kind == Allocation::Pool ? Allocation::Irp : Allocation::Pool;
    const bool namedStatus = kind == Allocation::Device || kind == Allocation::SymbolicLink;
    EXPECT_EQ(TryAllocate(other, driver), STATUS_SUCCESS);
    EXPECT_EQ(TryAllocate(other, driver), STATUS_SUCCESS);
    EXPECT_EQ(TryAllocate(kind, driver), STATUS_SUCCESS);
    EXPECT_EQ(TryAllocate(kind, driver), namedStatus ? STATUS_ACCESS_DENIED : STATUS_INSUFFICIENT_RESOURCES);
    EXPECT_EQ(TryAllocate(kind, driver), STATUS_SUCCESS);
    EXPECT_EQ(standin::AllocationCount(kind), 3U);
  }
  standin::DeleteDriverObject(driver);
}

TEST_F(PoolTest, StartScenarioForgetsCountsAndPendingFaults) {
  EXPECT_EQ(TryAllocate(standin::Allocation::Pool, nullptr), STATUS_SUCCESS);
  // StartScenario drops this pending fault and the earlier count, so the count reads 0 and both
  // later pool allocations succeed.
  standin::FailNthAllocation(standin::Allocation::Pool, 2);
  standin::StartScenario();
  EXPECT_EQ(standin::AllocationCount(standin::Allocation::Pool), 0U);
  EXPECT_EQ(TryAllocate(standin::Allocation::Pool, nullptr), STATUS_SUCCESS);
  EXPECT_EQ(TryAllocate(standin::Allocation::Pool, nullptr), STATUS_SUCCESS);
}

TEST_F(PoolTest, TheStandInsOwnObjectsAreNotCountedAsPool) {
  PDRIVER_OBJECT driver = standin::CreateDriverObject(u"\\Driver\\Counted");
  PDEVICE_OBJECT device = nullptr;
  ASSERT_EQ(IoCreateDevice(driver, 256, nullptr, FILE_DEVICE_DISK, 0, FALSE, &device), STATUS_SUCCESS);
  // Creating a device with a 256-byte extension adds nothing to the Pool count.
  EXPECT_EQ(standin::AllocationCount(standin::Allocation::Pool), 0U);
  IoDeleteDevice(device);
  standin::DeleteDriverObject(driver);
}

}  // namespace
