// CreateFilterDevice and its steps.
#include "driver/create_device.h"

#include "device/filter_extension.h"
#include "device/request_records.h"

namespace {

// Flags of the lower device that the devices above expect to see on the filter as well.
constexpr ULONG INHERITED_DEVICE_FLAGS = DO_BUFFERED_IO | DO_DIRECT_IO | DO_POWER_PAGABLE | DO_POWER_INRUSH;
static_assert(INHERITED_DEVICE_FLAGS == 0x6014);

// From driver model 1.0x20 on, a filter may be created as FILE_DEVICE_UNKNOWN and take the lower
// device's type when it attaches.
constexpr UCHAR WDM_MAJOR_CURRENT = 1;
constexpr UCHAR WDM_MINOR_CURRENT = 0x20;

// PASSIVE_LEVEL. The device type to create the filter device with: FILE_DEVICE_UNKNOWN on a
// current driver model; on an older one the type of the top device of physicalDevice's stack.
DEVICE_TYPE ChooseCreationDeviceType(PDEVICE_OBJECT physicalDevice) {
  if (IoIsWdmVersionAvailable(WDM_MAJOR_CURRENT, WDM_MINOR_CURRENT)) {
    return FILE_DEVICE_UNKNOWN;
  }
  PDEVICE_OBJECT topDevice = IoGetAttachedDeviceReference(physicalDevice);
  DEVICE_TYPE deviceType = topDevice->DeviceType;
  ObDereferenceObject(topDevice);
  return deviceType;
}

// PASSIVE_LEVEL. True when linkName resolves to a device that can be opened, i.e. another device
// already owns the name. A link whose device cannot be opened counts as free.
bool NameOwnedByOpenDevice(FilterNameBuffer& linkName) {
  UNICODE_STRING name;
  RtlInitUnicodeString(&name, linkName);
  PFILE_OBJECT fileObject = nullptr;
  PDEVICE_OBJECT deviceObject = nullptr;
  if (!NT_SUCCESS(IoGetDeviceObjectPointer(&name, FILE_ALL_ACCESS, &fileObject, &deviceObject))) {
    return false;
  }
  ObDereferenceObject(fileObject);
  return true;
}

// PASSIVE_LEVEL. Creates the device object named names.DeviceName with room for the record.
NTSTATUS CreateNamedDevice(PDRIVER_OBJECT driverObject, DEVICE_TYPE deviceType, FilterNames& names,
                           PDEVICE_OBJECT* device) {
  UNICODE_STRING deviceName;
  RtlInitUnicodeString(&deviceName, names.DeviceName);
  return IoCreateDevice(driverObject, sizeof(FilterExtension), &deviceName, deviceType, FILE_DEVICE_SECURE_OPEN,
                        FALSE, device);
}

// PASSIVE_LEVEL. Links names.LinkName to names.DeviceName; on failure deletes device, so that
// nothing of this instance is left behind.
NTSTATUS LinkNamedDevice(FilterNames& names, PDEVICE_OBJECT device) {
  UNICODE_STRING deviceName;
  UNICODE_STRING linkName;
  RtlInitUnicodeString(&deviceName, names.DeviceName);
  RtlInitUnicodeString(&linkName, names.LinkName);
  NTSTATUS status = IoCreateSymbolicLink(&linkName, &deviceName);
  if (!NT_SUCCESS(status)) {
    IoDeleteDevice(device);
  }
  return status;
}

// PASSIVE_LEVEL. Tries instances 0..63 in order and creates the device and link of the first free
// one. Returns STATUS_SUCCESS with *device and *instance set, the status of a link that failed for
// another reason than a taken name, or STATUS_INSUFFICIENT_RESOURCES when no instance worked.
NTSTATUS CreateFirstFreeInstance(PDRIVER_OBJECT driverObject, DEVICE_TYPE deviceType, FilterNames& names,
                                 PDEVICE_OBJECT* device, ULONG* instance) {
  for (ULONG candidate = 0; candidate < MAX_FILTER_INSTANCES; ++candidate) {
    BuildFilterNames(names, candidate);
    if (NameOwnedByOpenDevice(names.LinkName)) {
      continue;
    }
    if (!NT_SUCCESS(CreateNamedDevice(driverObject, deviceType, names, device))) {
      continue;
    }
    // A link name that is taken although it did not open (a link left behind by something else)
    // is skipped like a taken device name; failing here would keep this instance, and so every
    // later disk, from ever getting a filter.
    NTSTATUS status = LinkNamedDevice(names, *device);
    if (status != STATUS_OBJECT_NAME_COLLISION) {
      *instance = candidate;
      return status;
    }
  }
  return STATUS_INSUFFICIENT_RESOURCES;
}

// PASSIVE_LEVEL. Gives the attached filter device the properties of lowerDevice that the devices
// above it look at: its I/O and power flags, its device type and its characteristics.
void CopyLowerDeviceProperties(PDEVICE_OBJECT filterDevice, PDEVICE_OBJECT lowerDevice) {
  filterDevice->Flags |= lowerDevice->Flags & INHERITED_DEVICE_FLAGS;
  filterDevice->DeviceType = lowerDevice->DeviceType;
  filterDevice->Characteristics = lowerDevice->Characteristics;
}

// PASSIVE_LEVEL. Sets up the zeroed record of a new filter device.
void InitializeFilterExtension(FilterExtension* extension, PDEVICE_OBJECT filterDevice, PDEVICE_OBJECT lowerDevice,
                               PDEVICE_OBJECT physicalDevice, ULONG instance, const FilterNames& names) {
  RtlZeroMemory(extension, sizeof(FilterExtension));
  extension->Self = filterDevice;
  extension->LowerDevice = lowerDevice;
  extension->PhysicalDevice = physicalDevice;
  extension->PnpState = PNP_NOT_STARTED;
  extension->PreviousPnpState = PNP_NOT_STARTED;
  extension->Instance = instance;
  RtlCopyMemory(extension->DeviceName, names.ShortName, sizeof(extension->DeviceName));
  extension->InquiryData[0] = INQUIRY_NOT_FETCHED;
  IoInitializeRemoveLock(&extension->RemoveLock, EncS, 0, 0);
  KeInitializeEvent(&extension->ControlLock, SynchronizationEvent, TRUE);
  KeInitializeSpinLock(&extension->StateLock);
  InitializeRequestLists(extension);
}

}  // namespace

