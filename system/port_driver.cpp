// The simulated bus's port driver: routes every request on a PDO to its SimulatedDevice.
#include "system/port_driver.h"

#include <stdexcept>

#include "platform/harness.h"
#include "system/object_names.h"
#include "system/simulated_device.h"

namespace sim {
namespace {

// The PDO's extension holds only the owning device.
struct PdoExtension {
  SimulatedDevice* Device;
};

// Every major function lands here; the PDO's extension yields the owning device.
NTSTATUS PortDispatch(PDEVICE_OBJECT deviceObject, PIRP irp) {
  return static_cast<PdoExtension*>(deviceObject->DeviceExtension)->Device->Dispatch(irp);
}

}  // namespace

// A free name lets each manager's port driver exist alongside the others.
PortDriver::PortDriver() : driver_(standin::CreateDriverObject(FreeObjectName(u"\\Driver\\TarnwallPort"))) {
  for (auto& routine : driver_->MajorFunction) routine = PortDispatch;
}

PortDriver::~PortDriver() {
  // A non-null DeviceObject means a PDO is still on the driver's device list.
  if (driver_->DeviceObject) {
    standin::BugCheck(DRIVER_VERIFIER_IOMANAGER_VIOLATION, "port driver unloaded while a simulated device exists");
  }
  standin::DeleteDriverObject(driver_);
}

PDEVICE_OBJECT PortDriver::CreatePdo(SimulatedDevice& device, DEVICE_TYPE type, ULONG characteristics, ULONG flags) {
  // The index advances even when creation fails. FreeObjectName skips names already taken by other
  // port drivers, whose indices also start at 0.
  const std::u16string name = FreeObjectName(u"\\Device\\TarnwallPort" + standin::ToU16(std::to_string(nextIndex_++)));
  UNICODE_STRING unicodeName;
  RtlInitUnicodeString(&unicodeName, name.c_str());
  PDEVICE_OBJECT pdo = nullptr;
  if (!NT_SUCCESS(IoCreateDevice(driver_, sizeof(PdoExtension), &unicodeName, type, characteristics, FALSE, &pdo))) {
    return nullptr;
  }
  static_cast<PdoExtension*>(pdo->DeviceExtension)->Device = &device;
  pdo->Flags |= flags;
  pdo->Flags &= ~DO_DEVICE_INITIALIZING;
  return pdo;
}

SimulatedDevice& PortDriver::DeviceOf(PDEVICE_OBJECT pdo) {
  return *static_cast<PdoExtension*>(pdo->DeviceExtension)->Device;
}

void PortDriver::DeletePdo(PDEVICE_OBJECT pdo) {
  // A non-null AttachedDevice means a filter device or class FDO still sits on the PDO.
  if (pdo->AttachedDevice) {
    standin::BugCheck(DRIVER_VERIFIER_IOMANAGER_VIOLATION,
                      "simulated device deleted while its stack is still attached (send the removal first)");
  }
  IoDeleteDevice(pdo);
}

}  // namespace sim
