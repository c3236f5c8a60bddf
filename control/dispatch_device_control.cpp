// DispatchDeviceControl: forwards control requests until the control interface takes them over.
#include "control/dispatch_device_control.h"

#include "driver/filter_extension.h"
#include "driver/request_lock.h"

NTSTATUS DispatchDeviceControl(PDEVICE_OBJECT deviceObject, PIRP irp) {
  FilterExtension* extension = GetFilterExtension(deviceObject);
  NTSTATUS status = AcquireRequestLock(extension, irp);
  if (!NT_SUCCESS(status)) {
    return status;
  }
  return ForwardHoldingLock(extension, irp);
}
