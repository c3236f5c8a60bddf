// The class driver's driver object, its FDO dispatch routines and FDO lifetime.
#include "system/class_driver.h"

#include "platform/harness.h"
#include "system/object_names.h"

namespace sim {
namespace {

// The FDO's extension: the C++ object that owns it and the device it is attached to.
struct ClassExtension {
  // Lets removal clear the owner's fdo_ and lower_, so ~ClassDevice does not detach or delete
  // again what removal already did.
  ClassDevice* Owner;
  PDEVICE_OBJECT Lower;
};

ClassExtension* ExtensionOf(PDEVICE_OBJECT fdo) { return static_cast<ClassExtension*>(fdo->DeviceExtension); }

// Stopping completion keeps the IRP with Pnp, which reads its status and completes it once more
// after the wait.
NTSTATUS SignalEvent(PDEVICE_OBJECT, PIRP, PVOID context) {
  KeSetEvent(static_cast<PKEVENT>(context), IO_NO_INCREMENT, FALSE);
  return STATUS_MORE_PROCESSING_REQUIRED;
}

// Skipping hands the current stack location to the lower driver unchanged, with no completion
// routine of this FDO.
NTSTATUS PassDown(PDEVICE_OBJECT fdo, PIRP irp) {
  IoSkipCurrentIrpStackLocation(irp);
  return IoCallDriver(ExtensionOf(fdo)->Lower, irp);
}

NTSTATUS PowerPassDown(PDEVICE_OBJECT fdo, PIRP irp) {
  // Lets the power manager start the next power IRP before this one is passed on.
  PoStartNextPowerIrp(irp);
  IoSkipCurrentIrpStackLocation(irp);
  return PoCallDriver(ExtensionOf(fdo)->Lower, irp);
}

}  // namespace

// Removal: the request goes down first and is waited for, so every driver below has torn its
// device down; then the FDO completes it, detaches and deletes itself.
struct ClassDispatch {
  static NTSTATUS Pnp(PDEVICE_OBJECT fdo, PIRP irp) {
    if (IoGetCurrentIrpStackLocation(irp)->MinorFunction != IRP_MN_REMOVE_DEVICE) return PassDown(fdo, irp);
    ClassExtension* extension = ExtensionOf(fdo);
    KEVENT lowerDone;
    KeInitializeEvent(&lowerDone, NotificationEvent, FALSE);
    // Copied rather than skipped because the completion routine goes into the next stack location.
    IoCopyCurrentIrpStackLocationToNext(irp);
    IoSetCompletionRoutine(irp, SignalEvent, &lowerDone, TRUE, TRUE, TRUE);
    // Any other return means the completion routine has already run and set the event, so no wait
    // is needed.
    if (IoCallDriver(extension->Lower, irp) == STATUS_PENDING) {
      KeWaitForSingleObject(&lowerDone, Executive, KernelMode, FALSE, nullptr);
    }
    // The status is taken before IoCompleteRequest, after which the IRP no longer belongs to this
    // routine.
    const NTSTATUS status = irp->IoStatus.Status;
    IoCompleteRequest(irp, IO_NO_INCREMENT);
    extension->Owner->fdo_ = nullptr;
    extension->Owner->lower_ = nullptr;
    IoDetachDevice(extension->Lower);
    IoDeleteDevice(fdo);
    return status;
  }
};

ClassDevice::~ClassDevice() {
  if (!fdo_) return;
  IoDetachDevice(lower_);
  IoDeleteDevice(fdo_);
}

ClassDriver::ClassDriver() : driver_(standin::CreateDriverObject(FreeObjectName(u"\\Driver\\Disk"))) {
  // Every major function passes down first; PnP and power then get routines of their own.
  for (auto& routine : driver_->MajorFunction) routine = PassDown;
  driver_->MajorFunction[IRP_MJ_PNP] = ClassDispatch::Pnp;
  driver_->MajorFunction[IRP_MJ_POWER] = PowerPassDown;
}

ClassDriver::~ClassDriver() {
  // A driver object that still lists a device means an FDO outlives its driver.
  if (driver_->DeviceObject) {
    standin::BugCheck(DRIVER_VERIFIER_IOMANAGER_VIOLATION, "class driver unloaded while one of its FDOs exists");
  }
  standin::DeleteDriverObject(driver_);
}

std::unique_ptr<ClassDevice> ClassDriver::AddDevice(PDEVICE_OBJECT pdo) {
  PDEVICE_OBJECT fdo = nullptr;
  if (!NT_SUCCESS(IoCreateDevice(driver_, sizeof(ClassExtension), nullptr, FILE_DEVICE_DISK, FILE_DEVICE_SECURE_OPEN,
                                 FALSE, &fdo))) {
    return nullptr;
  }
  // Returns the device on top of the stack, which may be a filter rather than pdo; on null the
  // unattached FDO is deleted.
  PDEVICE_OBJECT lower = IoAttachDeviceToDeviceStack(fdo, pdo);
  if (!lower) {
    IoDeleteDevice(fdo);
    return nullptr;
  }
  std::unique_ptr<ClassDevice> device(new ClassDevice());
  device->fdo_ = fdo;
  device->lower_ = lower;
  *ExtensionOf(fdo) = ClassExtension{device.get(), lower};
  fdo->Flags |= DO_POWER_PAGABLE | DO_DIRECT_IO;
  // Only the removable-media characteristic is taken from the device below.
  fdo->Characteristics |= lower->Characteristics & FILE_REMOVABLE_MEDIA;
  // Cleared last, once the extension and flags are set, so requests reach the FDO only when it is
  // ready.
  fdo->Flags &= ~DO_DEVICE_INITIALIZING;
  return device;
}

}  // namespace sim
