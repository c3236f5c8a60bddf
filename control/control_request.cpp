// GetControlBuffer and CompleteControlRequest.
#include "control/control_request.h"

// The lengths come from the current stack location, so this must run while irp is still at this
// filter's location.
ControlBuffer GetControlBuffer(PIRP irp) {
  const PIO_STACK_LOCATION location = IoGetCurrentIrpStackLocation(irp);
  ControlBuffer buffer;
  buffer.Data = static_cast<PUCHAR>(irp->AssociatedIrp.SystemBuffer);
  buffer.InputLength = location->Parameters.DeviceIoControl.InputBufferLength;
  buffer.OutputLength = location->Parameters.DeviceIoControl.OutputBufferLength;
  return buffer;
}

NTSTATUS CompleteControlRequest(PIRP irp, NTSTATUS status, ULONG_PTR information) {
  irp->IoStatus.Status = status;
  irp->IoStatus.Information = information;
  // After completion irp belongs to the I/O manager again, so the status is returned from the
  // parameter rather than read back from irp.
  IoCompleteRequest(irp, IO_NO_INCREMENT);
  return status;
}
