// The port driver's side of SCSI pass-through: the header in the system buffer is checked, its
// command executed like an SRB that does not freeze the queue, and the header updated.
#include <algorithm>

#include "system/scsi_executor.h"
#include "system/simulated_device.h"

namespace sim {
namespace {

constexpr ULONG HEADER_SIZE = sizeof(SCSI_PASS_THROUGH);

// Checking offset first keeps size - offset from wrapping, where offset + length could overflow:
// offset 8, length 24, size 32 fits; offset 40 fails the first test.
bool Fits(ULONG offset, ULONG length, ULONG size) { return offset <= size && length <= size - offset; }

// A zero-length transfer gets no direction flag whatever DataIn says; an unknown DataIn value maps
// to unspecified direction.
ULONG DirectionFlags(UCHAR dataIn, ULONG length) {
  if (length == 0) return 0;
  switch (dataIn) {
    case SCSI_IOCTL_DATA_IN:
      return SRB_FLAGS_DATA_IN;
    case SCSI_IOCTL_DATA_OUT:
      return SRB_FLAGS_DATA_OUT;
    default:
      return SRB_FLAGS_UNSPECIFIED_DIRECTION;
  }
}

// The data of a direct request, locked through an MDL of our own for the duration of the call.
class LockedUserBuffer {
 public:
  // Zero length locks nothing and leaves the status at success with a null address.
  LockedUserBuffer(ULONG userAddress, ULONG length) {
    if (length == 0) return;
    mdl_ = IoAllocateMdl(UserAddressToPointer(userAddress), length, FALSE, FALSE, nullptr);
    if (!mdl_) {
      status_ = STATUS_INSUFFICIENT_RESOURCES;
      return;
    }
    status_ = MmProbeAndLockPagesGuarded(mdl_, UserMode, IoModifyAccess);
    if (!NT_SUCCESS(status_)) return;
    // locked_ is set only after the probe succeeds, so the destructor unlocks only pages that were
    // locked, yet frees the MDL in every case.
    locked_ = true;
    address_ = static_cast<UCHAR*>(MmGetSystemAddressForMdlSafe(mdl_, NormalPagePriority));
    if (!address_) status_ = STATUS_INSUFFICIENT_RESOURCES;
  }
  ~LockedUserBuffer() {
    if (locked_) MmUnlockPages(mdl_);
    if (mdl_) IoFreeMdl(mdl_);
  }
  LockedUserBuffer(const LockedUserBuffer&) = delete;
  LockedUserBuffer& operator=(const LockedUserBuffer&) = delete;

  NTSTATUS Status() const { return status_; }
  UCHAR* Address() const { return address_; }

