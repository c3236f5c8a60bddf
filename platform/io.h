// The I/O manager of the kernel stand-in: driver and device objects, the named-object namespace,
// device stacks, request packets (IRPs) with their stack locations, completion and remove locks.
//
// Semantics follow the real platform where drivers depend on them:
// - IoCallDriver moves the IRP one stack location down and calls the device's routine for the
//   location's major function; running out of locations is a bug check.
// - IoCompleteRequest walks up from the current location, calling each completion routine whose
//   invoke bits match the outcome (success, error, cancel), propagating the pending-returned flag,
//   and stops when a routine returns STATUS_MORE_PROCESSING_REQUIRED: the IRP then belongs to the
//   driver whose routine stopped it, which completes, reissues or frees it.
// - Completing an IRP that no driver holds (completed twice, or never sent) and freeing an IRP that
//   a driver still holds are bug checks.
// - Names live in one case-insensitive namespace of full names: "\Device\X" for devices,
//   "\DosDevices\X" for symbolic links, "\Driver\X" for drivers. A device is named by passing the
//   full name to IoCreateDevice.
// - DEVOBJ_EXTENSION is the stand-in's private bookkeeping; drivers only carry the pointer.
#pragma once

#include "platform/ex.h"
#include "platform/mm.h"

struct IRP;
struct DEVICE_OBJECT;
struct DRIVER_OBJECT;
struct FILE_OBJECT;
struct DEVOBJ_EXTENSION;
using PIRP = IRP*;
using PDEVICE_OBJECT = DEVICE_OBJECT*;
using PDRIVER_OBJECT = DRIVER_OBJECT*;
using PFILE_OBJECT = FILE_OBJECT*;

using PDRIVER_DISPATCH = NTSTATUS (*)(PDEVICE_OBJECT deviceObject, PIRP irp);
using PIO_COMPLETION_ROUTINE = NTSTATUS (*)(PDEVICE_OBJECT deviceObject, PIRP irp, PVOID context);
using PDRIVER_ADD_DEVICE = NTSTATUS (*)(PDRIVER_OBJECT driverObject, PDEVICE_OBJECT physicalDeviceObject);
using PDRIVER_UNLOAD = void (*)(PDRIVER_OBJECT driverObject);
using PDRIVER_INITIALIZE = NTSTATUS (*)(PDRIVER_OBJECT driverObject, PUNICODE_STRING registryPath);
using PDRIVER_CANCEL = void (*)(PDEVICE_OBJECT deviceObject, PIRP irp);

// Major functions.
constexpr UCHAR IRP_MJ_CREATE = 0x00;
constexpr UCHAR IRP_MJ_CLOSE = 0x02;
constexpr UCHAR IRP_MJ_READ = 0x03;
constexpr UCHAR IRP_MJ_WRITE = 0x04;
constexpr UCHAR IRP_MJ_FLUSH_BUFFERS = 0x09;
constexpr UCHAR IRP_MJ_DEVICE_CONTROL = 0x0E;
constexpr UCHAR IRP_MJ_INTERNAL_DEVICE_CONTROL = 0x0F;
constexpr UCHAR IRP_MJ_SCSI = 0x0F;
constexpr UCHAR IRP_MJ_SHUTDOWN = 0x10;
constexpr UCHAR IRP_MJ_CLEANUP = 0x12;
constexpr UCHAR IRP_MJ_POWER = 0x16;
constexpr UCHAR IRP_MJ_SYSTEM_CONTROL = 0x17;
constexpr UCHAR IRP_MJ_PNP = 0x1B;
constexpr UCHAR IRP_MJ_MAXIMUM_FUNCTION = 0x1B;

