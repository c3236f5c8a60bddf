// One call that builds a whole disk stack for tests and tools: a simulated device over a backing
// store, the filter driver (or none), the class driver's FDO, started; and tears it all down again.
//
//   sim::DiskStack stack({.Device = {.Kind = sim::Personality::RemovableDisk}, .Filter = DriverEntry});
//   std::vector<UCHAR> block(512);
//   auto result = stack.Class().Read(0, 1, block);
//   auto info = stack.Control().Call(code, input, 64);   // sent down the disk stack
#pragma once

#include <memory>

#include "platform/wdm.h"
#include "system/backing_store.h"
#include "system/class_driver.h"
#include "system/device_control.h"
#include "system/pnp_manager.h"
#include "system/simulated_device.h"

namespace sim {

struct DiskStackOptions {
  DeviceConfig Device;
  // The medium's store; null gives a zeroed MemoryStore of DefaultMediumBytes(Device.Kind).
  std::shared_ptr<BackingStore> Store;
  MediumOptions Medium;
  bool MediumPresent = true;
  // The filter driver's entry; null builds the stack without a filter.
  PDRIVER_INITIALIZE Filter = nullptr;
  // Send the start request after building.
  bool Start = true;
};

class DiskStack {
 public:
  // Builds the stack in a Plug and Play manager of its own.
  explicit DiskStack(DiskStackOptions options);
  // Builds the stack in a shared manager (several disks, one loaded filter driver).
  DiskStack(PnpManager& pnp, DiskStackOptions options);
  // Removes the stack (if not yet removed), deletes the PDO (the device's workers are joined) and
  // releases the filter driver, which is unloaded with its last stack.
  ~DiskStack();
  DiskStack(const DiskStack&) = delete;
  DiskStack& operator=(const DiskStack&) = delete;

  SimulatedDevice& Device() { return *device_; }
  ClassDevice& Class() { return stack_->Class(); }
  // A device-control caller whose default target is the class FDO.
  DeviceControlCaller& Control() { return control_; }
  PnpManager& Pnp() { return *pnp_; }
  PnpStack& Stack() { return *stack_; }

  // The filter device AddDevice attached (null without filter, after a failed AddDevice or removal).
  PDEVICE_OBJECT FilterDevice() const { return stack_->FilterDevice(); }
  PDRIVER_OBJECT FilterDriver() const { return filterDriver_; }
  NTSTATUS AddDeviceStatus() const { return stack_->AddDeviceStatus(); }
  // The start request's status (STATUS_PENDING when the stack was not started).
  NTSTATUS StartStatus() const { return startStatus_; }

  // Sends the removal now; the destructor then only deletes the PDO and unloads.
  PnpResult Remove();

 private:
  void Build(DiskStackOptions options);

  std::unique_ptr<PnpManager> ownPnp_;
  PnpManager* pnp_ = nullptr;
  PDRIVER_INITIALIZE filterEntry_ = nullptr;
  PDRIVER_OBJECT filterDriver_ = nullptr;
  std::unique_ptr<SimulatedDevice> device_;
  std::unique_ptr<PnpStack> stack_;
  DeviceControlCaller control_;
  NTSTATUS startStatus_ = STATUS_PENDING;
};

}  // namespace sim