NTSTATUS CreateFilterDevice(PDRIVER_OBJECT driverObject, PDEVICE_OBJECT physicalDeviceObject) {
  DEVICE_TYPE deviceType = ChooseCreationDeviceType(physicalDeviceObject);
  FilterNames names;
  PDEVICE_OBJECT filterDevice = nullptr;
  ULONG instance = 0;
  NTSTATUS status = CreateFirstFreeInstance(driverObject, deviceType, names, &filterDevice, &instance);
  if (!NT_SUCCESS(status)) {
    return status;
  }
  PDEVICE_OBJECT lowerDevice = IoAttachDeviceToDeviceStack(filterDevice, physicalDeviceObject);
  if (lowerDevice == nullptr) {
    UNICODE_STRING linkName;
    RtlInitUnicodeString(&linkName, names.LinkName);
    IoDeleteSymbolicLink(&linkName);
    IoDeleteDevice(filterDevice);
    return STATUS_UNSUCCESSFUL;
  }
  CopyLowerDeviceProperties(filterDevice, lowerDevice);
  InitializeFilterExtension(GetFilterExtension(filterDevice), filterDevice, lowerDevice, physicalDeviceObject,
                            instance, names);
  filterDevice->Flags &= ~DO_DEVICE_INITIALIZING;
  return STATUS_SUCCESS;
}
