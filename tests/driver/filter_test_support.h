// What the driver's tests share: a fixture that builds disk stacks with the filter over small
// simulated media, and access to a filter device's record.
#pragma once

#include <atomic>
#include <functional>
#include <memory>
#include <string>

#include "device/filter_extension.h"
#include "driver/driver_entry.h"
#include "system/disk_stack.h"
#include "tests/support/platform_fixture.h"

namespace drivertest {

// Small enough that tests with dozens of disks stay cheap.
constexpr std::uint64_t SMALL_MEDIUM_BYTES = 64 * 1024;

// Options for a stack over a zeroed small medium, with the filter unless filter is false.
inline sim::DiskStackOptions StackOptions(sim::Personality kind = sim::Personality::FixedDisk, bool start = true) {
  sim::DiskStackOptions options;
  options.Device.Kind = kind;
  options.Store = std::make_shared<sim::MemoryStore>(SMALL_MEDIUM_BYTES);
  options.Filter = DriverEntry;
  options.Start = start;
  return options;
}

inline FilterExtension& ExtensionOf(PDEVICE_OBJECT filterDevice) { return *GetFilterExtension(filterDevice); }

inline std::u16string ShortNameOf(PDEVICE_OBJECT filterDevice) {
  return std::u16string(ExtensionOf(filterDevice).DeviceName);
}

// Holds of the filter's remove lock other than the device's own. A request that forgot to give its
// hold back would make removal wait forever; tests check this before they remove.
inline LONG RequestHolds(PDEVICE_OBJECT filterDevice) {
  return std::atomic_ref<LONG>(ExtensionOf(filterDevice).RemoveLock.IoCount).load() - 1;
}

// A filter device attached directly over a simulated device, with nothing above it: for requests
// that must enter the stack at the filter.
class BareFilterStack {
 public:
  explicit BareFilterStack(sim::DeviceConfig config = {}) {
    driver_ = pnp_.LoadDriver(DriverEntry);
    device_ = std::make_unique<sim::SimulatedDevice>(pnp_.Port(), config,
                                                     std::make_shared<sim::MemoryStore>(SMALL_MEDIUM_BYTES));
    addDeviceStatus_ = driver_->DriverExtension->AddDevice(driver_, device_->Pdo());
    filter_ = NT_SUCCESS(addDeviceStatus_) ? driver_->DeviceObject : nullptr;
  }
  ~BareFilterStack() {
    if (filter_ != nullptr) Remove();
    device_.reset();
    pnp_.UnloadDriver(DriverEntry);
  }
  BareFilterStack(const BareFilterStack&) = delete;
  BareFilterStack& operator=(const BareFilterStack&) = delete;

  PDEVICE_OBJECT Filter() const { return filter_; }
  sim::SimulatedDevice& Device() { return *device_; }
  NTSTATUS AddDeviceStatus() const { return addDeviceStatus_; }
  // Sends a Plug and Play request to the filter and waits for it.
  sim::PnpResult SendPnp(UCHAR minor, const std::function<void(PIO_STACK_LOCATION)>& setup = {}) {
    return sim::PnpManager::SendAndWait(filter_, IRP_MJ_PNP, minor, STATUS_NOT_SUPPORTED, setup);
  }
  sim::PnpResult Remove() {
    sim::PnpResult result = SendPnp(IRP_MN_REMOVE_DEVICE);
    filter_ = nullptr;
    return result;
  }

 private:
  sim::PnpManager pnp_;
  PDRIVER_OBJECT driver_ = nullptr;
  std::unique_ptr<sim::SimulatedDevice> device_;
  NTSTATUS addDeviceStatus_ = STATUS_PENDING;
  PDEVICE_OBJECT filter_ = nullptr;
};

}  // namespace drivertest