// Plug and Play minor functions.
constexpr UCHAR IRP_MN_START_DEVICE = 0x00;
constexpr UCHAR IRP_MN_QUERY_REMOVE_DEVICE = 0x01;
constexpr UCHAR IRP_MN_REMOVE_DEVICE = 0x02;
constexpr UCHAR IRP_MN_CANCEL_REMOVE_DEVICE = 0x03;
constexpr UCHAR IRP_MN_STOP_DEVICE = 0x04;
constexpr UCHAR IRP_MN_QUERY_STOP_DEVICE = 0x05;
constexpr UCHAR IRP_MN_CANCEL_STOP_DEVICE = 0x06;
constexpr UCHAR IRP_MN_DEVICE_USAGE_NOTIFICATION = 0x16;
constexpr UCHAR IRP_MN_SURPRISE_REMOVAL = 0x17;

// Power minor functions.
constexpr UCHAR IRP_MN_WAIT_WAKE = 0x00;
constexpr UCHAR IRP_MN_POWER_SEQUENCE = 0x01;
constexpr UCHAR IRP_MN_SET_POWER = 0x02;
constexpr UCHAR IRP_MN_QUERY_POWER = 0x03;

// Device object flags.
constexpr ULONG DO_VERIFY_VOLUME = 0x00000002;
constexpr ULONG DO_BUFFERED_IO = 0x00000004;
constexpr ULONG DO_EXCLUSIVE = 0x00000008;
constexpr ULONG DO_DIRECT_IO = 0x00000010;
constexpr ULONG DO_DEVICE_INITIALIZING = 0x00000080;
constexpr ULONG DO_POWER_PAGABLE = 0x00002000;
constexpr ULONG DO_POWER_INRUSH = 0x00004000;

// Device characteristics.
constexpr ULONG FILE_REMOVABLE_MEDIA = 0x00000001;
constexpr ULONG FILE_READ_ONLY_DEVICE = 0x00000002;
constexpr ULONG FILE_FLOPPY_DISKETTE = 0x00000004;
constexpr ULONG FILE_DEVICE_SECURE_OPEN = 0x00000100;

// Device types.
using DEVICE_TYPE = ULONG;
constexpr DEVICE_TYPE FILE_DEVICE_CD_ROM = 0x02;
constexpr DEVICE_TYPE FILE_DEVICE_CONTROLLER = 0x04;
constexpr DEVICE_TYPE FILE_DEVICE_DISK = 0x07;
constexpr DEVICE_TYPE FILE_DEVICE_MASS_STORAGE = 0x2D;
constexpr DEVICE_TYPE FILE_DEVICE_UNKNOWN = 0x22;
constexpr DEVICE_TYPE FILE_DEVICE_BUS_EXTENDER = 0x2A;

// Control code construction.
constexpr ULONG METHOD_BUFFERED = 0;
constexpr ULONG METHOD_IN_DIRECT = 1;
constexpr ULONG METHOD_OUT_DIRECT = 2;
constexpr ULONG METHOD_NEITHER = 3;
constexpr ULONG FILE_ANY_ACCESS = 0;
constexpr ULONG FILE_READ_ACCESS = 1;
constexpr ULONG FILE_WRITE_ACCESS = 2;
constexpr ULONG CTL_CODE(ULONG deviceType, ULONG function, ULONG method, ULONG access) {
  return (deviceType << 16) | (access << 14) | (function << 2) | method;
}

// Stack location control bits.
constexpr UCHAR SL_PENDING_RETURNED = 0x01;
constexpr UCHAR SL_INVOKE_ON_CANCEL = 0x20;
constexpr UCHAR SL_INVOKE_ON_SUCCESS = 0x40;
constexpr UCHAR SL_INVOKE_ON_ERROR = 0x80;

constexpr ACCESS_MASK FILE_ALL_ACCESS = 0x001F01FF;

struct IO_STATUS_BLOCK {
  NTSTATUS Status;
  ULONG_PTR Information;
};
using PIO_STATUS_BLOCK = IO_STATUS_BLOCK*;

