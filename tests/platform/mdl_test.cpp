// MDLs over kernel and simulated user memory: description, probing and locking (guarded and not),
// mapping, partial MDLs and the checks.
#include <array>
#include <cstdint>
#include <vector>

#include "platform/wdm.h"
#include "tests/support/platform_fixture.h"

namespace {

PVOID UserPointer(ULONG userAddress) { return reinterpret_cast<PVOID>(static_cast<ULONG_PTR>(userAddress)); }
ULONG_PTR Address(const void* pointer) { return reinterpret_cast<ULONG_PTR>(pointer); }

class MdlTest : public PlatformTest {
 protected:
  void SetUp() override {
    PlatformTest::SetUp();
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    // Three pages of host memory starting 0x123 bytes into a page.
    hostData_ = hostPages_.data() + (PAGE_SIZE - Address(hostPages_.data()) % PAGE_SIZE) % PAGE_SIZE + 0x123;
    for (ULONG i = 0; i < LENGTH; ++i) hostData_[i] = static_cast<UCHAR>(i * 7);
    user_ = standin::MapUserBuffer(hostData_, LENGTH);
  }
  void TearDown() override {
    standin::UnmapUserBuffer(user_);
    PlatformTest::TearDown();
  }

  static constexpr ULONG LENGTH = 2 * PAGE_SIZE;
  std::vector<UCHAR> hostPages_ = std::vector<UCHAR>(4 * PAGE_SIZE);
  UCHAR* hostData_ = nullptr;
  ULONG user_ = 0;
};

TEST_F(MdlTest, UserAddressesKeepTheHostOffsetWithinThePage) {
  EXPECT_LT(user_, 0x80000000U);
  EXPECT_EQ(user_ & 0xFFF, Address(hostData_) & 0xFFF);
  EXPECT_TRUE(standin::IsUserAddress(UserPointer(user_)));
  EXPECT_FALSE(standin::IsUserAddress(hostData_));
  std::array<UCHAR, 100> small{};
  const ULONG second = standin::MapUserBuffer(small.data(), small.size());
  EXPECT_GE(second, user_ + LENGTH) << "mappings must not overlap";
  standin::UnmapUserBuffer(second);
}

TEST_F(MdlTest, AllocatedMdlDescribesTheRangeAndJoinsTheIrp) {
  PIRP irp = IoAllocateIrp(1, FALSE);
  PMDL primary = IoAllocateMdl(hostData_ + 10, 5000, FALSE, FALSE, irp);
  PMDL secondary = IoAllocateMdl(hostData_, 16, TRUE, FALSE, irp);
  ASSERT_NE(primary, nullptr);
  EXPECT_EQ(Address(primary->StartVa), (Address(hostData_) + 10) & ~ULONG_PTR{0xFFF});
  EXPECT_EQ(primary->ByteOffset, (Address(hostData_) + 10) & 0xFFF);
  EXPECT_EQ(primary->ByteCount, 5000U);
  EXPECT_EQ(MmGetMdlVirtualAddress(primary), hostData_ + 10);
  EXPECT_EQ(primary->Process, nullptr);
  EXPECT_EQ(irp->MdlAddress, primary);
  EXPECT_EQ(primary->Next, secondary);
  PMDL user = IoAllocateMdl(UserPointer(user_), 64, FALSE, FALSE, nullptr);
  EXPECT_NE(user->Process, nullptr);
  IoFreeMdl(user);
  IoFreeMdl(secondary);
  IoFreeMdl(primary);
  IoFreeIrp(irp);
}

// Locking and mapping an MDL yields the host address of its first byte, for kernel and user
// memory alike; writes through the mapping reach the caller's buffer.
TEST_F(MdlTest, LockedPagesMapToTheHostBytes) {
  struct Case {
    const char* Name;
    PVOID Address;
  };
  for (const Case& c : {Case{"kernel", hostData_ + 5}, Case{"user", UserPointer(user_ + 5)}}) {
    SCOPED_TRACE(c.Name);
    PMDL mdl = IoAllocateMdl(c.Address, LENGTH - 5, FALSE, FALSE, nullptr);
    ASSERT_EQ(MmProbeAndLockPagesGuarded(mdl, KernelMode, IoModifyAccess), STATUS_SUCCESS);
    EXPECT_TRUE(mdl->MdlFlags & MDL_PAGES_LOCKED);
    auto* mapped = static_cast<PUCHAR>(MmGetSystemAddressForMdlSafe(mdl, NormalPagePriority));
    EXPECT_EQ(mapped, hostData_ + 5);
    EXPECT_TRUE(mdl->MdlFlags & MDL_MAPPED_TO_SYSTEM_VA);
    EXPECT_EQ(MmGetSystemAddressForMdlSafe(mdl, NormalPagePriority), mapped);
    mapped[0] = 0xAB;
    EXPECT_EQ(hostData_[5], 0xAB);
    MmUnlockPages(mdl);  // unmaps too
    EXPECT_EQ(mdl->MdlFlags & (MDL_PAGES_LOCKED | MDL_MAPPED_TO_SYSTEM_VA), 0);
    IoFreeMdl(mdl);
  }
}

// A long run (a fuzzer's hundreds of thousands of pass-through requests) maps far more than the
// 2 GiB of simulated user space in all, though never much at once: ranges given back must be used
// again, never over a range still mapped.
TEST_F(MdlTest, UnmappedUserRangesAreUsedAgain) {
  std::vector<UCHAR> big(64 << 20);
  for (ULONG round = 0; round < 40; ++round) {  // 2.5 GiB mapped and unmapped in all
    SCOPED_TRACE(round);
    const ULONG user = standin::MapUserBuffer(big.data(), static_cast<ULONG>(big.size()));
    const ULONG_PTR start = user;
    const ULONG_PTR end = start + big.size();
    EXPECT_TRUE(end <= user_ || start >= ULONG_PTR{user_} + LENGTH) << "overlaps the range still mapped";
    big[round] = static_cast<UCHAR>(round + 1);
    PMDL mdl = IoAllocateMdl(UserPointer(user + round), 1, FALSE, FALSE, nullptr);
    ASSERT_EQ(MmProbeAndLockPagesGuarded(mdl, KernelMode, IoReadAccess), STATUS_SUCCESS);
    EXPECT_EQ(*static_cast<PUCHAR>(MmGetSystemAddressForMdlSafe(mdl, NormalPagePriority)), round + 1);
    MmUnlockPages(mdl);
    IoFreeMdl(mdl);
    standin::UnmapUserBuffer(user);
  }
  PMDL mdl = IoAllocateMdl(UserPointer(user_), LENGTH, FALSE, FALSE, nullptr);
  ASSERT_EQ(MmProbeAndLockPagesGuarded(mdl, KernelMode, IoReadAccess), STATUS_SUCCESS);
  EXPECT_EQ(MmGetSystemAddressForMdlSafe(mdl, NormalPagePriority), hostData_);
  MmUnlockPages(mdl);
  IoFreeMdl(mdl);
}

TEST_F(MdlTest, NonPagedPoolMdlNeedsNoLocking) {
  PMDL mdl = IoAllocateMdl(hostData_, 100, FALSE, FALSE, nullptr);
  MmBuildMdlForNonPagedPool(mdl);
  EXPECT_TRUE(mdl->MdlFlags & MDL_SOURCE_IS_NONPAGED_POOL);
  EXPECT_EQ(MmGetSystemAddressForMdlSafe(mdl, NormalPagePriority), hostData_);
  IoFreeMdl(mdl);
}

// An MDL in the caller's own memory describes its range as an allocated one does, is no allocated
// MDL (not counted, not to be freed), and a stale one is rewritten whole.
TEST_F(MdlTest, CallerOwnedMdlDescribesItsRangeAndIsNotAnAllocation) {
  const SIZE_T bytes = MmSizeOfMdl(hostData_, LENGTH);
  EXPECT_EQ(bytes, sizeof(MDL) + 3 * sizeof(ULONG_PTR));  // two pages starting 0x123 into a page
  std::vector<ULONG_PTR> space(bytes / sizeof(ULONG_PTR), ~ULONG_PTR{0});
  auto* mdl = reinterpret_cast<PMDL>(space.data());
  MmInitializeMdl(mdl, hostData_, LENGTH);
  EXPECT_EQ(mdl->Next, nullptr);
  EXPECT_EQ(mdl->MdlFlags, 0);
  EXPECT_EQ(mdl->Size, static_cast<SHORT>(bytes));
  EXPECT_EQ(MmGetMdlVirtualAddress(mdl), hostData_);
  EXPECT_EQ(MmGetMdlByteOffset(mdl), 0x123U);
  EXPECT_EQ(MmGetMdlByteCount(mdl), LENGTH);
  MmBuildMdlForNonPagedPool(mdl);
  EXPECT_EQ(MmGetSystemAddressForMdlSafe(mdl, NormalPagePriority), hostData_);
  EXPECT_EQ(standin::OutstandingMdls(), 0U);
  EXPECT_DEATH(IoFreeMdl(mdl), "STOP 0x0000004E: IoFreeMdl of an MDL that is not allocated");
}

// The room set aside for an MDL over any buffer of a length is the largest MmSizeOfMdl of that
// length over every start in a page, and no more: lengths of whole pages and of pages and a byte
// or two, where the last start in a page needs one page entry more than the first.
TEST_F(MdlTest, RoomForAnMdlAnywhereIsTheLargestSizeOverEveryStart) {
  for (const SIZE_T length : {SIZE_T{0}, SIZE_T{1}, SIZE_T{2}, SIZE_T{PAGE_SIZE}, SIZE_T{PAGE_SIZE + 1},
                              SIZE_T{PAGE_SIZE + 2}, SIZE_T{3 * PAGE_SIZE - 1}, SIZE_T{64 * 1024}}) {
    SIZE_T largest = 0;
    for (ULONG_PTR start = 0; start < PAGE_SIZE; ++start) {
      const SIZE_T size = MmSizeOfMdl(reinterpret_cast<PVOID>(0x10000 + start), length);
      largest = size > largest ? size : largest;
    }
    EXPECT_EQ(MmSizeOfMdlAnywhere(length), largest) << length << " bytes";
  }
  static_assert(MmSizeOfMdlAnywhere(64 * 1024) == sizeof(MDL) + 17 * sizeof(ULONG_PTR));
}

// Accessibility is per page: a range fails to probe if any page it touches is inaccessible, and
// a failed guarded probe locks nothing, so the MDL can be freed directly.
TEST_F(MdlTest, GuardedProbeOfAnInaccessibleUserRangeFailsAndLocksNothing) {
  const ULONG secondPage = (user_ & ~0xFFFU) + PAGE_SIZE;
  standin::SetUserPagesAccessible(secondPage, 1, false);
  struct Case {
    const char* Name;
    ULONG Address;
    ULONG Length;
    NTSTATUS Expected;
  };
  const Case cases[] = {
      {"first page only", user_, secondPage - user_, STATUS_SUCCESS},
      {"runs into the second page", user_, secondPage - user_ + 1, STATUS_ACCESS_VIOLATION},
      {"inside the second page", secondPage + 8, 8, STATUS_ACCESS_VIOLATION},
      {"third page only", secondPage + PAGE_SIZE, 16, STATUS_SUCCESS},
      {"past the end of the buffer", user_ + LENGTH - 4, 8, STATUS_ACCESS_VIOLATION},
      {"unmapped user address", 0x7FF00000, 16, STATUS_ACCESS_VIOLATION},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.Name);
    PMDL mdl = IoAllocateMdl(UserPointer(c.Address), c.Length, FALSE, FALSE, nullptr);
    EXPECT_EQ(MmProbeAndLockPagesGuarded(mdl, KernelMode, IoWriteAccess), c.Expected);
    EXPECT_EQ((mdl->MdlFlags & MDL_PAGES_LOCKED) != 0, c.Expected == STATUS_SUCCESS);
    if (mdl->MdlFlags & MDL_PAGES_LOCKED) MmUnlockPages(mdl);
    IoFreeMdl(mdl);
  }
  standin::SetUserRangeAccessible(user_, true);
  PMDL whole = IoAllocateMdl(UserPointer(user_), LENGTH, FALSE, FALSE, nullptr);
  EXPECT_EQ(MmProbeAndLockPagesGuarded(whole, KernelMode, IoReadAccess), STATUS_SUCCESS);
  MmUnlockPages(whole);
  IoFreeMdl(whole);
}

