// Driver, device and file objects: creation, deletion, reference counts and device stacks.
//
// A device object's memory lives until IoDeleteDevice has been called, the last counted reference
// (from IoGetAttachedDeviceReference, ObReferenceObject or a file object) has been dropped and no
// device is attached above it any more. The last rule matters on removal: a filter passes the
// removal down, detaches from the device below and deletes itself while the device above it has not
// yet detached; that device's pointer to it stays valid until it does.
#include <cstdlib>
#include <map>
#include <mutex>
#include <new>
#include <unordered_map>
#include <unordered_set>

#include "platform/src/internal.h"

namespace {

// Type codes stored in the Type field of each object made here; FreeDevice sets a device's Type to
// 0 before freeing it.
constexpr SHORT IO_TYPE_DRIVER = 4;
constexpr SHORT IO_TYPE_DEVICE = 3;
constexpr SHORT IO_TYPE_FILE = 5;
constexpr SIZE_T EXTENSION_ALIGNMENT = 16;

// One heap allocation holds the driver object, its extension and the string its DriverName points
// into, so the name buffer lives exactly as long as the object.
struct DriverBlock {
  DRIVER_OBJECT Driver;
  DRIVER_EXTENSION Extension;
  std::u16string Name;
  bool Abandoned;
};

// Only the abandoned mark, which the leak report skips.
struct FileRecord {
  bool Abandoned;
};

// Devices, drivers and file objects, all under one lock (taken before the namespace's own lock).
std::mutex objectMutex;
// Every allocated device not yet freed, deleted ones still held by references or an upper device
// included; RequireLiveDevice checks pointers against it.
std::unordered_set<PDEVICE_OBJECT> liveDevices;
std::map<PDRIVER_OBJECT, DriverBlock*> liveDrivers;
std::unordered_map<PFILE_OBJECT, FileRecord> liveFiles;
// IoGetDeviceObjectPointer results since the last ResetOpenCounts.
standin::DeviceOpenCounts openCounts{};

// Default for every major function of a new driver object: it fails and completes the request, so
// an unset slot does not leave a request uncompleted.
NTSTATUS InvalidDeviceRequest(PDEVICE_OBJECT, PIRP irp) {
  irp->IoStatus.Status = STATUS_INVALID_DEVICE_REQUEST;
  irp->IoStatus.Information = 0;
  IofCompleteRequest(irp, IO_NO_INCREMENT);
  return STATUS_INVALID_DEVICE_REQUEST;
}

SIZE_T DeviceHeadSize() {
  // Rounds the head up to EXTENSION_ALIGNMENT: a 200-byte head would become 208.
  return (sizeof(DEVICE_OBJECT) + EXTENSION_ALIGNMENT - 1) / EXTENSION_ALIGNMENT * EXTENSION_ALIGNMENT;
}

DEVOBJ_EXTENSION* Private(PDEVICE_OBJECT device) { return device->DeviceObjectExtension; }

void RequireLiveDevice(PDEVICE_OBJECT device, const char* operation) {
  if (!liveDevices.count(device)) {
    standin::BugCheck(DRIVER_VERIFIER_IOMANAGER_VIOLATION,
                      std::string(operation) + " on a pointer that is not a live device object");
  }
}

void FreeDevice(PDEVICE_OBJECT device) {
  device->Type = 0;
  liveDevices.erase(device);
  // The private extension is a separate object reached through the device, so it is deleted before
  // the device block is freed.
  delete Private(device);
  std::free(device);
}

// Frees a deleted device once nothing refers to it any more.
void FreeIfUnused(PDEVICE_OBJECT device) {
  // Deleted, unreferenced and with nothing above: IoDeleteDevice, DropDeviceReference and
  // IoDetachDevice each call this after changing one of these, so whichever comes last frees the
  // device.
  if (Private(device)->Deleted && device->ReferenceCount == 0 && !device->AttachedDevice) FreeDevice(device);
}

// Drops one counted reference; the memory goes once the device is deleted and unreferenced.
void DropDeviceReference(PDEVICE_OBJECT device) {
  // A count already at zero means more drops than references; it stops rather than go negative.
  if (device->ReferenceCount <= 0) {
    standin::BugCheck(DRIVER_VERIFIER_IOMANAGER_VIOLATION, "device object dereferenced more often than referenced");
  }
  --device->ReferenceCount;
  FreeIfUnused(device);
}

PDEVICE_OBJECT TopOfStack(PDEVICE_OBJECT device) {
  while (device->AttachedDevice) device = device->AttachedDevice;
  return device;
}

void UnlinkFromDriver(PDEVICE_OBJECT device) {
  // Walks the driver's singly linked list by pointer to link, so removing the head and a middle
  // entry are the same step; a device not in the list leaves it unchanged.
  PDEVICE_OBJECT* link = &device->DriverObject->DeviceObject;
  while (*link && *link != device) link = &(*link)->NextDevice;
  if (*link) *link = device->NextDevice;
  device->NextDevice = nullptr;
}

}  // namespace

