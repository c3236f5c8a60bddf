#include "tests/support/device_stack.h"

namespace support {

namespace {

struct TestExtension {
  DeviceStack* Stack;
  Handler* OwnHandler;
};

}  // namespace

DeviceStack::DeviceStack(int depth) : handlers_(static_cast<std::size_t>(depth)) {
  driver_ = standin::CreateDriverObject(u"");
  for (auto& routine : driver_->MajorFunction) routine = Dispatch;
  for (int i = 0; i < depth; ++i) {
    PDEVICE_OBJECT device = nullptr;
    if (IoCreateDevice(driver_, sizeof(TestExtension), nullptr, FILE_DEVICE_DISK, 0, FALSE, &device) != STATUS_SUCCESS) {
      standin::BugCheck(0, "test stack: device creation failed");
    }
    // The bottom device completes each request; every device above forwards it.
    handlers_[static_cast<std::size_t>(i)] = i == 0 ? CompleteWith(STATUS_SUCCESS) : Handler(PassDown);
    *static_cast<TestExtension*>(device->DeviceExtension) = TestExtension{this, &handlers_[static_cast<std::size_t>(i)]};
    // Attaching to the previous device puts index 0 at the bottom and the last one on top.
    if (i > 0) IoAttachDeviceToDeviceStack(device, devices_.back());
    device->Flags &= ~DO_DEVICE_INITIALIZING;
    devices_.push_back(device);
  }
}

DeviceStack::~DeviceStack() {
  for (std::size_t i = devices_.size(); i-- > 0;) {
    // Runs from the top down, detaching each device from the device below it before deleting it.
    if (i > 0) IoDetachDevice(devices_[i - 1]);
    IoDeleteDevice(devices_[i]);
  }
  standin::DeleteDriverObject(driver_);
}

NTSTATUS DeviceStack::Dispatch(PDEVICE_OBJECT device, PIRP irp) {
  return (*static_cast<TestExtension*>(device->DeviceExtension)->OwnHandler)(device, irp);
}

NTSTATUS PassDown(PDEVICE_OBJECT device, PIRP irp) {
  // The lower device gets this same location, and its status is returned as this device's.
  IoSkipCurrentIrpStackLocation(irp);
  return IoCallDriver(IoGetLowerDevice(device), irp);
}

NTSTATUS PassDownPending(PDEVICE_OBJECT device, PIRP irp) {
  IoMarkIrpPending(irp);
  // The location is copied rather than skipped, and STATUS_PENDING is returned whatever the lower
  // device answers, because the IRP was marked pending.
  IoCopyCurrentIrpStackLocationToNext(irp);
  IoCallDriver(IoGetLowerDevice(device), irp);
  return STATUS_PENDING;
}

Handler CompleteOnThread(std::thread& thread) {
  return [&thread](PDEVICE_OBJECT, PIRP irp) {
    IoMarkIrpPending(irp);
    // The referenced thread must not be joinable at this point, since assigning to a joinable
    // std::thread calls std::terminate.
    thread = std::thread([irp] {
      irp->IoStatus.Status = STATUS_SUCCESS;
      IoCompleteRequest(irp, IO_NO_INCREMENT);
    });
    return STATUS_PENDING;
  };
}

Handler CompleteWith(NTSTATUS status, ULONG_PTR information) {
  return [status, information](PDEVICE_OBJECT, PIRP irp) {
    irp->IoStatus.Status = status;
    irp->IoStatus.Information = information;
    IoCompleteRequest(irp, IO_NO_INCREMENT);
    return status;
  };
}

PIRP NewReadIrp(CHAR stackSize) {
  PIRP irp = IoAllocateIrp(stackSize, FALSE);
  // The next location is set because IoCallDriver moves to it before calling the first device.
  IoGetNextIrpStackLocation(irp)->MajorFunction = IRP_MJ_READ;
  return irp;
}

WaitedRead::WaitedRead(CHAR stackSize, IO_STATUS_BLOCK initial) : Iosb(initial), Irp(NewReadIrp(stackSize)) {
  KeInitializeEvent(&Done, NotificationEvent, FALSE);
  Irp->UserEvent = &Done;
  // Completion copies the final status into Iosb and signals Done, so an initial value that
  // survives shows that completion never wrote Iosb.
  Irp->UserIosb = &Iosb;
}

WaitedRead::~WaitedRead() { IoFreeIrp(Irp); }

// With no timeout given, this blocks until the IRP completes.
NTSTATUS WaitedRead::Wait() { return KeWaitForSingleObject(&Done, Executive, KernelMode, FALSE, nullptr); }

}  // namespace support