 private:
  PMDL mdl_ = nullptr;
  bool locked_ = false;
  UCHAR* address_ = nullptr;
  NTSTATUS status_ = STATUS_SUCCESS;
};

// SRB_STATUS masks off flag bits such as autosense-valid before the switch. An error still
// completes the IOCTL successfully because the caller reads the SCSI status and sense; only busy
// and other SRB failures fail the request itself.
NTSTATUS PassThroughStatus(UCHAR srbStatus) {
  switch (SRB_STATUS(srbStatus)) {
    case SRB_STATUS_SUCCESS:
    case SRB_STATUS_DATA_OVERRUN:
    case SRB_STATUS_ERROR:  // a check condition: the caller reads the status byte and sense data
      return STATUS_SUCCESS;
    case SRB_STATUS_BUSY:
      return STATUS_DEVICE_BUSY_WARNING;
    default:
      return STATUS_INVALID_PARAMETER;
  }
}

}  // namespace

void SimulatedDevice::ExecutePassThrough(PIRP irp, bool direct, KIRQL irql) {
  PIO_STACK_LOCATION location = IoGetCurrentIrpStackLocation(irp);
  const ULONG inputLength = location->Parameters.DeviceIoControl.InputBufferLength;
  // Offsets are checked against the larger of the two lengths, since input and output share the
  // one system buffer.
  const ULONG size = std::max(inputLength, location->Parameters.DeviceIoControl.OutputBufferLength);
  auto* buffer = static_cast<UCHAR*>(irp->AssociatedIrp.SystemBuffer);
  // Set first so every early return completes with invalid parameter and no information.
  irp->IoStatus = {STATUS_INVALID_PARAMETER, 0};
  if (!buffer || inputLength < HEADER_SIZE) return;
  // Both headers share every field but the data pointer, which is read from the form in use.
  auto* header = reinterpret_cast<PSCSI_PASS_THROUGH>(buffer);
  const ULONG length = header->DataTransferLength;
  if (header->Length != HEADER_SIZE || header->CdbLength == 0 || header->CdbLength > 16) return;
  if (header->SenseInfoLength && !Fits(header->SenseInfoOffset, header->SenseInfoLength, size)) return;
  // A direct request's data lies in user memory, so only the buffered form has its data offset
  // checked.
  if (!direct && length && !Fits(header->DataBufferOffset, length, size)) return;

  ScsiTask task;
  task.Command.Length = header->CdbLength;
  std::copy_n(header->Cdb, header->CdbLength, task.Command.Bytes.begin());
  task.Length = length;
  task.SrbFlags = DirectionFlags(header->DataIn, length) | SRB_FLAGS_NO_QUEUE_FREEZE | SRB_FLAGS_DISABLE_SYNCH_TRANSFER;
  task.Sense = header->SenseInfoLength ? buffer + header->SenseInfoOffset : nullptr;
  task.SenseLength = header->SenseInfoLength;

  const ULONG userAddress = direct ? reinterpret_cast<PSCSI_PASS_THROUGH_DIRECT>(buffer)->DataBuffer : 0;
  // A buffered request passes length 0, so nothing is locked. userData lives to the end of the
  // function, keeping the pages locked across Run.
  LockedUserBuffer userData(userAddress, direct ? length : 0);
  if (!NT_SUCCESS(userData.Status())) {
    irp->IoStatus.Status = userData.Status();
    return;
  }
  task.Data = direct ? userData.Address() : (length ? buffer + header->DataBufferOffset : nullptr);
  {
    // The executor runs with the device's mutex held and is handed that mutex as well.
    std::lock_guard lock(mutex_);
    CommandExecutor(*this, mutex_).Run(task);
  }
  header->ScsiStatus = task.ScsiStatus;
  header->DataTransferLength = task.Transferred;
  // Sense is reported only when the SRB marks autosense valid; otherwise the caller sees zero
  // sense bytes.
  header->SenseInfoLength = static_cast<UCHAR>((task.SrbStatus & SRB_STATUS_AUTOSENSE_VALID) ? task.SenseWritten : 0);
  // Information reaches the furthest byte written back. Example: data offset 48 with 512 bytes
  // read gives 560; sense at 560 with 18 bytes raises it to 578.
  ULONG_PTR information = HEADER_SIZE;
  if (!direct && header->DataIn == SCSI_IOCTL_DATA_IN && task.Transferred) {
    information = std::max<ULONG_PTR>(information, header->DataBufferOffset + task.Transferred);
  }
  if (header->SenseInfoLength) {
    information = std::max<ULONG_PTR>(information, header->SenseInfoOffset + header->SenseInfoLength);
  }
  irp->IoStatus = {PassThroughStatus(task.SrbStatus), information};

  // The log keeps both the caller's requested length and what was transferred, marked as
  // pass-through.
  CommandRecord record;
  record.Function = SRB_FUNCTION_EXECUTE_SCSI;
  record.Command = task.Command;
  record.SrbFlags = task.SrbFlags;
  record.RequestedLength = length;
  record.SrbStatus = task.SrbStatus;
  record.ScsiStatus = task.ScsiStatus;
  record.TransferredLength = task.Transferred;
  record.PassThrough = true;
  record.Irql = irql;
  RecordCommand(record);
}

}  // namespace sim
