// Plug and Play requests of the filter device: state tracking, the properties copied from the
// device below once it has started, the paging-path rule of usage notifications, and removal.
#pragma once

#include "platform/wdm.h"

// PASSIVE_LEVEL. IRP_MJ_PNP routine: deviceObject is the filter device, irp a Plug and Play
// request. Every request is passed down and the lower driver's status is returned; start and
// usage notification carry a completion routine, removal tears the filter device down. A request
// arriving after removal has begun is completed with STATUS_DELETE_PENDING.
NTSTATUS DispatchPnp(PDEVICE_OBJECT deviceObject, PIRP irp);

// IRQL <= DISPATCH_LEVEL. Completion of IRP_MN_START_DEVICE (context is null): when the lower
// driver started the device, marks the filter started and copies FILE_REMOVABLE_MEDIA from the
// device below. Drops the request's hold of the remove lock; returns STATUS_SUCCESS.
NTSTATUS StartDeviceCompletion(PDEVICE_OBJECT deviceObject, PIRP irp, PVOID context);

// IRQL <= DISPATCH_LEVEL. Completion of IRP_MN_DEVICE_USAGE_NOTIFICATION (context is null): clears
// DO_POWER_PAGABLE on the filter device when the device below does not have it. Drops the
// request's hold of the remove lock; returns STATUS_SUCCESS.
NTSTATUS UsageNotificationCompletion(PDEVICE_OBJECT deviceObject, PIRP irp, PVOID context);