enum DEVICE_USAGE_NOTIFICATION_TYPE { DeviceUsageTypeUndefined, DeviceUsageTypePaging,
                                      DeviceUsageTypeHibernation, DeviceUsageTypeDumpFile };

struct SCSI_REQUEST_BLOCK;

struct IO_STACK_LOCATION {
  UCHAR MajorFunction;
  UCHAR MinorFunction;
  UCHAR Flags;
  UCHAR Control;
  union {
    struct {
      ULONG OutputBufferLength;
      ULONG InputBufferLength;
      ULONG IoControlCode;
      PVOID Type3InputBuffer;
    } DeviceIoControl;
    struct {
      SCSI_REQUEST_BLOCK* Srb;
    } Scsi;
    struct {
      ULONG Length;
      ULONG Key;
      LARGE_INTEGER ByteOffset;
    } Read;
    struct {
      ULONG Length;
      ULONG Key;
      LARGE_INTEGER ByteOffset;
    } Write;
    struct {
      BOOLEAN InPath;
      BOOLEAN Reserved[3];
      DEVICE_USAGE_NOTIFICATION_TYPE Type;
    } UsageNotification;
    struct {
      ULONG SystemContext;
      ULONG Type;  // power type
      ULONG State;
      ULONG ShutdownType;
    } Power;
    struct {
      PVOID Argument1;
      PVOID Argument2;
      PVOID Argument3;
      PVOID Argument4;
    } Others;
  } Parameters;
  PDEVICE_OBJECT DeviceObject;
  PFILE_OBJECT FileObject;
  PIO_COMPLETION_ROUTINE CompletionRoutine;
  PVOID Context;
};
using PIO_STACK_LOCATION = IO_STACK_LOCATION*;

struct IRP {
  SHORT Type;
  USHORT Size;
  PMDL MdlAddress;
  ULONG Flags;
  union {
    PVOID SystemBuffer;  // METHOD_BUFFERED: input and output share this buffer
  } AssociatedIrp;
  IO_STATUS_BLOCK IoStatus;
  KPROCESSOR_MODE RequestorMode;
  BOOLEAN PendingReturned;
  CHAR StackCount;
  CHAR CurrentLocation;  // StackCount + 1 while no driver holds the IRP
  BOOLEAN Cancel;
  KIRQL CancelIrql;               // the IRQL to give IoReleaseCancelSpinLock in a cancel routine
  PDRIVER_CANCEL CancelRoutine;   // set by the driver that holds the request queued
  PIO_STATUS_BLOCK UserIosb;
  PKEVENT UserEvent;
  PVOID UserBuffer;
  struct {
    struct {
      PIO_STACK_LOCATION CurrentStackLocation;
      PFILE_OBJECT OriginalFileObject;
    } Overlay;
  } Tail;
};

struct DEVICE_OBJECT {
  SHORT Type;
  USHORT Size;
  LONG ReferenceCount;
  PDRIVER_OBJECT DriverObject;
  PDEVICE_OBJECT NextDevice;      // next device of the same driver
  PDEVICE_OBJECT AttachedDevice;  // device attached directly above, or null
  PIRP CurrentIrp;
  ULONG Flags;
  ULONG Characteristics;
  PVOID DeviceExtension;
  DEVICE_TYPE DeviceType;
  CHAR StackSize;
  DEVOBJ_EXTENSION* DeviceObjectExtension;  // the stand-in's bookkeeping: name, attached-to device
};

struct DRIVER_EXTENSION {
  PDRIVER_OBJECT DriverObject;
  PDRIVER_ADD_DEVICE AddDevice;
};

struct DRIVER_OBJECT {
  SHORT Type;
  SHORT Size;
  PDEVICE_OBJECT DeviceObject;  // list of the driver's devices
  ULONG Flags;
  DRIVER_EXTENSION* DriverExtension;
  UNICODE_STRING DriverName;
  PDRIVER_UNLOAD DriverUnload;
  PDRIVER_DISPATCH MajorFunction[IRP_MJ_MAXIMUM_FUNCTION + 1];
};