NTSTATUS IoCreateDevice(PDRIVER_OBJECT driverObject, ULONG deviceExtensionSize, PUNICODE_STRING deviceName,
                        DEVICE_TYPE deviceType, ULONG deviceCharacteristics, BOOLEAN exclusive,
                        PDEVICE_OBJECT* deviceObject, CallSite where) {
  standin::internal::RequireIrql(PASSIVE_LEVEL, "IoCreateDevice", where);
  *deviceObject = nullptr;
  // A fault injected here fails the call before anything is allocated, leaving the out pointer
  // null.
  const NTSTATUS injected = standin::internal::InjectedFailure(standin::Allocation::Device);
  if (!NT_SUCCESS(injected)) return injected;
  const std::u16string name = standin::internal::FromUnicodeString(deviceName);
  // One zeroed block holds the device object and its extension: 100 bytes of extension gives
  // DeviceHeadSize() + 100, with the extension at offset DeviceHeadSize().
  auto* device = static_cast<PDEVICE_OBJECT>(std::calloc(1, DeviceHeadSize() + deviceExtensionSize));
  if (!device) return STATUS_INSUFFICIENT_RESOURCES;
  std::lock_guard lock(objectMutex);
  if (!name.empty()) {
    const NTSTATUS status = standin::internal::RegisterDeviceName(name, device);
    if (!NT_SUCCESS(status)) {
      std::free(device);
      return status;
    }
  }
  device->Type = IO_TYPE_DEVICE;
  device->Size = static_cast<USHORT>(sizeof(DEVICE_OBJECT) + deviceExtensionSize);
  device->DriverObject = driverObject;
  // New devices start with DO_DEVICE_INITIALIZING set; nothing here clears it.
  device->Flags = DO_DEVICE_INITIALIZING | (exclusive ? DO_EXCLUSIVE : 0);
  device->Characteristics = deviceCharacteristics;
  device->DeviceExtension = deviceExtensionSize ? reinterpret_cast<PUCHAR>(device) + DeviceHeadSize() : nullptr;
  device->DeviceType = deviceType;
  // A lone device needs one stack location; IoAttachDeviceToDeviceStack raises it to one more than
  // the device it lands on.
  device->StackSize = 1;
  device->DeviceObjectExtension = new DEVOBJ_EXTENSION{device, nullptr, false, false, name};
  device->NextDevice = driverObject->DeviceObject;
  driverObject->DeviceObject = device;
  liveDevices.insert(device);
  *deviceObject = device;
  return STATUS_SUCCESS;
}

void IoDeleteDevice(PDEVICE_OBJECT deviceObject, CallSite where) {
  standin::internal::RequireIrql(PASSIVE_LEVEL, "IoDeleteDevice", where);
  std::lock_guard lock(objectMutex);
  RequireLiveDevice(deviceObject, "IoDeleteDevice");
  DEVOBJ_EXTENSION* extension = Private(deviceObject);
  if (extension->Deleted) standin::BugCheck(DRIVER_VERIFIER_IOMANAGER_VIOLATION, "device object deleted twice");
  if (extension->AttachedTo) {
    standin::BugCheck(DRIVER_VERIFIER_IOMANAGER_VIOLATION,
                      "device object deleted while still attached to a lower device (detach first)");
  }
  // The name goes now, while the memory may stay for outstanding references or a device still
  // attached above.
  if (!extension->Name.empty()) standin::internal::RemoveObjectName(extension->Name, deviceObject);
  UnlinkFromDriver(deviceObject);
  // From here IoGetDeviceObjectPointer no longer finds it and nothing can be attached on top of
  // it.
  extension->Deleted = true;
  FreeIfUnused(deviceObject);
}

PDEVICE_OBJECT IoAttachDeviceToDeviceStack(PDEVICE_OBJECT sourceDevice, PDEVICE_OBJECT targetDevice,
                                           CallSite where) {
  standin::internal::RequireIrql(PASSIVE_LEVEL, "IoAttachDeviceToDeviceStack", where);
  std::lock_guard lock(objectMutex);
  RequireLiveDevice(sourceDevice, "IoAttachDeviceToDeviceStack");
  RequireLiveDevice(targetDevice, "IoAttachDeviceToDeviceStack");
  // The source goes on the current top of the target's stack: with B attached above A, attaching C
  // to A puts C on B and returns B.
  PDEVICE_OBJECT top = TopOfStack(targetDevice);
  // Returns null without change when the top is deleted, the source is already attached elsewhere,
  // or the source already is that top.
  if (Private(top)->Deleted || Private(sourceDevice)->AttachedTo || top == sourceDevice) return nullptr;
  top->AttachedDevice = sourceDevice;
  Private(sourceDevice)->AttachedTo = top;
  // On a top with StackSize 2 the source gets 3.
  sourceDevice->StackSize = static_cast<CHAR>(top->StackSize + 1);
  return top;
}

