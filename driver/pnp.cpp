// DispatchPnp and its two completion routines.
#include "driver/pnp.h"

#include "device/device_state.h"
#include "device/filter_extension.h"
#include "device/request_records.h"
#include "device/request_lock.h"

namespace {

// Any IRQL. Records a Plug and Play state change, keeping the state it replaces.
void SetPnpState(FilterExtension* extension, ULONG newState) {
  extension->PreviousPnpState = extension->PnpState;
  extension->PnpState = newState;
}

// IRQL <= DISPATCH_LEVEL; irp holds the lock. Sends irp down with the same parameters and
// completionRoutine, which drops the hold.
NTSTATUS ForwardWithCompletion(FilterExtension* extension, PIRP irp, PIO_COMPLETION_ROUTINE completionRoutine) {
  IoCopyCurrentIrpStackLocationToNext(irp);
  IoSetCompletionRoutine(irp, completionRoutine, nullptr, TRUE, TRUE, TRUE);
  return IoCallDriver(extension->LowerDevice, irp);
}

// PASSIVE_LEVEL; irp holds the lock. A filter device with no device above it, or under a device
// that may page, must itself be pageable for power requests; the completion routine takes the
// flag back if the device below turns out not to be.
NTSTATUS HandleUsageNotification(FilterExtension* extension, PIRP irp) {
  PDEVICE_OBJECT filterDevice = extension->Self;
  PDEVICE_OBJECT deviceAbove = filterDevice->AttachedDevice;
  if (deviceAbove == nullptr || (deviceAbove->Flags & DO_POWER_PAGABLE) != 0) {
    filterDevice->Flags |= DO_POWER_PAGABLE;
  }
  return ForwardWithCompletion(extension, irp, UsageNotificationCompletion);
}

// PASSIVE_LEVEL; irp holds the lock. Takes the name away so no new caller opens the device,
// waits until no other request holds it (a control operation still sending its own requests
// down, a request whose completion routine is still to run), and only then passes the removal
// down, detaches and deletes the device: the device below never sees a request of the filter
// after it handled its removal. The record is gone on return.
NTSTATUS HandleRemoveDevice(FilterExtension* extension, PIRP irp) {
  SetPnpState(extension, PNP_REMOVED);
  FilterNameBuffer linkBuffer;
  BuildPrefixedName(linkBuffer, DOS_DEVICES_PREFIX, extension->DeviceName);
  UNICODE_STRING linkName;
  RtlInitUnicodeString(&linkName, linkBuffer);
  IoDeleteSymbolicLink(&linkName);
  IoReleaseRemoveLockAndWait(&extension->RemoveLock, irp);
  DeleteRequestLists(extension);
  PDEVICE_OBJECT lowerDevice = extension->LowerDevice;
  IoSkipCurrentIrpStackLocation(irp);
  const NTSTATUS status = IoCallDriver(lowerDevice, irp);
  IoDetachDevice(lowerDevice);
  FreeFirstDataTail(extension);
  IoDeleteDevice(extension->Self);
  return status;
}

// IRQL <= DISPATCH_LEVEL; irp holds the lock. Applies the state change of a minor function that
// is simply passed down, then passes irp down.
NTSTATUS HandleStateChange(FilterExtension* extension, PIRP irp, UCHAR minorFunction) {
  switch (minorFunction) {
    case IRP_MN_QUERY_REMOVE_DEVICE:
      SetPnpState(extension, PNP_REMOVE_PENDING);
      break;
    case IRP_MN_CANCEL_REMOVE_DEVICE:
      // Goes back to the state before the query; without a pending query nothing changes.
      if (extension->PnpState == PNP_REMOVE_PENDING) {
        extension->PnpState = extension->PreviousPnpState;
      }
      break;
    case IRP_MN_STOP_DEVICE:
    case IRP_MN_QUERY_STOP_DEVICE:
      SetPnpState(extension, PNP_STOPPED);
      break;
    case IRP_MN_SURPRISE_REMOVAL:
      SetPnpState(extension, PNP_SURPRISE_REMOVED);
      break;
    default:
      break;
  }
  return PassDownReleasingLock(extension, irp);
}

}  // namespace

NTSTATUS DispatchPnp(PDEVICE_OBJECT deviceObject, PIRP irp) {
  FilterExtension* extension = GetFilterExtension(deviceObject);
  NTSTATUS status = AcquireRequestLock(extension, irp);
  if (!NT_SUCCESS(status)) {
    return status;
  }
  UCHAR minorFunction = IoGetCurrentIrpStackLocation(irp)->MinorFunction;
  switch (minorFunction) {
    case IRP_MN_START_DEVICE:
      return ForwardWithCompletion(extension, irp, StartDeviceCompletion);
    case IRP_MN_DEVICE_USAGE_NOTIFICATION:
      return HandleUsageNotification(extension, irp);
    case IRP_MN_REMOVE_DEVICE:
      return HandleRemoveDevice(extension, irp);
    default:
      return HandleStateChange(extension, irp, minorFunction);
  }
}

NTSTATUS StartDeviceCompletion(PDEVICE_OBJECT deviceObject, PIRP irp, PVOID context) {
  (void)context;
  FilterExtension* extension = GetFilterExtension(deviceObject);
  if (irp->PendingReturned) {
    IoMarkIrpPending(irp);
  }
  if (NT_SUCCESS(irp->IoStatus.Status)) {
    SetPnpState(extension, PNP_STARTED);
    if ((extension->LowerDevice->Characteristics & FILE_REMOVABLE_MEDIA) != 0) {
      deviceObject->Characteristics |= FILE_REMOVABLE_MEDIA;
    }
  }
  IoReleaseRemoveLock(&extension->RemoveLock, irp);
  return STATUS_SUCCESS;
}

NTSTATUS UsageNotificationCompletion(PDEVICE_OBJECT deviceObject, PIRP irp, PVOID context) {
  (void)context;
  FilterExtension* extension = GetFilterExtension(deviceObject);
  if (irp->PendingReturned) {
    IoMarkIrpPending(irp);
  }
  if ((extension->LowerDevice->Flags & DO_POWER_PAGABLE) == 0) {
    deviceObject->Flags &= ~DO_POWER_PAGABLE;
  }
  IoReleaseRemoveLock(&extension->RemoveLock, irp);
  return STATUS_SUCCESS;
}
