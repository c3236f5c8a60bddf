// The leak report and the test fixture built on it.
#include <gtest/gtest-spi.h>

#include "platform/wdm.h"
#include "tests/support/platform_fixture.h"

namespace {

using LeakReportTest = PlatformTest;

// The report prints each tag back as its four characters, as 'EncS' and 'EncP' below.
constexpr ULONG TAG_S = MakePoolTag("EncS");
constexpr ULONG TAG_P = MakePoolTag("EncP");

TEST_F(LeakReportTest, NamesEveryOutstandingKindWithPoolByTag) {
  void* a = ExAllocatePoolWithTag(NonPagedPool, 1000, TAG_S);
  void* b = ExAllocatePoolWithTag(NonPagedPool, 184, TAG_S);
  PIRP irp = IoAllocateIrp(2, FALSE);
  static UCHAR buffer[64];
  PMDL mdl = IoAllocateMdl(buffer, sizeof buffer, FALSE, FALSE, nullptr);
  // Locked pages add "(pages locked)" to the MDL's entry until MmUnlockPages.
  MmProbeAndLockPages(mdl, KernelMode, IoReadAccess);

  // Blocks of one tag are summed into one entry: 1000 + 184 = 1184 bytes in 2 blocks.
  EXPECT_EQ(standin::LeakReport(), "pool tag 'EncS': 2 blocks, 1184 bytes; 1 IRP; 1 MDL (pages locked)");

  MmUnlockPages(mdl);
  EXPECT_EQ(standin::LeakReport(), "pool tag 'EncS': 2 blocks, 1184 bytes; 1 IRP; 1 MDL");
  IoFreeMdl(mdl);
  IoFreeIrp(irp);
  ExFreePoolWithTag(a, TAG_S);
  void* c = ExAllocatePoolWithTag(NonPagedPool, 4096, TAG_P);
  // With one block left the entry says "1 block"; here 'EncP' is listed before 'EncS'.
  EXPECT_EQ(standin::LeakReport(), "pool tag 'EncP': 1 block, 4096 bytes; pool tag 'EncS': 1 block, 184 bytes");
  ExFreePoolWithTag(b, TAG_S);
  ExFreePoolWithTag(c, TAG_P);
  // An empty report means nothing is outstanding.
  EXPECT_EQ(standin::LeakReport(), "");
}

TEST_F(LeakReportTest, NamesDevicesFilesDriversAndUserMappings) {
  PDRIVER_OBJECT driver = standin::CreateDriverObject(u"\\Driver\\Leaky");
  UNICODE_STRING name;
  RtlInitUnicodeString(&name, u"\\Device\\Leaky0");
  PDEVICE_OBJECT device = nullptr;
  ASSERT_EQ(IoCreateDevice(driver, 0, &name, FILE_DEVICE_DISK, 0, FALSE, &device), STATUS_SUCCESS);
  PFILE_OBJECT file = nullptr;
  PDEVICE_OBJECT top = nullptr;
  // IoGetDeviceObjectPointer hands back a referenced file object, which the report counts until
  // ObDereferenceObject.
  ASSERT_EQ(IoGetDeviceObjectPointer(&name, FILE_ALL_ACCESS, &file, &top), STATUS_SUCCESS);
  UCHAR buffer[16];
  const ULONG user = standin::MapUserBuffer(buffer, sizeof buffer);

  EXPECT_EQ(standin::LeakReport(),
            "1 device object (\\Device\\Leaky0); 1 file object; 1 driver object; 1 user mapping");

  // Every object is given back so that the fixture's own end-of-test report finds nothing.
  standin::UnmapUserBuffer(user);
  ObDereferenceObject(file);
  IoDeleteDevice(device);
  standin::DeleteDriverObject(driver);
}

// What the fixture does at the end of a leaking test: report, then leave the leak out of later
// reports, while the block can still be freed normally.
struct LeakingTest : PlatformTest {
  // The empty body lets the fixture be built directly, and SetUp and TearDown are made public so
  // RunLeakingTest can call them around an allocation.
  void TestBody() override {}
  using PlatformTest::SetUp;
  using PlatformTest::TearDown;
};

// A global, so the block survives RunLeakingTest and this test can free it afterwards.
void* leakedBlock = nullptr;

void RunLeakingTest() {
  LeakingTest test;
  test.SetUp();
  leakedBlock = ExAllocatePoolWithTag(NonPagedPool, 24, TAG_S);
  test.TearDown();
}

TEST_F(LeakReportTest, FixtureFailsALeakingTestOnceAndRecovers) {
  // TearDown reports the leak as a nonfatal failure, which EXPECT_NONFATAL_FAILURE catches. The
  // report is empty afterwards, yet the block is still allocated and is freed below.
  EXPECT_NONFATAL_FAILURE(RunLeakingTest(), "outstanding at the end of the test: pool tag 'EncS': 1 block, 24 bytes");
  EXPECT_EQ(standin::LeakReport(), "");
  ExFreePoolWithTag(leakedBlock, TAG_S);
}

}  // namespace