void IoDetachDevice(PDEVICE_OBJECT targetDevice, CallSite where) {
  standin::internal::RequireIrql(PASSIVE_LEVEL, "IoDetachDevice", where);
  std::lock_guard lock(objectMutex);
  RequireLiveDevice(targetDevice, "IoDetachDevice");
  PDEVICE_OBJECT upper = targetDevice->AttachedDevice;
  if (!upper) standin::BugCheck(DRIVER_VERIFIER_IOMANAGER_VIOLATION, "IoDetachDevice with nothing attached");
  targetDevice->AttachedDevice = nullptr;
  Private(upper)->AttachedTo = nullptr;
  // Only the lower device can become freeable here: a deleted lower device kept alive by the one
  // above goes now.
  FreeIfUnused(targetDevice);
}

PDEVICE_OBJECT IoGetAttachedDeviceReference(PDEVICE_OBJECT deviceObject, CallSite where) {
  standin::internal::RequireIrql(DISPATCH_LEVEL, "IoGetAttachedDeviceReference", where);
  std::lock_guard lock(objectMutex);
  RequireLiveDevice(deviceObject, "IoGetAttachedDeviceReference");
  // A counted reference on the top of the stack, for the caller to drop with ObDereferenceObject.
  PDEVICE_OBJECT top = TopOfStack(deviceObject);
  ++top->ReferenceCount;
  return top;
}

PDEVICE_OBJECT IoGetLowerDevice(PDEVICE_OBJECT deviceObject) {
  std::lock_guard lock(objectMutex);
  RequireLiveDevice(deviceObject, "IoGetLowerDevice");
  // The device this one is attached to, or null at the bottom of a stack; no reference is taken.
  return Private(deviceObject)->AttachedTo;
}

NTSTATUS IoGetDeviceObjectPointer(PUNICODE_STRING objectName, ACCESS_MASK, PFILE_OBJECT* fileObject,
                                  PDEVICE_OBJECT* deviceObject, CallSite where) {
  standin::internal::RequireIrql(PASSIVE_LEVEL, "IoGetDeviceObjectPointer", where);
  const std::u16string name = standin::internal::FromUnicodeString(objectName);
  std::lock_guard lock(objectMutex);
  // Looked up under objectMutex, so IoDeleteDevice cannot run between the lookup and the reference
  // taken below.
  PDEVICE_OBJECT named = standin::internal::ResolveDeviceName(name);
  if (!named || Private(named)->Deleted) {
    ++openCounts.Failed;
    return STATUS_OBJECT_NAME_NOT_FOUND;
  }
  ++openCounts.Succeeded;
  // The file object holds a counted reference on the named device; the device returned is the top
  // of that device's stack and gets no reference of its own.
  auto* file = new FILE_OBJECT{IO_TYPE_FILE, static_cast<SHORT>(sizeof(FILE_OBJECT)), named};
  ++named->ReferenceCount;
  liveFiles[file] = FileRecord{false};
  *fileObject = file;
  *deviceObject = TopOfStack(named);
  return STATUS_SUCCESS;
}

void ObReferenceObject(PVOID object, CallSite where) {
  standin::internal::RequireIrql(DISPATCH_LEVEL, "ObReferenceObject", where);
  std::lock_guard lock(objectMutex);
  auto* device = static_cast<PDEVICE_OBJECT>(object);
  RequireLiveDevice(device, "ObReferenceObject");
  ++device->ReferenceCount;
}

void ObDereferenceObject(PVOID object, CallSite where) {
  standin::internal::RequireIrql(DISPATCH_LEVEL, "ObDereferenceObject", where);
  std::lock_guard lock(objectMutex);
  // A pointer among the live file objects is a file object, and freeing it drops its reference on
  // the device; anything else must be a live device.
  auto file = liveFiles.find(static_cast<PFILE_OBJECT>(object));
  if (file != liveFiles.end()) {
    PDEVICE_OBJECT device = file->first->DeviceObject;
    delete file->first;
    liveFiles.erase(file);
    DropDeviceReference(device);
    return;
  }
  auto* device = static_cast<PDEVICE_OBJECT>(object);
  RequireLiveDevice(device, "ObDereferenceObject");
  DropDeviceReference(device);
}