struct FILE_OBJECT {
  SHORT Type;
  SHORT Size;
  PDEVICE_OBJECT DeviceObject;
};

// --- Stack locations -------------------------------------------------------------------------

inline PIO_STACK_LOCATION IoGetCurrentIrpStackLocation(PIRP irp) { return irp->Tail.Overlay.CurrentStackLocation; }
inline PIO_STACK_LOCATION IoGetNextIrpStackLocation(PIRP irp) { return irp->Tail.Overlay.CurrentStackLocation - 1; }
// Gives the current location to the next driver unchanged.
void IoSkipCurrentIrpStackLocation(PIRP irp);
// Copies the current location to the next, without completion routine, context or control bits.
void IoCopyCurrentIrpStackLocationToNext(PIRP irp);
// Moves to the next location without sending (for a driver that uses a location of its own IRP).
void IoSetNextIrpStackLocation(PIRP irp);
// Sets the routine and context in the NEXT location, called when the IRP completes with a status
// matching the invoke flags (or was cancelled, with invokeOnCancel).
void IoSetCompletionRoutine(PIRP irp, PIO_COMPLETION_ROUTINE routine, PVOID context, BOOLEAN invokeOnSuccess,
                            BOOLEAN invokeOnError, BOOLEAN invokeOnCancel);
// Marks the driver's current location pending. Only a driver that holds the request has one:
// marking an IRP the driver allocated itself, whose walk has passed the top, is a bug check.
void IoMarkIrpPending(PIRP irp, STANDIN_CALLER);

// --- Request packets ---------------------------------------------------------------------------

// Bytes of an IRP with stackSize locations: the packet, its locations and, after them, the
// stand-in's own record of each location (the verifier's open dispatch calls).
USHORT IoSizeOfIrp(CHAR stackSize);
// Allocates an IRP with stackSize locations, initialised, no driver holding it. Null on failure.
PIRP IoAllocateIrp(CHAR stackSize, BOOLEAN chargeQuota, STANDIN_CALLER);
// Re-initialises an IRP of packetSize bytes (from IoSizeOfIrp) that the caller owns; a packet
// smaller than IoSizeOfIrp(stackSize) is a bug check.
void IoInitializeIrp(PIRP irp, USHORT packetSize, CHAR stackSize);
// Frees an IRP from IoAllocateIrp that no driver holds (completed past its top, or never sent).
void IoFreeIrp(PIRP irp, STANDIN_CALLER);
// Sends an IRP to a device: moves to the next location, records the device there and calls the
// device's routine for the major function. A driver object from standin::CreateDriverObject answers
// every major function it has no routine for with STATUS_INVALID_DEVICE_REQUEST.
//
// The stand-in checks what the dispatch routine returns against what it did with the request, as
// the platform's driver verifier does: STATUS_PENDING only for a request marked pending at the
// routine's location, any other status only for a request already completed past that location,
// and then the very status it was completed with.
NTSTATUS IofCallDriver(PDEVICE_OBJECT deviceObject, PIRP irp, STANDIN_CALLER);
inline NTSTATUS IoCallDriver(PDEVICE_OBJECT deviceObject, PIRP irp, STANDIN_CALLER) {
  return IofCallDriver(deviceObject, irp, where);
}
// Completes the IRP from the current location upward (see above). When the walk passes the top, the
// status block is copied to *UserIosb and UserEvent is signalled, when set; the IRP is not freed.
// Completion routines run at the IRQL of the caller (DISPATCH_LEVEL from a port driver).
void IofCompleteRequest(PIRP irp, KPRIORITY priorityBoost, STANDIN_CALLER);
inline void IoCompleteRequest(PIRP irp, KPRIORITY priorityBoost, STANDIN_CALLER) {
  IofCompleteRequest(irp, priorityBoost, where);
}

