// DispatchPower: the filter does not take part in power management, it only lets requests through.
#include "driver/power.h"

#include "device/filter_extension.h"
#include "device/request_lock.h"

NTSTATUS DispatchPower(PDEVICE_OBJECT deviceObject, PIRP irp) {
  FilterExtension* extension = GetFilterExtension(deviceObject);
  // Every power request must let the next one start, also one the filter refuses.
  PoStartNextPowerIrp(irp);
  NTSTATUS status = AcquireRequestLock(extension, irp);
  if (!NT_SUCCESS(status)) {
    return status;
  }
  IoSkipCurrentIrpStackLocation(irp);
  status = PoCallDriver(extension->LowerDevice, irp);
  IoReleaseRemoveLock(&extension->RemoveLock, irp);
  return status;
}
