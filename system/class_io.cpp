// SCSI requests of the class driver stand-in: the caller's buffer behind an MDL, an SRB with
// autosense, an IRP_MJ_SCSI request whose completion routine stops completion and signals an event.
#include <cstring>

#include "platform/harness.h"
#include "system/class_driver.h"
#include "system/request_wait.h"

namespace sim {

namespace {

// A non-paged buffer of up to this size, wherever it starts, is described by an MDL in the request's
// own memory, as a kernel caller describes its own buffer (so is a larger one that still spans no
// more pages); a buffer over more pages, or a user buffer (which must be probed and locked), gets
// an allocated MDL.
constexpr SIZE_T OWN_MDL_MAX_BYTES = 64 * 1024;
// MmSizeOfMdl of such a buffer wherever it starts in its first page.
constexpr SIZE_T OWN_MDL_ROOM = MmSizeOfMdlAnywhere(OWN_MDL_MAX_BYTES);

}  // namespace

struct ScsiOperation::State {
  explicit State(ScsiResult& result) : Result(result) {}
  RequestCompletion Done;
  ClassDevice* Owner = nullptr;
  PIRP Irp = nullptr;
  PMDL Mdl = nullptr;
  bool MdlAllocated = false;  // from IoAllocateMdl, not in MdlRoom
  bool PagesLocked = false;
  ULONG UserAddress = 0;
  PVOID SentDataBuffer = nullptr;
  NTSTATUS Returned = STATUS_PENDING;  // what IoCallDriver returned
  SCSI_REQUEST_BLOCK Srb{};
  ScsiResult& Result;  // its sense bytes are the SRB's sense buffer
  bool Collected = false;
  alignas(MDL) UCHAR MdlRoom[OWN_MDL_ROOM];  // written only when it describes the buffer
};

namespace {

NTSTATUS OnScsiComplete(PDEVICE_OBJECT, PIRP, PVOID context) {
  static_cast<ScsiOperation::State*>(context)->Done.Complete();
  return STATUS_MORE_PROCESSING_REQUIRED;
}

// Gives back an allocated MDL, the pages it locked and the user mapping of the buffer.
void ReleaseAllocatedBuffer(ScsiOperation::State& state) {
  if (state.Mdl) {
    if (state.PagesLocked) MmUnlockPages(state.Mdl);
    if (state.MdlAllocated) IoFreeMdl(state.Mdl);
    state.Mdl = nullptr;
  }
  if (state.UserAddress) {
    standin::UnmapUserBuffer(state.UserAddress);
    state.UserAddress = 0;
  }
}

// An MDL in the state's own room over a non-paged buffer needs nothing given back.
void ReleaseBuffer(ScsiOperation::State& state) {
  if (state.MdlAllocated || state.UserAddress) [[unlikely]] ReleaseAllocatedBuffer(state);
  state.Mdl = nullptr;
}

// Describes the request's buffer with an MDL attached to the IRP: one in the state's own room for a
// non-paged buffer that fits, else an allocated one. False (and the status in the result) when
// that fails.
[[gnu::always_inline]] inline bool DescribeBuffer(ScsiOperation::State& state, const ScsiRequest& request) {
  auto* host = request.Buffer.data();
  const auto size = static_cast<ULONG>(request.Buffer.size());
  if (request.Kind == BufferKind::NonPagedPool && MmSizeOfMdl(host, size) <= sizeof(state.MdlRoom)) {
    state.Mdl = reinterpret_cast<PMDL>(state.MdlRoom);
    MmInitializeMdl(state.Mdl, host, size);
    MmBuildMdlForNonPagedPool(state.Mdl);
    state.Irp->MdlAddress = state.Mdl;
    return true;
  }
  PVOID address = host;
  if (request.Kind == BufferKind::UserLocked) {
    state.UserAddress = standin::MapUserBuffer(host, size);
    address = UserAddressToPointer(state.UserAddress);
  }
  state.Mdl = IoAllocateMdl(address, size, FALSE, FALSE, state.Irp);
  if (!state.Mdl) {
    state.Result.Status = STATUS_INSUFFICIENT_RESOURCES;
    return false;
  }
  state.MdlAllocated = true;
  if (request.Kind == BufferKind::NonPagedPool) {
    MmBuildMdlForNonPagedPool(state.Mdl);
    return true;
  }
  const LOCK_OPERATION operation = request.Direction == DataDirection::In ? IoWriteAccess : IoReadAccess;
  state.Result.Status = MmProbeAndLockPagesGuarded(state.Mdl, UserMode, operation);
  state.PagesLocked = NT_SUCCESS(state.Result.Status);
  return state.PagesLocked;
}

[[gnu::always_inline]] inline void FillExecuteSrb(ScsiOperation::State& state, const ScsiRequest& request) {
  SCSI_REQUEST_BLOCK& srb = state.Srb;
  srb.Function = SRB_FUNCTION_EXECUTE_SCSI;
  srb.CdbLength = request.Command.Length;
  std::memcpy(srb.Cdb, request.Command.Bytes.data(), sizeof(srb.Cdb));
  srb.QueueAction = SRB_SIMPLE_TAG_REQUEST;
  srb.QueueTag = 0xFF;  // untagged
  srb.TimeOutValue = 10;
  srb.SrbFlags = request.ExtraSrbFlags;
  if (state.Mdl) {
    const auto size = static_cast<ULONG>(request.Buffer.size());
    srb.SrbFlags |= request.Direction == DataDirection::In ? SRB_FLAGS_DATA_IN : SRB_FLAGS_DATA_OUT;
    srb.DataBuffer = static_cast<PUCHAR>(MmGetMdlVirtualAddress(state.Mdl)) + request.SrbOffset;
    srb.DataTransferLength = request.TransferLength.value_or(size - request.SrbOffset);
  }
  state.Result.Sense.Reset(request.SenseLength);
  srb.SenseInfoBuffer = request.SenseLength ? state.Result.Sense.data() : nullptr;
  srb.SenseInfoBufferLength = request.SenseLength;
}

}  // namespace

ScsiOperation::ScsiOperation() : state_(std::make_unique<State>(result_)) {}

ScsiOperation::~ScsiOperation() {
  if (state_->Irp) Wait();
}

bool ScsiOperation::Done() const { return !state_->Irp || state_->Done.IsComplete(); }

PIRP ScsiOperation::Irp() const { return state_->Irp; }

PSCSI_REQUEST_BLOCK ScsiOperation::Srb() const { return &state_->Srb; }

const ScsiResult& ScsiOperation::Wait() {
  Collect(*state_);
  return result_;
}

// Waits for the request, checks what came back, releases the IRP and MDL and fills the result.
// Inline in Execute, as Start is, so that a request that waits costs one call frame.
[[gnu::always_inline]] inline void ScsiOperation::Collect(State& state) {
  if (state.Collected) return;
  state.Collected = true;
  if (!state.Irp) return;
  WaitForRequest(state.Returned, state.Done, state.Irp, "class driver");
  if (state.Irp->MdlAddress != state.Mdl || state.Srb.DataBuffer != state.SentDataBuffer) {
    standin::BugCheck(DRIVER_VERIFIER_IOMANAGER_VIOLATION,
                      "class driver: the SCSI request came back with a different MDL or data buffer than it was sent with");
  }
  ScsiResult& result = state.Result;
  result.Status = state.Irp->IoStatus.Status;
  result.Information = state.Irp->IoStatus.Information;
  result.SrbStatus = state.Srb.SrbStatus;
  result.ScsiStatus = state.Srb.ScsiStatus;
  result.DataTransferLength = state.Srb.DataTransferLength;
  ReleaseBuffer(state);
  IoFreeIrp(state.Irp);
  state.Irp = nullptr;
  // Only a frozen answer needs the device again (a request flushed when its device went away
  // may come back after the class device is gone).
  if (state.Owner && result.QueueFrozen()) state.Owner->AfterCompletion(result);
}

void ClassDevice::AfterCompletion(const ScsiResult& result) {
  if (releaseFrozenQueue_ && result.QueueFrozen() && lower_) ReleaseQueue();
}

[[gnu::always_inline]] inline void ClassDevice::Start(ScsiOperation::State& state, const ScsiRequest& request) {
  state.Srb.Length = SCSI_REQUEST_BLOCK_SIZE;
  state.Result.Status = STATUS_NO_SUCH_DEVICE;
  if (!lower_) return;
  state.Owner = this;
  state.Irp = IoAllocateIrp(lower_->StackSize, FALSE);
  if (!state.Irp) {
    state.Result.Status = STATUS_INSUFFICIENT_RESOURCES;
    return;
  }
  const bool hasData = request.Direction != DataDirection::None && !request.Buffer.empty();
  if (hasData && !DescribeBuffer(state, request)) {
    ReleaseBuffer(state);
    IoFreeIrp(state.Irp);
    state.Irp = nullptr;
    return;
  }
  FillExecuteSrb(state, request);
  Send(state);
}

std::unique_ptr<ScsiOperation> ClassDevice::Submit(const ScsiRequest& request) {
  std::unique_ptr<ScsiOperation> operation(new ScsiOperation());
  Start(*operation->state_, request);
  return operation;
}

ScsiResult ClassDevice::SendSrbFunction(UCHAR function) {
  ScsiResult result;
  ScsiOperation::State state(result);
  state.Srb.Length = SCSI_REQUEST_BLOCK_SIZE;
  state.Srb.Function = function;
  result.Status = STATUS_NO_SUCH_DEVICE;
  if (lower_) state.Irp = IoAllocateIrp(lower_->StackSize, FALSE);
  if (lower_ && !state.Irp) result.Status = STATUS_INSUFFICIENT_RESOURCES;
  if (!state.Irp) return result;
  Send(state);
  ScsiOperation::Collect(state);
  return result;
}

void ClassDevice::Send(ScsiOperation::State& state) {
  PIRP irp = state.Irp;
  state.Srb.OriginalRequest = irp;
  state.SentDataBuffer = state.Srb.DataBuffer;
  PIO_STACK_LOCATION next = IoGetNextIrpStackLocation(irp);
  next->MajorFunction = IRP_MJ_SCSI;
  next->MinorFunction = 0;
  next->Parameters.Scsi.Srb = &state.Srb;
  IoSetCompletionRoutine(irp, OnScsiComplete, &state, TRUE, TRUE, TRUE);
  state.Returned = IoCallDriver(lower_, irp);
}

// The state and the result live on this frame: Collect returns only once the request is complete
// and its IRP is freed, so nothing refers to them afterwards.
ScsiResult ClassDevice::Execute(const ScsiRequest& request) {
  ScsiResult result;
  ScsiOperation::State state(result);
  Start(state, request);
  ScsiOperation::Collect(state);
  return result;
}

// The CDB is built in place in the request (a copy of its freshly stored bytes would wait for
// the stores).
ScsiResult ClassDevice::Read(ULONG lba, ULONG blocks, std::span<UCHAR> buffer, CdbSize size, BufferKind kind) {
  const ScsiRequest request{.Command = cdb::Read(size, lba, blocks),
                            .Direction = DataDirection::In,
                            .Buffer = buffer,
                            .Kind = kind,
                            .TransferLength = {}};
  return Execute(request);
}

ScsiResult ClassDevice::Write(ULONG lba, ULONG blocks, std::span<UCHAR> data, CdbSize size, BufferKind kind) {
  const ScsiRequest request{.Command = cdb::Write(size, lba, blocks),
                            .Direction = DataDirection::Out,
                            .Buffer = data,
                            .Kind = kind,
                            .TransferLength = {}};
  return Execute(request);
}

ScsiResult ClassDevice::Command(const Cdb& command, DataDirection direction, std::span<UCHAR> buffer) {
  ScsiRequest request;
  request.Command = command;
  request.Direction = direction;
  request.Buffer = buffer;
  return Execute(request);
}

}  // namespace sim
