// DispatchDeviceControl: one handler per private code, pass-through to the SCSI classification,
// everything else to the lower device. The operations that change or read the key, the state or
// the header copy run one at a time per device, under its ControlLock; the two that only report
// (information and device name) never wait.
#include "control/dispatch_device_control.h"

#include "control/control_codes.h"
#include "control/control_request.h"
#include "control/info_operations.h"
#include "control/key_operations.h"
#include "control/pass_through.h"
#include "device/filter_extension.h"
#include "device/request_lock.h"

namespace {

// The device is busy: a serialised operation arrived above PASSIVE_LEVEL while another one ran.
constexpr NTSTATUS STATUS_DEVICE_BUSY = MakeStatus(0x80000011);

using PrivateOperation = NTSTATUS (*)(FilterExtension* extension, PIRP irp);

struct PrivateCode {
  ULONG Code;
  PrivateOperation Operation;
  bool Serialised;  // runs under the device's ControlLock
};

constexpr PrivateCode PRIVATE_CODES[] = {
    {IOCTL_CRYPTVOL_GET_INFO, GetVolumeInfo, false},   {IOCTL_CRYPTVOL_GET_DEVICE_NAME, GetDeviceName, false},
    {IOCTL_CRYPTVOL_SET_KEY_MASK, SetKeyMask, true},   {IOCTL_CRYPTVOL_CREATE_VOLUME, CreateVolume, true},
    {IOCTL_CRYPTVOL_ERASE_VOLUME, EraseVolume, true},  {IOCTL_CRYPTVOL_UNLOCK, UnlockVolume, true},
    {IOCTL_CRYPTVOL_LOCK, LockVolume, true},           {IOCTL_CRYPTVOL_READ_NOTE, ReadNote, true},
    {IOCTL_CRYPTVOL_WRITE_NOTE, WriteNote, true},
};

// The entry of a private code, or null for any other code.
const PrivateCode* PrivateCodeFor(ULONG code) {
  for (const PrivateCode& entry : PRIVATE_CODES) {
    if (entry.Code == code) {
      return &entry;
    }
  }
  return nullptr;
}

// Takes the device's ControlLock: waits for it at PASSIVE_LEVEL, where the operations' own I/O
// waits too; above it only takes a free lock. False when the lock could not be had.
bool AcquireControlLock(FilterExtension* extension) {
  if (KeGetCurrentIrql() == PASSIVE_LEVEL) {
    KeWaitForSingleObject(&extension->ControlLock, Executive, KernelMode, FALSE, nullptr);
    return true;
  }
  LARGE_INTEGER noWait{};
  return KeWaitForSingleObject(&extension->ControlLock, Executive, KernelMode, FALSE, &noWait) == STATUS_SUCCESS;
}

void ReleaseControlLock(FilterExtension* extension) { KeSetEvent(&extension->ControlLock, IO_NO_INCREMENT, FALSE); }

// Runs a private operation, under the ControlLock when it is serialised. The operation completes
// the request.
NTSTATUS RunPrivateOperation(FilterExtension* extension, PIRP irp, const PrivateCode& entry) {
  if (!entry.Serialised) {
    return entry.Operation(extension, irp);
  }
  if (!AcquireControlLock(extension)) {
    return CompleteControlRequest(irp, STATUS_DEVICE_BUSY, 0);
  }
  const NTSTATUS status = entry.Operation(extension, irp);
  ReleaseControlLock(extension);
  return status;
}

}  // namespace

NTSTATUS DispatchDeviceControl(PDEVICE_OBJECT deviceObject, PIRP irp) {
  FilterExtension* extension = GetFilterExtension(deviceObject);
  NTSTATUS status = AcquireRequestLock(extension, irp);
  if (!NT_SUCCESS(status)) {
    return status;
  }
  const ULONG code = IoGetCurrentIrpStackLocation(irp)->Parameters.DeviceIoControl.IoControlCode;
  const PrivateCode* entry = PrivateCodeFor(code);
  if (entry != nullptr) {
    // The operation completes the request; the hold is given back once it is done with the record.
    status = RunPrivateOperation(extension, irp, *entry);
    IoReleaseRemoveLock(&extension->RemoveLock, irp);
    return status;
  }
  if (code == IOCTL_SCSI_PASS_THROUGH || code == IOCTL_SCSI_PASS_THROUGH_DIRECT) {
    return DispatchPassThrough(extension, irp, code == IOCTL_SCSI_PASS_THROUGH_DIRECT);
  }
  return ForwardHoldingLock(extension, irp);
}