namespace standin {

PDRIVER_OBJECT CreateDriverObject(std::u16string_view name) {
  auto* block = new DriverBlock{};
  block->Name = std::u16string(name);
  PDRIVER_OBJECT driver = &block->Driver;
  driver->Type = IO_TYPE_DRIVER;
  driver->Size = static_cast<SHORT>(sizeof(DRIVER_OBJECT));
  driver->DriverExtension = &block->Extension;
  block->Extension.DriverObject = driver;
  // DriverName points into the block's own string, so it stays valid until DeleteDriverObject
  // deletes the block.
  driver->DriverName.Buffer = block->Name.data();
  driver->DriverName.Length = static_cast<USHORT>(block->Name.size() * sizeof(WCHAR));
  driver->DriverName.MaximumLength = driver->DriverName.Length;
  for (auto& routine : driver->MajorFunction) routine = InvalidDeviceRequest;
  std::lock_guard lock(objectMutex);
  // A non-empty name already registered stops the run; an empty name is never registered.
  if (!name.empty() && !NT_SUCCESS(internal::RegisterDriverName(name, driver))) {
    BugCheck(DRIVER_VERIFIER_IOMANAGER_VIOLATION, "driver object name already in use: " + ToUtf8(name));
  }
  liveDrivers[driver] = block;
  return driver;
}

void DeleteDriverObject(PDRIVER_OBJECT driverObject) {
  std::lock_guard lock(objectMutex);
  auto found = liveDrivers.find(driverObject);
  if (found == liveDrivers.end()) {
    BugCheck(DRIVER_VERIFIER_IOMANAGER_VIOLATION, "DeleteDriverObject on a pointer that is not a driver object");
  }
  // Each IoDeleteDevice unlinks its device from this list, so a driver object can only go once all
  // its devices are deleted.
  if (driverObject->DeviceObject) {
    BugCheck(DRIVER_VERIFIER_IOMANAGER_VIOLATION, "driver object deleted while it still has device objects");
  }
  internal::RemoveObjectName(found->second->Name, driverObject);
  delete found->second;
  liveDrivers.erase(found);
}

std::u16string DeviceName(PDEVICE_OBJECT deviceObject) {
  std::lock_guard lock(objectMutex);
  RequireLiveDevice(deviceObject, "DeviceName");
  return Private(deviceObject)->Name;
}

DeviceOpenCounts DeviceObjectPointerOpens() {
  std::lock_guard lock(objectMutex);
  return openCounts;
}

// Deleted devices still held by references or an upper device count here; those marked by
// AbandonObjects do not.
std::size_t OutstandingDevices() {
  std::lock_guard lock(objectMutex);
  std::size_t count = 0;
  for (PDEVICE_OBJECT device : liveDevices) count += Private(device)->Abandoned ? 0U : 1U;
  return count;
}

}  // namespace standin

namespace standin::internal {

// Appends one line per kind still alive and not abandoned, device names in parentheses when any
// have one; a kind with none adds nothing.
void ReportObjects(std::vector<std::string>& lines) {
  std::lock_guard lock(objectMutex);
  std::size_t devices = 0;
  std::string deviceNames;
  for (PDEVICE_OBJECT device : liveDevices) {
    if (Private(device)->Abandoned) continue;
    ++devices;
    const std::u16string& name = Private(device)->Name;
    if (!name.empty()) deviceNames += (deviceNames.empty() ? " (" : ", ") + ToUtf8(name);
  }
  if (devices) lines.push_back(Count(devices, "device object", "device objects") + deviceNames +
                               (deviceNames.empty() ? "" : ")"));
  std::size_t files = 0;
  for (const auto& [file, record] : liveFiles) files += record.Abandoned ? 0U : 1U;
  if (files) lines.push_back(Count(files, "file object", "file objects"));
  std::size_t drivers = 0;
  for (const auto& [driver, block] : liveDrivers) drivers += block->Abandoned ? 0U : 1U;
  if (drivers) lines.push_back(Count(drivers, "driver object", "driver objects"));
}

void ResetOpenCounts() {
  std::lock_guard lock(objectMutex);
  openCounts = DeviceOpenCounts{};
}

// Marks everything alive now so that ReportObjects and OutstandingDevices ignore it from then on;
// nothing is freed.
void AbandonObjects() {
  std::lock_guard lock(objectMutex);
  for (PDEVICE_OBJECT device : liveDevices) Private(device)->Abandoned = true;
  for (auto& [file, record] : liveFiles) record.Abandoned = true;
  for (auto& [driver, block] : liveDrivers) block->Abandoned = true;
}

}  // namespace standin::internal