// --- Cancelling ---------------------------------------------------------------------------------

// Sets (or, with null, clears) the routine that cancels irp while its driver keeps it queued, and
// returns the one set before, atomically: a driver that takes a request off its queue and gets
// null back knows that the cancel routine runs (or ran) and leaves the request to it.
PDRIVER_CANCEL IoSetCancelRoutine(PIRP irp, PDRIVER_CANCEL cancelRoutine);
// Marks irp cancelled (Cancel TRUE). When a cancel routine is set, it is taken off the request and
// called with the cancel spin lock held (irp->CancelIrql is the IRQL to release it with); the
// routine releases the lock and completes irp with STATUS_CANCELLED. Returns TRUE when a routine
// was called. IRQL <= DISPATCH_LEVEL. A cancel routine that returns still holding the lock, and a
// request completed with a cancel routine still set, are bug checks.
BOOLEAN IoCancelIrp(PIRP irp, STANDIN_CALLER);
// The one cancel spin lock (raises to DISPATCH_LEVEL; *irql receives the level to go back to).
void IoAcquireCancelSpinLock(PKIRQL irql, STANDIN_CALLER);
void IoReleaseCancelSpinLock(KIRQL irql, STANDIN_CALLER);

// --- MDLs bound to IRPs --------------------------------------------------------------------------

// Allocates an MDL for the range; with an IRP, becomes its MdlAddress (secondaryBuffer FALSE) or is
// chained behind it. Null on failure.
PMDL IoAllocateMdl(PVOID virtualAddress, ULONG length, BOOLEAN secondaryBuffer, BOOLEAN chargeQuota, PIRP irp,
                   STANDIN_CALLER);
// Makes targetMdl describe [virtualAddress, +length) inside sourceMdl's range, which it must lie in
// (length 0: to the end of the source). The source must be locked or built for non-paged pool. When
// the source already has a system address, the partial MDL gets the matching part of it
// (MDL_MAPPED_TO_SYSTEM_VA); otherwise mapping the partial MDL resolves its own range.
void IoBuildPartialMdl(PMDL sourceMdl, PMDL targetMdl, PVOID virtualAddress, ULONG length, STANDIN_CALLER);
// Frees an MDL; a non-partial MDL must have its pages unlocked first.
void IoFreeMdl(PMDL mdl, STANDIN_CALLER);

// --- Driver and device objects -------------------------------------------------------------------

// Creates a device of driverObject with a zeroed extension of deviceExtensionSize bytes, optionally
// named (full name, e.g. "\Device\Tarnwall_Filter_00"), with Flags = DO_DEVICE_INITIALIZING and
// StackSize 1. STATUS_OBJECT_NAME_COLLISION if the name is taken by a device, link or driver.
// The new device carries no counted reference.
NTSTATUS IoCreateDevice(PDRIVER_OBJECT driverObject, ULONG deviceExtensionSize, PUNICODE_STRING deviceName,
                        DEVICE_TYPE deviceType, ULONG deviceCharacteristics, BOOLEAN exclusive,
                        PDEVICE_OBJECT* deviceObject, STANDIN_CALLER);
// Removes the device's name and unlinks it from its driver; the object and its extension go once
// no counted reference remains and no device is attached above it any more. The device must have
// detached from the device below it first (bug check otherwise).
void IoDeleteDevice(PDEVICE_OBJECT deviceObject, STANDIN_CALLER);
// Makes symbolicLinkName (full name) stand for deviceName; STATUS_OBJECT_NAME_COLLISION if the link
// name is taken. The target is resolved at each use, so a link may dangle.
NTSTATUS IoCreateSymbolicLink(PUNICODE_STRING symbolicLinkName, PUNICODE_STRING deviceName, STANDIN_CALLER);
// STATUS_OBJECT_NAME_NOT_FOUND if no such link exists.
NTSTATUS IoDeleteSymbolicLink(PUNICODE_STRING symbolicLinkName, STANDIN_CALLER);
// Resolves a name (following symbolic links) to a device, references a new file object for it and
// returns the top device of its stack. STATUS_OBJECT_NAME_NOT_FOUND for a missing name or a dangling
// link. ObDereferenceObject(*fileObject) releases the file object and its device reference.
NTSTATUS IoGetDeviceObjectPointer(PUNICODE_STRING objectName, ACCESS_MASK desiredAccess, PFILE_OBJECT* fileObject,
                                  PDEVICE_OBJECT* deviceObject, STANDIN_CALLER);
