// The Plug and Play manager stand-in: driver loading, stack building and Plug and Play requests.
#include "system/pnp_manager.h"

#include "platform/harness.h"
#include "system/object_names.h"
#include "system/request_wait.h"

namespace sim {
namespace {

// Returning STATUS_MORE_PROCESSING_REQUIRED halts completion, so the IRP stays with SendAndWait,
// which reads its IoStatus and then frees it.
NTSTATUS SignalEvent(PDEVICE_OBJECT, PIRP, PVOID context) {
  KeSetEvent(static_cast<PKEVENT>(context), IO_NO_INCREMENT, FALSE);
  return STATUS_MORE_PROCESSING_REQUIRED;
}

}  // namespace

PnpManager::PnpManager() = default;

// Unloads each remaining driver whatever its reference count.
PnpManager::~PnpManager() {
  for (auto& [entry, loaded] : drivers_) Unload(loaded);
  drivers_.clear();
}

// Drivers are keyed by entry pointer. A repeated load reports success and ignores `name`.
PDRIVER_OBJECT PnpManager::LoadDriver(PDRIVER_INITIALIZE entry, std::u16string_view name, NTSTATUS* status) {
  if (status) *status = STATUS_SUCCESS;
  auto found = drivers_.find(entry);
  if (found != drivers_.end()) {
    ++found->second.References;
    return found->second.Driver;
  }
  // A free name lets several managers each load the same driver.
  PDRIVER_OBJECT driver = standin::CreateDriverObject(FreeObjectName(std::u16string(name)));
  // path must outlive the call, since registryPath points into its characters.
  std::u16string path = u"\\REGISTRY\\MACHINE\\SYSTEM\\CurrentControlSet\\Services\\Tarnwall";
  UNICODE_STRING registryPath;
  RtlInitUnicodeString(&registryPath, path.c_str());
  const NTSTATUS result = entry(driver, &registryPath);
  if (status) *status = result;
  // A failed load records nothing, so a later load runs DriverEntry again.
  if (!NT_SUCCESS(result)) {
    standin::DeleteDriverObject(driver);
    return nullptr;
  }
  drivers_[entry] = Loaded{driver, 1};
  return driver;
}

void PnpManager::UnloadDriver(PDRIVER_INITIALIZE entry) {
  auto found = drivers_.find(entry);
  // Unknown entries are ignored. Loaded twice, the first unload takes the count from 2 to 1 and
  // returns; the second reaches 0 and unloads.
  if (found == drivers_.end() || --found->second.References > 0) return;
  Unload(found->second);
  drivers_.erase(found);
}

PDRIVER_OBJECT PnpManager::LoadedDriver(PDRIVER_INITIALIZE entry) const {
  auto found = drivers_.find(entry);
  return found == drivers_.end() ? nullptr : found->second.Driver;
}

void PnpManager::Unload(Loaded& loaded) {
  // The unload routine is optional; the driver object is deleted either way.
  if (loaded.Driver->DriverUnload) loaded.Driver->DriverUnload(loaded.Driver);
  standin::DeleteDriverObject(loaded.Driver);
  loaded.Driver = nullptr;
}

std::unique_ptr<PnpStack> PnpManager::BuildStack(PDEVICE_OBJECT pdo, PDRIVER_OBJECT filter) {
  auto stack = std::make_unique<PnpStack>();
  stack->pdo_ = pdo;
  stack->filterDriver_ = filter;
  if (filter) {
    PDRIVER_ADD_DEVICE addDevice = filter->DriverExtension->AddDevice;
    // A filter without AddDevice records STATUS_NOT_IMPLEMENTED, and the stack is built without a
    // filter device.
    stack->addDeviceStatus_ = addDevice ? addDevice(filter, pdo) : STATUS_NOT_IMPLEMENTED;
    // The topmost device differs from the PDO only if AddDevice attached something; the reference
    // this call takes is dropped at once.
    PDEVICE_OBJECT top = IoGetAttachedDeviceReference(pdo);
    if (top != pdo) stack->filter_ = top;
    ObDereferenceObject(top);
  }
  // Added after the filter, so the class FDO sits on top of whatever is attached.
  stack->class_ = class_.AddDevice(pdo);
  if (!stack->class_) {
    // If the class FDO fails, a removal sent straight to the filter device lets the filter tear
    // down what it attached.
    if (stack->filter_) SendAndWait(stack->filter_, IRP_MJ_PNP, IRP_MN_REMOVE_DEVICE, STATUS_NOT_SUPPORTED, {});
    return nullptr;
  }
  return stack;
}

PnpResult PnpManager::SendAndWait(PDEVICE_OBJECT target, UCHAR major, UCHAR minor, NTSTATUS initialStatus,
                                  const std::function<void(PIO_STACK_LOCATION)>& setup) {
  PnpResult result;
  // A null target, as Top() gives without a class device, fails at once without an IRP.
  if (!target) {
    result.Status = result.Returned = STATUS_NO_SUCH_DEVICE;
    return result;
  }
  PIRP irp = IoAllocateIrp(target->StackSize, FALSE);
  if (!irp) {
    result.Status = result.Returned = STATUS_INSUFFICIENT_RESOURCES;
    return result;
  }
  // This is the status a request keeps when no driver in the stack sets IoStatus.
  irp->IoStatus.Status = initialStatus;
  KEVENT done;
  KeInitializeEvent(&done, NotificationEvent, FALSE);
  // The next location is filled because IoCallDriver advances to it, as for a caller above the
  // target.
  PIO_STACK_LOCATION next = IoGetNextIrpStackLocation(irp);
  next->MajorFunction = major;
  next->MinorFunction = minor;
  if (setup) setup(next);
  // Runs on success, error and cancel alike, so the event is always set.
  IoSetCompletionRoutine(irp, SignalEvent, &done, TRUE, TRUE, TRUE);
  result.Returned = IoCallDriver(target, irp);
  // Waits only when the request pended; otherwise the answer is checked.
  WaitForRequest(result.Returned, &done, irp, "Plug and Play manager");
  result.Status = irp->IoStatus.Status;
  result.Information = irp->IoStatus.Information;
  // Freeing here is allowed because completion was halted in SignalEvent.
  IoFreeIrp(irp);
  return result;
}

PnpResult PnpManager::SendPnp(PnpStack& stack, UCHAR minor, const std::function<void(PIO_STACK_LOCATION)>& setup) {
  return SendAndWait(stack.Top(), IRP_MJ_PNP, minor, STATUS_NOT_SUPPORTED, setup);
}

PnpResult PnpManager::Start(PnpStack& stack) { return SendPnp(stack, IRP_MN_START_DEVICE); }
PnpResult PnpManager::QueryStop(PnpStack& stack) { return SendPnp(stack, IRP_MN_QUERY_STOP_DEVICE); }
PnpResult PnpManager::Stop(PnpStack& stack) { return SendPnp(stack, IRP_MN_STOP_DEVICE); }
PnpResult PnpManager::CancelStop(PnpStack& stack) { return SendPnp(stack, IRP_MN_CANCEL_STOP_DEVICE); }
PnpResult PnpManager::QueryRemove(PnpStack& stack) { return SendPnp(stack, IRP_MN_QUERY_REMOVE_DEVICE); }
PnpResult PnpManager::CancelRemove(PnpStack& stack) { return SendPnp(stack, IRP_MN_CANCEL_REMOVE_DEVICE); }
PnpResult PnpManager::SurpriseRemoval(PnpStack& stack) { return SendPnp(stack, IRP_MN_SURPRISE_REMOVAL); }

PnpResult PnpManager::Remove(PnpStack& stack) {
  const PnpResult result = SendPnp(stack, IRP_MN_REMOVE_DEVICE);
  // The stack is marked removed even if the removal failed; filter_ is cleared since the filter's
  // device is gone.
  stack.removed_ = true;
  stack.filter_ = nullptr;
  return result;
}

PnpResult PnpManager::UsageNotification(PnpStack& stack, DEVICE_USAGE_NOTIFICATION_TYPE type, bool inPath) {
  // The lambda captures by reference, which holds because SendAndWait calls it before returning.
  return SendPnp(stack, IRP_MN_DEVICE_USAGE_NOTIFICATION, [&](PIO_STACK_LOCATION location) {
    location->Parameters.UsageNotification.InPath = inPath ? TRUE : FALSE;
    location->Parameters.UsageNotification.Type = type;
  });
}

PnpResult PnpManager::SendPower(PnpStack& stack, UCHAR minor, ULONG powerType, ULONG powerState) {
  return SendAndWait(stack.Top(), IRP_MJ_POWER, minor, STATUS_NOT_SUPPORTED, [&](PIO_STACK_LOCATION location) {
    location->Parameters.Power.Type = powerType;
    location->Parameters.Power.State = powerState;
  });
}

}  // namespace sim
