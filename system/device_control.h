// A caller of device-control and other plain requests, like an application or the management
// tool: opens a device by name or sends to a device object (the class FDO, for requests sent
// "down the disk stack"), with METHOD_BUFFERED semantics, and builds SCSI pass-through requests.
#pragma once

#include <functional>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "platform/wdm.h"
#include "system/scsi_types.h"

namespace sim {

// Where a request goes: a device object, or a name opened with IoGetDeviceObjectPointer
// ("\DosDevices\..." or "\Device\...").
struct ControlTarget {
  PDEVICE_OBJECT Device = nullptr;
  std::u16string Name;
  static ControlTarget Of(PDEVICE_OBJECT device) { return {device, {}}; }
  static ControlTarget Named(std::u16string name) { return {nullptr, std::move(name)}; }
};

// Outcome of a device-control request.
struct ControlResult {
  NTSTATUS Status = STATUS_PENDING;  // the request's status, or the open's failure status
  ULONG_PTR Information = 0;
  std::vector<UCHAR> Output;  // the first min(Information, output length) bytes of the system buffer
  std::vector<UCHAR> SystemBuffer;  // the whole system buffer as it was when the I/O manager freed it
};

// A SCSI pass-through request, buffered or direct.
struct PassThroughRequest {
  Cdb Command;
  UCHAR DataIn = SCSI_IOCTL_DATA_IN;  // SCSI_IOCTL_DATA_IN, _OUT or _UNSPECIFIED
  std::vector<UCHAR> Data;            // data to send (out), or the initial buffer content (in)
  ULONG DataTransferLength = 0;       // 0: Data.size()
  UCHAR SenseInfoLength = 32;
  ULONG TimeOutValue = 10;
  // Text placed directly behind the 44-byte header (e.g. an 8-byte marker a filter looks for).
  std::string MarkerText;
  // Offsets in the system buffer. Defaults: sense right behind the header (and the marker), data
  // behind the sense buffer (buffered form), each 4-byte aligned.
  std::optional<ULONG> SenseInfoOffset;
  std::optional<ULONG> DataBufferOffset;
  // Direct form: the user address put in DataBuffer instead of mapping the data, and whether the
  // mapped user range is accessible.
  std::optional<ULONG> UserAddress;
  bool UserBufferAccessible = true;
  // Input and output lengths of the request (defaults: the whole system buffer, both ways).
  std::optional<ULONG> InputLength;
  std::optional<ULONG> OutputLength;
};

// Outcome of a pass-through request, read back from the header.
struct PassThroughResult {
  NTSTATUS Status = STATUS_PENDING;
  ULONG_PTR Information = 0;
  UCHAR ScsiStatus = 0;
  ULONG DataTransferLength = 0;
  UCHAR SenseInfoLength = 0;
  std::vector<UCHAR> Sense;         // SenseInfoLength bytes from the sense offset (as requested)
  std::vector<UCHAR> Data;          // the data buffer after the call (DataTransferLength as requested)
  std::vector<UCHAR> SystemBuffer;  // the whole system buffer after the call
  SenseTriple SenseData() const;
};

// The system buffer of a buffered pass-through request, header filled in; `senseOffset` and
// `dataOffset` receive the offsets used.
std::vector<UCHAR> BuildPassThroughBuffer(const PassThroughRequest& request, ULONG* senseOffset = nullptr,
                                          ULONG* dataOffset = nullptr);

// Outcome of a plain request (create, close, read, ...).
struct RequestResult {
  NTSTATUS Status = STATUS_PENDING;
  ULONG_PTR Information = 0;
};

class DeviceControlCaller {
 public:
  // A caller whose default target is `defaultTarget` (e.g. the class FDO of a disk stack).
  explicit DeviceControlCaller(ControlTarget defaultTarget = {}) : default_(std::move(defaultTarget)) {}
  void SetDefaultTarget(ControlTarget target) { default_ = std::move(target); }
  const ControlTarget& DefaultTarget() const { return default_; }

  // IRP_MJ_DEVICE_CONTROL with METHOD_BUFFERED semantics: one system buffer of max(in, out)
  // bytes from pool, the input copied in, the output copied back. Waits at PASSIVE_LEVEL.
  ControlResult Call(const ControlTarget& target, ULONG code, std::span<const UCHAR> input, ULONG outputLength);
  ControlResult Call(ULONG code, std::span<const UCHAR> input, ULONG outputLength) {
    return Call(default_, code, input, outputLength);
  }

  // IOCTL_SCSI_PASS_THROUGH: header, sense and data inside the system buffer.
  PassThroughResult PassThrough(const ControlTarget& target, const PassThroughRequest& request);
  PassThroughResult PassThrough(const PassThroughRequest& request) { return PassThrough(default_, request); }
  // IOCTL_SCSI_PASS_THROUGH_DIRECT: header and sense in the system buffer, DataBuffer a 32-bit user
  // address of the caller's data (standin::MapUserBuffer).
  PassThroughResult PassThroughDirect(const ControlTarget& target, const PassThroughRequest& request);
  PassThroughResult PassThroughDirect(const PassThroughRequest& request) {
    return PassThroughDirect(default_, request);
  }

  // Any major function: `setup` may fill the stack location and the IRP (buffers, parameters).
  RequestResult Send(const ControlTarget& target, UCHAR major, UCHAR minor = 0,
                     const std::function<void(PIRP, PIO_STACK_LOCATION)>& setup = {});
  RequestResult Create(const ControlTarget& target) { return Send(target, IRP_MJ_CREATE); }
  RequestResult Close(const ControlTarget& target) { return Send(target, IRP_MJ_CLOSE); }

 private:
  ControlTarget default_;
};

}  // namespace sim
