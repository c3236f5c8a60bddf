// A stand-in for the Plug and Play manager: loads drivers through their DriverEntry, builds disk
// stacks (PDO of a simulated device, the filter's AddDevice, the class driver's FDO on top) and
// sends Plug and Play and power requests to the top of a stack, waiting for their completion.
#pragma once

#include <functional>
#include <map>
#include <memory>
#include <string>

#include "platform/wdm.h"
#include "system/class_driver.h"
#include "system/port_driver.h"

namespace sim {

class SimulatedDevice;

// The devices of one disk stack, bottom to top.
class PnpStack {
 public:
  PDEVICE_OBJECT Pdo() const { return pdo_; }
  // The device the filter's AddDevice attached, or null (no filter, AddDevice failed, or removed).
  PDEVICE_OBJECT FilterDevice() const { return filter_; }
  PDRIVER_OBJECT FilterDriver() const { return filterDriver_; }
  // What the filter's AddDevice returned (STATUS_SUCCESS when there is no filter).
  NTSTATUS AddDeviceStatus() const { return addDeviceStatus_; }
  ClassDevice& Class() { return *class_; }
  // The class FDO, where requests from above enter; null after removal.
  PDEVICE_OBJECT Top() const { return class_ ? class_->Fdo() : nullptr; }
  bool Removed() const { return removed_; }

 private:
  friend class PnpManager;
  PDEVICE_OBJECT pdo_ = nullptr;
  PDEVICE_OBJECT filter_ = nullptr;
  PDRIVER_OBJECT filterDriver_ = nullptr;
  NTSTATUS addDeviceStatus_ = STATUS_SUCCESS;
  std::unique_ptr<ClassDevice> class_;
  bool removed_ = false;
};

// Result of a Plug and Play or power request.
struct PnpResult {
  NTSTATUS Status = STATUS_PENDING;  // the request's final IoStatus.Status
  ULONG_PTR Information = 0;
  NTSTATUS Returned = STATUS_PENDING;  // what the top driver's dispatch routine returned
};

class PnpManager {
 public:
  // Creates the port driver and the class driver.
  PnpManager();
  // Unloads every driver still loaded. Stacks must have been removed and PDOs deleted before.
  ~PnpManager();
  PnpManager(const PnpManager&) = delete;
  PnpManager& operator=(const PnpManager&) = delete;

  PortDriver& Port() { return port_; }
  ClassDriver& Class() { return class_; }

  // Loads a driver: creates its driver object (named `name`) and calls `entry` with it and the
  // service's registry path. Loading an entry that is loaded already only counts a reference.
  // Returns the driver object, or null when DriverEntry failed (its status in *status).
  PDRIVER_OBJECT LoadDriver(PDRIVER_INITIALIZE entry, std::u16string_view name = u"\\Driver\\Tarnwall",
                            NTSTATUS* status = nullptr);
  // Drops a reference; the last one calls the driver's unload routine and deletes its driver
  // object (its devices must be gone).
  void UnloadDriver(PDRIVER_INITIALIZE entry);
  // The driver object of a loaded entry, or null.
  PDRIVER_OBJECT LoadedDriver(PDRIVER_INITIALIZE entry) const;

  // Builds the stack over `pdo`: the filter driver's AddDevice (when `filter` is a loaded driver
  // object), then the class FDO on top. If AddDevice fails the FDO attaches directly to the PDO.
  // Null if the class FDO could not be created.
  std::unique_ptr<PnpStack> BuildStack(PDEVICE_OBJECT pdo, PDRIVER_OBJECT filter);

  // Plug and Play requests, sent to the top of the stack at PASSIVE_LEVEL; each waits for
  // completion (also when the stack pends the request) and returns the final status.
  PnpResult Start(PnpStack& stack);
  PnpResult QueryStop(PnpStack& stack);
  PnpResult Stop(PnpStack& stack);
  PnpResult CancelStop(PnpStack& stack);
  PnpResult QueryRemove(PnpStack& stack);
  PnpResult CancelRemove(PnpStack& stack);
  PnpResult SurpriseRemoval(PnpStack& stack);
  // Removal: every driver of the stack tears its device down; the PDO stays until the port
  // driver deletes it. Afterwards the stack is marked removed.
  PnpResult Remove(PnpStack& stack);
  PnpResult UsageNotification(PnpStack& stack, DEVICE_USAGE_NOTIFICATION_TYPE type, bool inPath);
  // Any minor function; `setup` may fill the stack location's parameters.
  PnpResult SendPnp(PnpStack& stack, UCHAR minor, const std::function<void(PIO_STACK_LOCATION)>& setup = {});
  // A power request (IRP_MN_SET_POWER, IRP_MN_QUERY_POWER, ...): type 0 system, 1 device power.
  PnpResult SendPower(PnpStack& stack, UCHAR minor, ULONG powerType, ULONG powerState);

  // Sends an IRP of `major`/`minor` to `target` and waits for it; the request's IoStatus starts as
  // `initialStatus`. Used by the calls above.
  static PnpResult SendAndWait(PDEVICE_OBJECT target, UCHAR major, UCHAR minor, NTSTATUS initialStatus,
                               const std::function<void(PIO_STACK_LOCATION)>& setup);

 private:
  struct Loaded {
    PDRIVER_OBJECT Driver = nullptr;
    unsigned References = 0;
  };
  void Unload(Loaded& loaded);

  PortDriver port_;
  ClassDriver class_;
  std::map<PDRIVER_INITIALIZE, Loaded> drivers_;
};

}  // namespace sim
