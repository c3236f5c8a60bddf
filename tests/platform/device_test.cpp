// Device objects: creation, the namespace of names and links, stacks, references and deletion.
#include <string>

#include "platform/wdm.h"
#include "tests/support/platform_fixture.h"

namespace {

// A counted string over a UTF-16 literal that lives as long as the object.
class Name {
 public:
  // The counted string points into text_, so a Name must stay alive for as long as any call reads
  // the UNICODE_STRING it hands out; every test keeps its Names as locals that outlive the calls.
  explicit Name(std::u16string text) : text_(std::move(text)) { RtlInitUnicodeString(&string_, text_.c_str()); }
  // Overloading unary & lets a test write &name and pass the counted string straight to the Io and
  // Rtl calls. Taking the address of the Name object itself would need std::addressof.
  PUNICODE_STRING operator&() { return &string_; }

 private:
  // Owns the UTF-16 characters that string_.Buffer refers to.
  std::u16string text_;
  UNICODE_STRING string_{};
};

// Each test gets a fresh driver object under a fixed name. That name takes a slot in the same
// namespace as devices and links, which NamesAreOneCaseInsensitiveNamespace relies on.
class DeviceTest : public PlatformTest {
 protected:
  void SetUp() override {
    PlatformTest::SetUp();
    // The bug-check tests use EXPECT_DEATH; the threadsafe style runs each death statement in a
    // freshly started process instead of a fork of this one.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    // Created after the base fixture is set up and deleted before it is torn down, so the driver
    // object never outlives the world it belongs to.
    driver_ = standin::CreateDriverObject(u"\\Driver\\DeviceTest");
  }
  void TearDown() override {
    standin::DeleteDriverObject(driver_);
    PlatformTest::TearDown();
  }

  // A null name makes an unnamed device. EXPECT rather than ASSERT lets a failed create return
  // null to the caller, which then checks the pointer itself.
  PDEVICE_OBJECT Create(const char16_t* name = nullptr, ULONG extensionSize = 0) {
    PDEVICE_OBJECT device = nullptr;
    Name deviceName(name ? name : u"");
    // FALSE asks for a non-exclusive device. The Name is built even when unnamed, but only passed
    // when a name was given.
    EXPECT_EQ(IoCreateDevice(driver_, extensionSize, name ? &deviceName : nullptr, FILE_DEVICE_DISK,
                             FILE_DEVICE_SECURE_OPEN, FALSE, &device),
              STATUS_SUCCESS);
    return device;
  }

