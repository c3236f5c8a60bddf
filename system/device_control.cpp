// Device-control and plain requests from above, with METHOD_BUFFERED semantics, and the SCSI
// pass-through requests an application builds.
#include "system/device_control.h"

#include <algorithm>
#include <cstring>

#include "platform/harness.h"
#include "system/request_wait.h"

namespace sim {
namespace {

// The pass-through header sits at the start of every pass-through system buffer; the marker text
// and the default sense and data offsets are all placed after it.
constexpr ULONG HEADER_SIZE = sizeof(SCSI_PASS_THROUGH);
constexpr ULONG SYSTEM_BUFFER_TAG = MakePoolTag("IoSb");

// Adds 3 and clears the two low bits to round up to a multiple of 4: 45 becomes 48, and 48 stays
// 48.
ULONG AlignUp4(ULONG value) { return (value + 3U) & ~3U; }

// Returning STATUS_MORE_PROCESSING_REQUIRED halts completion in the I/O manager, so the IRP stays
// valid for SendAndWait to read IoStatus and then free it with IoFreeIrp.
NTSTATUS SignalEvent(PDEVICE_OBJECT, PIRP, PVOID context) {
  KeSetEvent(static_cast<PKEVENT>(context), IO_NO_INCREMENT, FALSE);
  return STATUS_MORE_PROCESSING_REQUIRED;
}

// The device a target stands for; a named target is opened and its file object released at the end.
class OpenedTarget {
 public:
  // A given device object is used as it is, with no file object and nothing to release. Otherwise
  // the name is opened; on failure device_ stays null and status_ keeps the error for Status().
  explicit OpenedTarget(const ControlTarget& target) {
    if (target.Device) {
      device_ = target.Device;
      return;
    }
    // The UNICODE_STRING points into this local string, which stays alive until the open has
    // returned.
    std::u16string name = target.Name;
    UNICODE_STRING unicodeName;
    RtlInitUnicodeString(&unicodeName, name.c_str());
    status_ = IoGetDeviceObjectPointer(&unicodeName, FILE_ALL_ACCESS, &file_, &device_);
    if (!NT_SUCCESS(status_)) device_ = nullptr;
  }
  // Only the named form holds a file object. Dereferencing it drops the reference the open took,
  // so the OpenedTarget must outlive every request sent through it.
  ~OpenedTarget() {
    if (file_) ObDereferenceObject(file_);
  }
  OpenedTarget(const OpenedTarget&) = delete;
  OpenedTarget& operator=(const OpenedTarget&) = delete;

  PDEVICE_OBJECT Device() const { return device_; }
  PFILE_OBJECT File() const { return file_; }
  // A known device gives success, a recorded open failure is passed on, and a null device without
  // a failure gives STATUS_NO_SUCH_DEVICE.
  NTSTATUS Status() const { return device_ ? STATUS_SUCCESS : (NT_SUCCESS(status_) ? STATUS_NO_SUCH_DEVICE : status_); }

