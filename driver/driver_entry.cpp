// DriverEntry and the routines it installs directly.
#include "driver/driver_entry.h"

#include "control/dispatch_device_control.h"
#include "device/request_lock.h"
#include "driver/create_device.h"
#include "driver/pnp.h"
#include "driver/power.h"
#include "format/locale.h"
#include "scsi/dispatch_scsi.h"

NTSTATUS DriverEntry(PDRIVER_OBJECT driverObject, PUNICODE_STRING registryPath) {
  (void)registryPath;
  // Every major function first goes to DispatchPassThrough, so any request type without its own
  // routine is passed down unchanged under the remove lock. The assignments below override four of
  // them.
  for (PDRIVER_DISPATCH& routine : driverObject->MajorFunction) {
    routine = DispatchPassThrough;
  }
  driverObject->MajorFunction[IRP_MJ_PNP] = DispatchPnp;
  driverObject->MajorFunction[IRP_MJ_POWER] = DispatchPower;
  driverObject->MajorFunction[IRP_MJ_DEVICE_CONTROL] = DispatchDeviceControl;
  // Internal device control carries the SCSI requests of the storage stack.
  driverObject->MajorFunction[IRP_MJ_INTERNAL_DEVICE_CONTROL] = DispatchScsi;
  driverObject->DriverExtension->AddDevice = AddDevice;
  driverObject->DriverUnload = FilterUnload;
  SelectLocale();
  return STATUS_SUCCESS;
}

NTSTATUS DispatchPassThrough(PDEVICE_OBJECT deviceObject, PIRP irp) {
  FilterExtension* extension = GetFilterExtension(deviceObject);
  NTSTATUS status = AcquireRequestLock(extension, irp);
  // On failure the request has already been completed with STATUS_DELETE_PENDING and must not be
  // touched again.
  if (!NT_SUCCESS(status)) {
    return status;
  }
  return PassDownReleasingLock(extension, irp);
}

NTSTATUS AddDevice(PDRIVER_OBJECT driverObject, PDEVICE_OBJECT physicalDeviceObject) {
  // The status goes back to the platform unchanged. On failure, CreateFilterDevice has already
  // deleted whatever it made for this instance.
  return CreateFilterDevice(driverObject, physicalDeviceObject);
}

void FilterUnload(PDRIVER_OBJECT driverObject) { (void)driverObject; }
