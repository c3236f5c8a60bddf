// DispatchDeviceControl: one handler per private code, pass-through to the SCSI classification,
// everything else to the lower device.
#include "control/dispatch_device_control.h"

#include "control/control_codes.h"
#include "control/info_operations.h"
#include "control/key_operations.h"
#include "control/pass_through.h"
#include "driver/filter_extension.h"
#include "driver/request_lock.h"

namespace {

using PrivateOperation = NTSTATUS (*)(FilterExtension* extension, PIRP irp);

struct PrivateCode {
  ULONG Code;
  PrivateOperation Operation;
};

constexpr PrivateCode PRIVATE_CODES[] = {
    {IOCTL_CRYPTVOL_GET_INFO, GetVolumeInfo},     {IOCTL_CRYPTVOL_GET_DEVICE_NAME, GetDeviceName},
    {IOCTL_CRYPTVOL_SET_KEY_MASK, SetKeyMask},    {IOCTL_CRYPTVOL_CREATE_VOLUME, CreateVolume},
    {IOCTL_CRYPTVOL_ERASE_VOLUME, EraseVolume},   {IOCTL_CRYPTVOL_UNLOCK, UnlockVolume},
    {IOCTL_CRYPTVOL_LOCK, LockVolume},            {IOCTL_CRYPTVOL_READ_NOTE, ReadNote},
    {IOCTL_CRYPTVOL_WRITE_NOTE, WriteNote},
};

// The operation of a private code, or null for any other code.
PrivateOperation PrivateOperationFor(ULONG code) {
  for (const PrivateCode& entry : PRIVATE_CODES) {
    if (entry.Code == code) {
      return entry.Operation;
    }
  }
  return nullptr;
}

}  // namespace

NTSTATUS DispatchDeviceControl(PDEVICE_OBJECT deviceObject, PIRP irp) {
  FilterExtension* extension = GetFilterExtension(deviceObject);
  NTSTATUS status = AcquireRequestLock(extension, irp);
  if (!NT_SUCCESS(status)) {
    return status;
  }
  const ULONG code = IoGetCurrentIrpStackLocation(irp)->Parameters.DeviceIoControl.IoControlCode;
  const PrivateOperation operation = PrivateOperationFor(code);
  if (operation != nullptr) {
    // The operation completes the request; the hold is given back once it is done with the record.
    status = operation(extension, irp);
    IoReleaseRemoveLock(&extension->RemoveLock, irp);
    return status;
  }
  if (code == IOCTL_SCSI_PASS_THROUGH || code == IOCTL_SCSI_PASS_THROUGH_DIRECT) {
    return DispatchPassThrough(extension, irp, code == IOCTL_SCSI_PASS_THROUGH_DIRECT);
  }
  return ForwardHoldingLock(extension, irp);
}
