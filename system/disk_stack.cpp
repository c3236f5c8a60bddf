// Building and tearing down a whole disk stack in one call.
#include "system/disk_stack.h"

#include <stdexcept>

namespace sim {

// ownPnp_ is declared before pnp_, so it is already constructed when pnp_ takes its address; the
// other constructor leaves ownPnp_ empty.
DiskStack::DiskStack(DiskStackOptions options) : ownPnp_(std::make_unique<PnpManager>()), pnp_(ownPnp_.get()) {
  Build(std::move(options));
}

DiskStack::DiskStack(PnpManager& pnp, DiskStackOptions options) : pnp_(&pnp) { Build(std::move(options)); }

void DiskStack::Build(DiskStackOptions options) {
  if (options.Filter) {
    filterDriver_ = pnp_->LoadDriver(options.Filter);
    // The entry is kept only when loading succeeded, so the destructor drops just a reference that
    // was really taken.
    if (filterDriver_) filterEntry_ = options.Filter;
  }
  std::shared_ptr<BackingStore> store = options.Store;
  if (!store) store = std::make_shared<MemoryStore>(DefaultMediumBytes(options.Device.Kind));
  // Without a medium the device receives a null store, although a default store was still made
  // above.
  device_ = std::make_unique<SimulatedDevice>(pnp_->Port(), options.Device, options.MediumPresent ? store : nullptr,
                                              options.Medium);
  stack_ = pnp_->BuildStack(device_->Pdo(), filterDriver_);
  if (!stack_) throw std::runtime_error("disk stack: the class driver's device could not be created");
  control_.SetDefaultTarget(ControlTarget::Of(stack_->Top()));
  if (options.Start) startStatus_ = pnp_->Start(*stack_).Status;
}

// Order matters: the stack is removed before the device goes, because PortDriver::DeletePdo
// bug-checks while anything is attached to the PDO. The filter is unloaded last, once its devices
// are gone.
DiskStack::~DiskStack() {
  if (stack_ && !stack_->Removed()) pnp_->Remove(*stack_);
  stack_.reset();
  device_.reset();
  if (filterEntry_) pnp_->UnloadDriver(filterEntry_);
}

PnpResult DiskStack::Remove() {
  // A second removal is answered locally with STATUS_NO_SUCH_DEVICE in both status fields; no
  // request is sent.
  if (stack_->Removed()) return {STATUS_NO_SUCH_DEVICE, 0, STATUS_NO_SUCH_DEVICE};
  const PnpResult result = pnp_->Remove(*stack_);
  // Control() calls no longer default to the removed FDO.
  control_.SetDefaultTarget({});
  return result;
}

}  // namespace sim