TEST_F(MdlTest, MappingAUserRangeThatBecameInaccessibleFailsSoftly) {
  PMDL mdl = IoAllocateMdl(UserPointer(user_), 64, FALSE, FALSE, nullptr);
  ASSERT_EQ(MmProbeAndLockPagesGuarded(mdl, KernelMode, IoReadAccess), STATUS_SUCCESS);
  standin::SetUserRangeAccessible(user_, false);
  EXPECT_EQ(MmMapLockedPagesSpecifyCache(mdl, KernelMode, MmCached, nullptr, FALSE, NormalPagePriority), nullptr);
  EXPECT_FALSE(mdl->MdlFlags & MDL_MAPPED_TO_SYSTEM_VA);
  MmUnlockPages(mdl);
  IoFreeMdl(mdl);
}

// A partial MDL over part of a locked MDL maps to the host bytes of its own range, whether the
// source was already mapped, was built for pool, or was locked but not mapped.
TEST_F(MdlTest, PartialMdlMapsToItsOwnPartOfTheSource) {
  enum class Source { KernelPool, UserLockedMapped, UserLockedUnmapped, KernelLockedUnmapped };
  for (const Source source :
       {Source::KernelPool, Source::UserLockedMapped, Source::UserLockedUnmapped, Source::KernelLockedUnmapped}) {
    SCOPED_TRACE(static_cast<int>(source));
    const bool user = source == Source::UserLockedMapped || source == Source::UserLockedUnmapped;
    PUCHAR base = user ? static_cast<PUCHAR>(UserPointer(user_)) : hostData_;
    PMDL whole = IoAllocateMdl(base, LENGTH, FALSE, FALSE, nullptr);
    if (source == Source::KernelPool) {
      MmBuildMdlForNonPagedPool(whole);
    } else {
      MmProbeAndLockPages(whole, KernelMode, IoModifyAccess);
    }
    if (source == Source::UserLockedMapped) MmMapLockedPages(whole, KernelMode);

    const ULONG offset = PAGE_SIZE + 0x40;
    PMDL part = IoAllocateMdl(base, LENGTH, FALSE, FALSE, nullptr);
    IoBuildPartialMdl(whole, part, base + offset, 512);
    EXPECT_TRUE(part->MdlFlags & MDL_PARTIAL);
    EXPECT_EQ(MmGetMdlVirtualAddress(part), base + offset);
    EXPECT_EQ(part->ByteCount, 512U);
    EXPECT_EQ(MmGetSystemAddressForMdlSafe(part, NormalPagePriority), hostData_ + offset);
    if (part->MdlFlags & MDL_PARTIAL_HAS_BEEN_MAPPED) MmUnmapLockedPages(part->MappedSystemVa, part);
    IoFreeMdl(part);
    if (source != Source::KernelPool) MmUnlockPages(whole);
    IoFreeMdl(whole);
  }
}