 private:
  PDEVICE_OBJECT device_ = nullptr;
  PFILE_OBJECT file_ = nullptr;
  NTSTATUS status_ = STATUS_SUCCESS;
};

// Sends an IRP built by `setup` to the target and waits until it has completed.
RequestResult SendAndWait(const OpenedTarget& target, UCHAR major, UCHAR minor,
                          const std::function<void(PIRP, PIO_STACK_LOCATION)>& setup) {
  // A target that could not be opened reports its status with zero Information, and no IRP is
  // built.
  if (!target.Device()) return {target.Status(), 0};
  // The IRP gets one stack location per driver in the target's stack. The parameters go in the
  // next location, which is the one the target's driver sees as current.
  PIRP irp = IoAllocateIrp(target.Device()->StackSize, FALSE);
  if (!irp) return {STATUS_INSUFFICIENT_RESOURCES, 0};
  KEVENT done;
  KeInitializeEvent(&done, NotificationEvent, FALSE);
  PIO_STACK_LOCATION next = IoGetNextIrpStackLocation(irp);
  next->MajorFunction = major;
  next->MinorFunction = minor;
  next->FileObject = target.File();
  irp->Tail.Overlay.OriginalFileObject = target.File();
  // Marks the request as coming from an application, so drivers below apply their checks for
  // user-mode requests.
  irp->RequestorMode = UserMode;
  // setup runs after the defaults above, so it may override any of them.
  if (setup) setup(irp, next);
  // The routine is invoked on success, error and cancel, so the event is signaled whatever the
  // outcome.
  IoSetCompletionRoutine(irp, SignalEvent, &done, TRUE, TRUE, TRUE);
  WaitForRequest(IoCallDriver(target.Device(), irp), &done, irp, "I/O manager");
  // Copied out before IoFreeIrp releases the IRP.
  const RequestResult result{irp->IoStatus.Status, irp->IoStatus.Information};
  IoFreeIrp(irp);
  return result;
}

struct Exchange {
  RequestResult Request;
  std::vector<UCHAR> SystemBuffer;  // all of it, after the call
};

// METHOD_BUFFERED: one pool buffer of max(in, out) bytes carries the input in and the output out.
Exchange BufferedExchange(const ControlTarget& target, ULONG code, std::span<const UCHAR> input, ULONG inputLength,
                          ULONG outputLength) {
  Exchange exchange;
  // The buffer is as large as the larger length. For example, input 44 and output 300 give 300
  // bytes: the input fills the start and the rest stays zero. With both lengths at zero, nothing
  // is allocated and the IRP carries a null SystemBuffer.
  const ULONG size = std::max(inputLength, outputLength);
  UCHAR* buffer = nullptr;
  if (size) {
    buffer = static_cast<UCHAR*>(ExAllocatePoolWithTag(NonPagedPool, size, SYSTEM_BUFFER_TAG));
    if (!buffer) {
      exchange.Request = {STATUS_INSUFFICIENT_RESOURCES, 0};
      return exchange;
    }
    std::memset(buffer, 0, size);
    // At most inputLength bytes are copied. A longer input span is cut, and a shorter one leaves
    // zeros behind it, so a request can declare an input length that differs from the data it
    // gives.
    const std::size_t copied = std::min<std::size_t>(input.size(), inputLength);
    if (copied) std::memcpy(buffer, input.data(), copied);  // an empty input may have no data pointer
  }
  OpenedTarget opened(target);
  exchange.Request = SendAndWait(opened, IRP_MJ_DEVICE_CONTROL, 0, [&](PIRP irp, PIO_STACK_LOCATION location) {
    irp->AssociatedIrp.SystemBuffer = buffer;
    location->Parameters.DeviceIoControl.OutputBufferLength = outputLength;
    location->Parameters.DeviceIoControl.InputBufferLength = inputLength;
    location->Parameters.DeviceIoControl.IoControlCode = code;
  });
  // The whole buffer is kept, not only Information bytes, so a caller can see anything a driver
  // wrote past the length it reported.
  if (buffer) {
    exchange.SystemBuffer.assign(buffer, buffer + size);
    ExFreePoolWithTag(buffer, SYSTEM_BUFFER_TAG);
  }
  return exchange;
}

// Offsets inside the system buffer and its total size. Explicit offsets from the request can make
// the sense and data regions overlap the header or each other.
struct Layout {
  ULONG SenseOffset;
  ULONG DataOffset;
  ULONG DataLength;
  ULONG Size;
};

Layout PlanLayout(const PassThroughRequest& request, bool direct) {
  Layout layout{};
  // An explicit transfer length wins; 0 means the size of the Data vector.
  layout.DataLength = request.DataTransferLength ? request.DataTransferLength : static_cast<ULONG>(request.Data.size());
  const ULONG afterMarker = HEADER_SIZE + static_cast<ULONG>(request.MarkerText.size());
  // With a 44-byte header, an 8-byte marker, 32 sense bytes and 512 data bytes: afterMarker is 52,
  // SenseOffset is 52, DataOffset is AlignUp4(84) = 84, and Size is 596 for the buffered form or
  // 84 for the direct form.
  layout.SenseOffset = request.SenseInfoOffset.value_or(AlignUp4(afterMarker));
  layout.DataOffset = request.DataBufferOffset.value_or(AlignUp4(layout.SenseOffset + request.SenseInfoLength));
  // Size always covers the header, the marker and the sense area, even when explicit offsets point
  // earlier. In the direct form the data lies outside the buffer, so it is left out.
  layout.Size = std::max(afterMarker, layout.SenseOffset + request.SenseInfoLength);
  if (!direct) layout.Size = std::max(layout.Size, layout.DataOffset + layout.DataLength);
  return layout;
}

std::vector<UCHAR> BuildBuffer(const PassThroughRequest& request, const Layout& layout, bool direct, ULONG userAddress) {
  std::vector<UCHAR> buffer(layout.Size);
  SCSI_PASS_THROUGH header{};
  header.Length = HEADER_SIZE;
  header.CdbLength = request.Command.Length;
  header.SenseInfoLength = request.SenseInfoLength;
  header.DataIn = request.DataIn;
  header.DataTransferLength = layout.DataLength;
  header.TimeOutValue = request.TimeOutValue;
  header.DataBufferOffset = direct ? userAddress : layout.DataOffset;  // the direct form's DataBuffer
  header.SenseInfoOffset = layout.SenseOffset;
  // The whole Cdb array is copied; only CdbLength tells the driver how many of its bytes count.
  std::memcpy(header.Cdb, request.Command.Bytes.data(), sizeof(header.Cdb));
  std::memcpy(buffer.data(), &header, HEADER_SIZE);
  std::copy(request.MarkerText.begin(), request.MarkerText.end(), buffer.begin() + HEADER_SIZE);
  // With zero data length the offset can equal Size, and nothing is copied. Data is cut only at
  // the buffer's end, so when the sense area makes the buffer larger, bytes beyond DataLength can
  // land in it.
  if (!direct && layout.DataOffset < buffer.size()) {
    const std::size_t count = std::min<std::size_t>(request.Data.size(), buffer.size() - layout.DataOffset);
    std::copy_n(request.Data.begin(), count, buffer.begin() + layout.DataOffset);
  }
  return buffer;
}

// Returns a clamped copy: an offset past the end gives an empty vector, and a length running past
// the end is shortened. For example, 100 bytes with offset 84 and length 32 give 16 bytes.
std::vector<UCHAR> Slice(const std::vector<UCHAR>& bytes, ULONG offset, ULONG length) {
  if (offset >= bytes.size()) return {};
  const std::size_t count = std::min<std::size_t>(length, bytes.size() - offset);
  return {bytes.begin() + offset, bytes.begin() + static_cast<std::ptrdiff_t>(offset + count)};
}

// Header fields are read back only when the buffer holds a whole header; otherwise they stay 0.
// Sense and Data are sliced using the planned offsets and the requested lengths, not the lengths
// the driver wrote into the header.
PassThroughResult ParseResult(const Exchange& exchange, const PassThroughRequest& request, const Layout& layout) {
  PassThroughResult result;
  result.Status = exchange.Request.Status;
  result.Information = exchange.Request.Information;
  result.SystemBuffer = exchange.SystemBuffer;
  if (exchange.SystemBuffer.size() >= HEADER_SIZE) {
    SCSI_PASS_THROUGH header{};
    std::memcpy(&header, exchange.SystemBuffer.data(), HEADER_SIZE);
    result.ScsiStatus = header.ScsiStatus;
    result.DataTransferLength = header.DataTransferLength;
    result.SenseInfoLength = header.SenseInfoLength;
  }
  result.Sense = Slice(exchange.SystemBuffer, layout.SenseOffset, request.SenseInfoLength);
  result.Data = Slice(exchange.SystemBuffer, layout.DataOffset, layout.DataLength);
  return result;
}

}  // namespace

SenseTriple PassThroughResult::SenseData() const { return SenseTripleOf(Sense); }

// Plans the same layout and builds the same contents as PassThrough, so a caller can send or
// inspect the buffer itself; either out pointer may be null.
std::vector<UCHAR> BuildPassThroughBuffer(const PassThroughRequest& request, ULONG* senseOffset, ULONG* dataOffset) {
  const Layout layout = PlanLayout(request, false);
  if (senseOffset) *senseOffset = layout.SenseOffset;
  if (dataOffset) *dataOffset = layout.DataOffset;
  return BuildBuffer(request, layout, false, 0);
}

ControlResult DeviceControlCaller::Call(const ControlTarget& target, ULONG code, std::span<const UCHAR> input,
                                        ULONG outputLength) {
  const Exchange exchange =
      BufferedExchange(target, code, input, static_cast<ULONG>(input.size()), outputLength);
  // Output is Information bytes, capped at the requested output length and at the buffer size. For
  // example, Information 500 with an output length of 300 gives 300 bytes.
  ControlResult result{exchange.Request.Status, exchange.Request.Information, {}, exchange.SystemBuffer};
  const std::size_t count = std::min<std::size_t>(exchange.Request.Information, outputLength);
  result.Output.assign(exchange.SystemBuffer.begin(),
                       exchange.SystemBuffer.begin() + static_cast<std::ptrdiff_t>(std::min(count, exchange.SystemBuffer.size())));
  return result;
}

PassThroughResult DeviceControlCaller::PassThrough(const ControlTarget& target, const PassThroughRequest& request) {
  const Layout layout = PlanLayout(request, false);
  const std::vector<UCHAR> buffer = BuildBuffer(request, layout, false, 0);
  const auto size = static_cast<ULONG>(buffer.size());
  const Exchange exchange = BufferedExchange(target, IOCTL_SCSI_PASS_THROUGH, buffer,
                                             request.InputLength.value_or(size), request.OutputLength.value_or(size));
  return ParseResult(exchange, request, layout);
}

PassThroughResult DeviceControlCaller::PassThroughDirect(const ControlTarget& target,
                                                         const PassThroughRequest& request) {
  Layout layout = PlanLayout(request, true);
  // The copy is resized to DataLength, padded with zeros or cut. It is the memory mapped for the
  // driver, so after the call it holds what the driver wrote.
  std::vector<UCHAR> data = request.Data;
  data.resize(layout.DataLength);
  ULONG userAddress = request.UserAddress.value_or(0);
  // Memory is mapped only when no UserAddress is given and there is data. A given address is
  // placed in the header unmapped.
  const bool map = !request.UserAddress && layout.DataLength > 0;
  if (map) {
    userAddress = standin::MapUserBuffer(data.data(), layout.DataLength);
    if (!request.UserBufferAccessible) standin::SetUserRangeAccessible(userAddress, false);
  }
  const std::vector<UCHAR> buffer = BuildBuffer(request, layout, true, userAddress);
  const auto size = static_cast<ULONG>(buffer.size());
  const Exchange exchange = BufferedExchange(target, IOCTL_SCSI_PASS_THROUGH_DIRECT, buffer,
                                             request.InputLength.value_or(size), request.OutputLength.value_or(size));
  if (map) standin::UnmapUserBuffer(userAddress);
  // Pointing the data offset at the buffer's end makes Slice return nothing, and Data is then
  // replaced by the local copy the driver wrote through the user address.
  layout.DataOffset = layout.Size;  // the data is not in the system buffer
  PassThroughResult result = ParseResult(exchange, request, layout);
  result.Data = std::move(data);
  return result;
}

RequestResult DeviceControlCaller::Send(const ControlTarget& target, UCHAR major, UCHAR minor,
                                        const std::function<void(PIRP, PIO_STACK_LOCATION)>& setup) {
  // The target is opened for this one request and released when Send returns.
  OpenedTarget opened(target);
  return SendAndWait(opened, major, minor, setup);
}

}  // namespace sim