  PDRIVER_OBJECT driver_ = nullptr;
};

TEST_F(DeviceTest, NewDeviceIsInitialisingWithAZeroedExtensionAndItsName) {
  PDEVICE_OBJECT device = Create(u"\\Device\\Disk0", 300);
  ASSERT_NE(device, nullptr);
  // The flag stays set until the driver clears it; creation sets no other flag.
  EXPECT_EQ(device->Flags, DO_DEVICE_INITIALIZING);
  // An unattached device needs one stack location. Attaching raises it, as
  // AttachingStacksDevicesAndCountsTheirLocations shows.
  EXPECT_EQ(device->StackSize, 1);
  EXPECT_EQ(device->DeviceType, FILE_DEVICE_DISK);
  EXPECT_EQ(device->Characteristics, FILE_DEVICE_SECURE_OPEN);
  EXPECT_EQ(device->DriverObject, driver_);
  // The driver's device list starts at the newest device, and deleting the only device empties it
  // again.
  EXPECT_EQ(driver_->DeviceObject, device);
  const auto* extension = static_cast<const UCHAR*>(device->DeviceExtension);
  ASSERT_NE(extension, nullptr);
  // Every one of the 300 extension bytes must read zero, and the failing index is reported.
  for (int i = 0; i < 300; ++i) ASSERT_EQ(extension[i], 0) << i;
  EXPECT_EQ(standin::DeviceName(device), u"\\Device\\Disk0");
  // The lookup spells the name in a different case and still finds it.
  EXPECT_TRUE(standin::ObjectNameExists(u"\\DEVICE\\disk0"));
  IoDeleteDevice(device);
  EXPECT_EQ(driver_->DeviceObject, nullptr);
  EXPECT_FALSE(standin::ObjectNameExists(u"\\Device\\Disk0"));
}

TEST_F(DeviceTest, NamesAreOneCaseInsensitiveNamespace) {
  PDEVICE_OBJECT device = Create(u"\\Device\\Filter_00");
  Name sameDevice(u"\\device\\FILTER_00");
  Name link(u"\\DosDevices\\Filter_00");
  PDEVICE_OBJECT second = nullptr;
  // Same name in another case: the create fails and leaves the out pointer null.
  EXPECT_EQ(IoCreateDevice(driver_, 0, &sameDevice, FILE_DEVICE_DISK, 0, FALSE, &second), STATUS_OBJECT_NAME_COLLISION);
  EXPECT_EQ(second, nullptr);
  Name deviceName(u"\\Device\\Filter_00");
  EXPECT_EQ(IoCreateSymbolicLink(&link, &deviceName), STATUS_SUCCESS);
  EXPECT_EQ(IoCreateSymbolicLink(&link, &deviceName), STATUS_OBJECT_NAME_COLLISION);
  Name linkAsDevice(u"\\DOSDEVICES\\filter_00");
  // A device may not take a name a link already holds, and the driver object's name below also
  // blocks a create.
  EXPECT_EQ(IoCreateDevice(driver_, 0, &linkAsDevice, FILE_DEVICE_DISK, 0, FALSE, &second), STATUS_OBJECT_NAME_COLLISION);
  Name driverName(u"\\Driver\\DeviceTest");
  EXPECT_EQ(IoCreateDevice(driver_, 0, &driverName, FILE_DEVICE_DISK, 0, FALSE, &second), STATUS_OBJECT_NAME_COLLISION);
  // Deleting through a differently cased spelling removes the link, so the original spelling is
  // then not found.
  EXPECT_EQ(IoDeleteSymbolicLink(&linkAsDevice), STATUS_SUCCESS);
  EXPECT_EQ(IoDeleteSymbolicLink(&link), STATUS_OBJECT_NAME_NOT_FOUND);
  EXPECT_EQ(IoDeleteSymbolicLink(&deviceName), STATUS_OBJECT_NAME_NOT_FOUND);  // not a link
  IoDeleteDevice(device);
}

TEST_F(DeviceTest, DeletingADeviceFreesItsNameForReuse) {
  PDEVICE_OBJECT device = Create(u"\\Device\\Filter_00");
  IoDeleteDevice(device);
  PDEVICE_OBJECT again = Create(u"\\Device\\Filter_00");
  EXPECT_NE(again, nullptr);
  IoDeleteDevice(again);
}

TEST_F(DeviceTest, OpeningANameFollowsLinksAndReturnsTheTopOfTheStack) {
  PDEVICE_OBJECT bottom = Create(u"\\Device\\Disk0");
  PDEVICE_OBJECT top = Create();
  // Attaching returns the device actually attached to, which for a single device is the target
  // itself.
  ASSERT_EQ(IoAttachDeviceToDeviceStack(top, bottom), bottom);
  Name link(u"\\DosDevices\\D"), target(u"\\Device\\Disk0");
  ASSERT_EQ(IoCreateSymbolicLink(&link, &target), STATUS_SUCCESS);

  PFILE_OBJECT file = nullptr;
  PDEVICE_OBJECT opened = nullptr;
  // The lookup goes through the link to Disk0, then returns the top of Disk0's stack, while the
  // file object stays on the named device.
  ASSERT_EQ(IoGetDeviceObjectPointer(&link, FILE_ALL_ACCESS, &file, &opened), STATUS_SUCCESS);
  EXPECT_EQ(opened, top);
  EXPECT_EQ(file->DeviceObject, bottom);
  // The reference is taken on the named (bottom) device, not on the top one, and dropping the file
  // object releases it.
  EXPECT_EQ(bottom->ReferenceCount, 1);
  ObDereferenceObject(file);
  EXPECT_EQ(bottom->ReferenceCount, 0);

  IoDeleteSymbolicLink(&link);
  // The argument is the lower device; this detaches the one attached above bottom.
  IoDetachDevice(bottom);
  IoDeleteDevice(top);
  IoDeleteDevice(bottom);
}

TEST_F(DeviceTest, MissingNamesAndDanglingLinksAreNotFound) {
  Name link(u"\\DosDevices\\Gone"), target(u"\\Device\\Gone"), missing(u"\\Device\\Never");
  PDEVICE_OBJECT device = Create(u"\\Device\\Gone");
  ASSERT_EQ(IoCreateSymbolicLink(&link, &target), STATUS_SUCCESS);
  IoDeleteDevice(device);
  PFILE_OBJECT file = nullptr;
  PDEVICE_OBJECT opened = nullptr;
  // The link still exists but its target is gone, so opening through it fails like a name that
  // never existed.
  EXPECT_EQ(IoGetDeviceObjectPointer(&link, FILE_ALL_ACCESS, &file, &opened), STATUS_OBJECT_NAME_NOT_FOUND);
  EXPECT_EQ(IoGetDeviceObjectPointer(&missing, FILE_ALL_ACCESS, &file, &opened), STATUS_OBJECT_NAME_NOT_FOUND);
  // Both failed opens are counted and nothing counts as a success.
  EXPECT_EQ(standin::DeviceObjectPointerOpens().Failed, 2U);
  EXPECT_EQ(standin::DeviceObjectPointerOpens().Succeeded, 0U);
  // The dangling link still holds its name until it is deleted.
  EXPECT_TRUE(standin::ObjectNameExists(u"\\DosDevices\\Gone"));
  EXPECT_EQ(IoDeleteSymbolicLink(&link), STATUS_SUCCESS);
}

TEST_F(DeviceTest, AttachingStacksDevicesAndCountsTheirLocations) {
  PDEVICE_OBJECT pdo = Create();
  // StackSize of an attached device is its lower device's plus one: pdo 2, filter 3, then disk 4.
  pdo->StackSize = 2;
  PDEVICE_OBJECT filter = Create();
  PDEVICE_OBJECT disk = Create();
  EXPECT_EQ(IoAttachDeviceToDeviceStack(filter, pdo), pdo);
  EXPECT_EQ(filter->StackSize, 3);
  // Attaching to the bottom of a stack attaches to its top.
  EXPECT_EQ(IoAttachDeviceToDeviceStack(disk, pdo), filter);
  EXPECT_EQ(disk->StackSize, 4);
  EXPECT_EQ(IoGetLowerDevice(disk), filter);
  EXPECT_EQ(pdo->AttachedDevice, filter);
  // disk already has a lower device, so a second attach is refused with null.
  EXPECT_EQ(IoAttachDeviceToDeviceStack(disk, pdo), nullptr);  // already attached

  // This walks from pdo up to the topmost device and takes a reference that must be dropped.
  PDEVICE_OBJECT referenced = IoGetAttachedDeviceReference(pdo);
  EXPECT_EQ(referenced, disk);
  ObDereferenceObject(referenced);

  // Detaches disk, the device above filter, leaving both sides unlinked.
  IoDetachDevice(filter);
  EXPECT_EQ(filter->AttachedDevice, nullptr);
  EXPECT_EQ(IoGetLowerDevice(disk), nullptr);
  IoDeleteDevice(disk);
  IoDetachDevice(pdo);
  IoDeleteDevice(filter);
  IoDeleteDevice(pdo);
}

// Removal order of a filter under a class device: the filter detaches from the device below and
// deletes itself while the class device is still attached above; its memory must stay valid for
// the class device until that one detaches too.
TEST_F(DeviceTest, DeletedDeviceLivesUntilTheDeviceAboveDetaches) {
  // Builds pdo, filter, disk. Then filter detaches from pdo and is deleted while disk stays
  // attached on top of it.
  PDEVICE_OBJECT pdo = Create();
  PDEVICE_OBJECT filter = Create();
  PDEVICE_OBJECT disk = Create();
  IoAttachDeviceToDeviceStack(filter, pdo);
  IoAttachDeviceToDeviceStack(disk, filter);
  IoDetachDevice(pdo);
  IoDeleteDevice(filter);
  // All three devices are still counted: the deleted filter is kept because disk still points to
  // it.
  EXPECT_EQ(standin::OutstandingDevices(), 3U);
  EXPECT_EQ(IoGetLowerDevice(disk), filter);
  IoDetachDevice(filter);
  // Detaching disk from filter releases the deleted filter's memory, leaving disk and pdo.
  EXPECT_EQ(standin::OutstandingDevices(), 2U);
  IoDeleteDevice(disk);
  IoDeleteDevice(pdo);
}

TEST_F(DeviceTest, ReferencesKeepADeletedDeviceUntilTheLastIsDropped) {
  PDEVICE_OBJECT device = Create(u"\\Device\\Held");
  Name name(u"\\Device\\Held");
  PFILE_OBJECT file = nullptr;
  PDEVICE_OBJECT opened = nullptr;
  ASSERT_EQ(IoGetDeviceObjectPointer(&name, FILE_ALL_ACCESS, &file, &opened), STATUS_SUCCESS);
  PDEVICE_OBJECT other = Create();
  IoDeleteDevice(device);
  // Deletion frees the name at once, even while a reference keeps the object.
  EXPECT_FALSE(standin::ObjectNameExists(u"\\Device\\Held"));
  // The deleted device is still held by the file object's reference; other is the second.
  EXPECT_EQ(standin::OutstandingDevices(), 2U);
  // Nothing can attach to a device that is being deleted.
  EXPECT_EQ(IoAttachDeviceToDeviceStack(other, device), nullptr);
  ObDereferenceObject(file);
  // Dropping the last reference frees the deleted device, leaving only other.
  EXPECT_EQ(standin::OutstandingDevices(), 1U);
  IoDeleteDevice(other);
}

TEST_F(DeviceTest, WdmVersionIsComparedAsMajorThenMinor) {
  struct Case {
    UCHAR Major, Minor;
    bool Available;
  };
  // Available means the requested version is at or below 1.0x10. Major is compared first, so
  // 0.0x90 passes and 2.0 fails whatever the minor.
  standin::SetWdmVersion(1, 0x10);
  for (const Case& c : {Case{1, 0x10, true}, Case{1, 0x20, false}, Case{0, 0x90, true}, Case{2, 0, false}}) {
    EXPECT_EQ(IoIsWdmVersionAvailable(c.Major, c.Minor) != FALSE, c.Available) << int{c.Major} << "." << int{c.Minor};
  }
  // After a reset the default version is 1.0x30: 1.0x30 is available, 1.0x31 is not.
  standin::ResetWorld();
  EXPECT_TRUE(IoIsWdmVersionAvailable(1, 0x30));
  EXPECT_FALSE(IoIsWdmVersionAvailable(1, 0x31));
}

TEST_F(DeviceTest, DeletingADeviceStillAttachedBelowIsABugCheck) {
  PDEVICE_OBJECT lower = Create();
  PDEVICE_OBJECT upper = Create();
  IoAttachDeviceToDeviceStack(upper, lower);
  // The bug check happens in the child process; this process still has upper attached and must
  // detach before deleting both.
  EXPECT_DEATH(IoDeleteDevice(upper), "STOP 0x000000C9: device object deleted while still attached to a lower device");
  IoDetachDevice(lower);
  IoDeleteDevice(upper);
  IoDeleteDevice(lower);
}

TEST_F(DeviceTest, DroppingAReferenceNeverTakenIsABugCheck) {
  PDEVICE_OBJECT device = Create();
  // No reference was ever taken on a freshly created device, so the first dereference already
  // underflows.
  EXPECT_DEATH(ObDereferenceObject(device), "STOP 0x000000C9: device object dereferenced more often than referenced");
  IoDeleteDevice(device);
}

TEST_F(DeviceTest, DeletingTwiceIsABugCheck) {
  PDEVICE_OBJECT device = Create();
  IoDeleteDevice(device);
  // After a successful delete the pointer no longer names a live device; the second call
  // bug-checks in the child.
  EXPECT_DEATH(IoDeleteDevice(device), "STOP 0x000000C9: IoDeleteDevice on a pointer that is not a live device object");
}

}  // namespace
