// The "port driver" of the simulated bus: one driver object whose device objects are the physical
// device objects (PDOs) of simulated devices. Its dispatch routines hand every request to the
// SimulatedDevice that owns the PDO.
#pragma once

#include <string>

#include "platform/wdm.h"

namespace sim {

class SimulatedDevice;

class PortDriver {
 public:
  // Creates the driver object "\Driver\TarnwallPort".
  PortDriver();
  // Deletes the driver object; every PDO must be gone.
  ~PortDriver();
  PortDriver(const PortDriver&) = delete;
  PortDriver& operator=(const PortDriver&) = delete;

  PDRIVER_OBJECT DriverObject() const { return driver_; }

  // Creates a PDO named "\Device\TarnwallPortN" for `device` with the given type, characteristics
  // and flags (DO_DEVICE_INITIALIZING cleared). Null on failure.
  PDEVICE_OBJECT CreatePdo(SimulatedDevice& device, DEVICE_TYPE type, ULONG characteristics, ULONG flags);
  // Deletes a PDO: the bus reports the device gone. Nothing may be attached to it any more.
  void DeletePdo(PDEVICE_OBJECT pdo);
  // The simulated device a PDO of the port driver belongs to.
  static SimulatedDevice& DeviceOf(PDEVICE_OBJECT pdo);

 private:
  PDRIVER_OBJECT driver_ = nullptr;
  unsigned nextIndex_ = 0;
};

}  // namespace sim