TEST_F(MdlTest, PartialMdlOfZeroLengthRunsToTheEndOfTheSource) {
  PMDL whole = IoAllocateMdl(hostData_, LENGTH, FALSE, FALSE, nullptr);
  MmBuildMdlForNonPagedPool(whole);
  PMDL part = IoAllocateMdl(hostData_, LENGTH, FALSE, FALSE, nullptr);
  IoBuildPartialMdl(whole, part, hostData_ + 100, 0);
  EXPECT_EQ(part->ByteCount, LENGTH - 100);
  IoFreeMdl(part);
  IoFreeMdl(whole);
}

// --- The checks ----------------------------------------------------------------------------------

TEST_F(MdlTest, UnguardedProbeOfAnInaccessibleBufferIsABugCheck) {
  standin::SetUserRangeAccessible(user_, false);
  PMDL mdl = IoAllocateMdl(UserPointer(user_), 64, FALSE, FALSE, nullptr);
  EXPECT_DEATH(MmProbeAndLockPages(mdl, KernelMode, IoReadAccess),
               "STOP 0x0000001E: access violation probing an inaccessible user buffer");
  IoFreeMdl(mdl);
}

TEST_F(MdlTest, MappingPagesThatAreNotLockedIsABugCheck) {
  PMDL mdl = IoAllocateMdl(UserPointer(user_), 64, FALSE, FALSE, nullptr);
  EXPECT_DEATH(MmGetSystemAddressForMdlSafe(mdl, NormalPagePriority), "STOP 0x0000004E: mapping pages that are not locked");
  IoFreeMdl(mdl);
}