// Attaches source on top of target's stack; returns the device it was attached to, or null when
// that device is being deleted or source is already attached. source->StackSize becomes one more
// than the returned device's.
PDEVICE_OBJECT IoAttachDeviceToDeviceStack(PDEVICE_OBJECT sourceDevice, PDEVICE_OBJECT targetDevice, STANDIN_CALLER);
// Detaches whatever is attached directly above targetDevice (which must have something attached).
void IoDetachDevice(PDEVICE_OBJECT targetDevice, STANDIN_CALLER);
// The top device of the stack that deviceObject is in, with a reference the caller must drop.
PDEVICE_OBJECT IoGetAttachedDeviceReference(PDEVICE_OBJECT deviceObject, STANDIN_CALLER);
// The device directly below in the stack, or null (stand-in helper the real platform keeps private).
PDEVICE_OBJECT IoGetLowerDevice(PDEVICE_OBJECT deviceObject);
// Counted references on a device object; ObDereferenceObject also releases file objects.
void ObReferenceObject(PVOID object, STANDIN_CALLER);
void ObDereferenceObject(PVOID object, STANDIN_CALLER);
// Reports whether the platform's driver model is at least major.minor (set by the harness).
BOOLEAN IoIsWdmVersionAvailable(UCHAR majorVersion, UCHAR minorVersion);

// --- Remove locks ----------------------------------------------------------------------------

// Keeps a device object alive while requests are inside its driver: each request acquires the lock,
// removal releases its own hold and waits until every other hold is gone.
//
// Protocol: IoInitializeRemoveLock when the device is created (IoCount 1: the owner's own hold).
// Every dispatch routine acquires before touching the device and releases when the request is done
// with it (in its completion routine, for requests it forwards with one). The removal dispatch
// acquires like any other request, then calls IoReleaseRemoveLockAndWait once: that marks the lock
// removed (later acquires fail with STATUS_DELETE_PENDING), drops the removal's hold and the
// owner's, and waits until every other hold is released. Then detach and delete.
struct IO_REMOVE_LOCK {
  BOOLEAN Removed;
  LONG IoCount;
  KEVENT RemoveEvent;
};
using PIO_REMOVE_LOCK = IO_REMOVE_LOCK*;

// Readies the lock with the owner's hold; the tag and limits are accepted and not used.
void IoInitializeRemoveLock(PIO_REMOVE_LOCK lock, ULONG allocateTag, ULONG maxLockedMinutes, ULONG highWatermark,
                            STANDIN_CALLER);
// STATUS_SUCCESS with a hold taken, or STATUS_DELETE_PENDING once removal has begun.
NTSTATUS IoAcquireRemoveLock(PIO_REMOVE_LOCK lock, PVOID tag, STANDIN_CALLER);
// Drops one hold taken by IoAcquireRemoveLock; the last one wakes the remover.
void IoReleaseRemoveLock(PIO_REMOVE_LOCK lock, PVOID tag, STANDIN_CALLER);
// Marks the lock removed, drops the caller's hold and the owner's initial one, and waits
// (PASSIVE_LEVEL) until no hold remains. Called once, holding one acquire.
void IoReleaseRemoveLockAndWait(PIO_REMOVE_LOCK lock, PVOID tag, STANDIN_CALLER);