TEST_F(MdlTest, FreeingAnMdlWithLockedPagesIsABugCheck) {
  PMDL mdl = IoAllocateMdl(hostData_, 64, FALSE, FALSE, nullptr);
  MmProbeAndLockPages(mdl, KernelMode, IoReadAccess);
  EXPECT_DEATH(IoFreeMdl(mdl), "STOP 0x000000CB: MDL freed with its pages still locked");
  MmUnlockPages(mdl);
  IoFreeMdl(mdl);
}

TEST_F(MdlTest, PartialMdlOutsideItsSourceIsABugCheck) {
  PMDL whole = IoAllocateMdl(hostData_ + 100, 200, FALSE, FALSE, nullptr);
  MmBuildMdlForNonPagedPool(whole);
  PMDL part = IoAllocateMdl(hostData_, 64, FALSE, FALSE, nullptr);
  EXPECT_DEATH(IoBuildPartialMdl(whole, part, hostData_ + 50, 10), "STOP 0x0000004E: IoBuildPartialMdl address outside");
  EXPECT_DEATH(IoBuildPartialMdl(whole, part, hostData_ + 250, 100), "STOP 0x0000004E: IoBuildPartialMdl range runs past");
  IoFreeMdl(part);
  IoFreeMdl(whole);
}

TEST_F(MdlTest, PartialMdlOfAnUnlockedSourceIsABugCheck) {
  PMDL whole = IoAllocateMdl(hostData_, 200, FALSE, FALSE, nullptr);
  PMDL part = IoAllocateMdl(hostData_, 64, FALSE, FALSE, nullptr);
  EXPECT_DEATH(IoBuildPartialMdl(whole, part, hostData_, 10), "STOP 0x0000004E: IoBuildPartialMdl from a source whose pages are not locked");
  IoFreeMdl(part);
  IoFreeMdl(whole);
}

}  // namespace
