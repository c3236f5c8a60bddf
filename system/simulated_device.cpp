// The simulated device's lifecycle, request routing and completion.
#include "system/simulated_device.h"

#include <algorithm>
#include <cstring>
#include <stdexcept>

#include "platform/harness.h"
#include "system/device_answers.h"
#include "system/port_driver.h"
#include "system/scsi_executor.h"

namespace sim {
namespace {

[[noreturn, gnu::cold, gnu::noinline]] void Violation(const std::string& text) {
  standin::BugCheck(DRIVER_VERIFIER_IOMANAGER_VIOLATION, "simulated device: " + text);
}
// A fixed text is made a string only once the check has failed, not on the request's path.
[[noreturn, gnu::cold, gnu::noinline]] void Violation(const char* text) { Violation(std::string(text)); }

[[noreturn, gnu::cold, gnu::noinline]] void BufferOutsideMdl(ULONG length, ULONG count) {
  Violation("SRB data buffer (" + std::to_string(length) + " bytes) lies outside the IRP's MDL (" +
            std::to_string(count) + " bytes)");
}

// The system address of an SRB's data, found through the IRP's MDL the way a port driver finds it.
// The faults it stops on are reported out of line, so that the checks stay inline on every request.
[[gnu::always_inline]] inline UCHAR* DataAddress(PIRP irp, PSCSI_REQUEST_BLOCK srb, bool* mapped) {
  *mapped = true;
  if (srb->DataTransferLength == 0) return nullptr;
  if (!srb->DataBuffer) [[unlikely]] Violation("SRB with a data length but no data buffer");
  PMDL mdl = irp->MdlAddress;
  if (!mdl) [[unlikely]] {
    if (standin::IsUserAddress(srb->DataBuffer)) {
      Violation("SRB data buffer is a user address and the IRP carries no MDL");
    }
    return static_cast<UCHAR*>(srb->DataBuffer);
  }
  const auto start = reinterpret_cast<ULONG_PTR>(MmGetMdlVirtualAddress(mdl));
  const auto data = reinterpret_cast<ULONG_PTR>(srb->DataBuffer);
  const ULONG count = MmGetMdlByteCount(mdl);
  if (data < start || data - start > count || srb->DataTransferLength > count - (data - start)) [[unlikely]] {
    BufferOutsideMdl(srb->DataTransferLength, count);
  }
  auto* system = static_cast<UCHAR*>(MmGetSystemAddressForMdlSafe(mdl, NormalPagePriority));
  if (!system) {
    *mapped = false;
    return nullptr;
  }
  return system + (data - start);
}

// Sets `command` to the SRB's CDB: its first CdbLength bytes (at most 16), the rest zero. Masked
// as a whole rather than copied for a length, so that the compiler stores it in one piece and
// copies of it read whole stores back; filled in place, so that a task's CDB is stored once. The
// SRB's bytes are read into a local first, so that the compiler need not check whether the two
// overlap.
[[gnu::always_inline]] inline void FillCdb(const SCSI_REQUEST_BLOCK& srb, Cdb& command) {
  static constexpr UCHAR KEEP[32] = {0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF,
                                     0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF};
  static_assert(sizeof(srb.Cdb) == 16);
  std::array<UCHAR, 16> bytes;
  std::memcpy(bytes.data(), srb.Cdb, bytes.size());
  const UCHAR length = std::min<UCHAR>(srb.CdbLength, 16);
  const UCHAR* keep = KEEP + 16 - length;
  for (std::size_t i = 0; i < 16; ++i) command.Bytes[i] = static_cast<UCHAR>(bytes[i] & keep[i]);
  command.Length = length;
}

Cdb CdbOf(const SCSI_REQUEST_BLOCK& srb) {
  Cdb command;
  FillCdb(srb, command);
  return command;
}

// Completes a request in the caller's thread at DISPATCH_LEVEL, as from a port driver's completion
// DPC; `irql` is the caller's, raised for the completion when below.
NTSTATUS CompleteAtDispatchLevel(PIRP irp, KIRQL irql) {
  const NTSTATUS status = irp->IoStatus.Status;
  if (irql < DISPATCH_LEVEL) {
    standin::IrqlScope dispatchLevel(DISPATCH_LEVEL);
    IoCompleteRequest(irp, IO_NO_INCREMENT);
  } else {
    IoCompleteRequest(irp, IO_NO_INCREMENT);
  }
  return status;
}

bool HandledPnpMinor(UCHAR minor) {
  switch (minor) {
    case IRP_MN_START_DEVICE:
    case IRP_MN_QUERY_REMOVE_DEVICE:
    case IRP_MN_REMOVE_DEVICE:
    case IRP_MN_CANCEL_REMOVE_DEVICE:
    case IRP_MN_STOP_DEVICE:
    case IRP_MN_QUERY_STOP_DEVICE:
    case IRP_MN_CANCEL_STOP_DEVICE:
    case IRP_MN_DEVICE_USAGE_NOTIFICATION:
    case IRP_MN_SURPRISE_REMOVAL:
      return true;
    default:
      return false;
  }
}

// The record of an SRB the device has finished with: what it asked (its CDB only when it was run
// as a command) and its outcome.
CommandRecord SrbRecord(const SCSI_REQUEST_BLOCK& srb, bool executed, ULONG requested, KIRQL irql) {
  CommandRecord record;
  record.Function = srb.Function;
  if (executed) record.Command = CdbOf(srb);
  record.SrbFlags = srb.SrbFlags;
  record.RequestedLength = requested;
  record.SrbStatus = srb.SrbStatus;
  record.ScsiStatus = srb.ScsiStatus;
  record.TransferredLength = srb.DataTransferLength;
  record.Irql = irql;
  return record;
}

}  // namespace

SimulatedDevice::SimulatedDevice(PortDriver& port, DeviceConfig config, std::shared_ptr<BackingStore> store,
                                 MediumOptions medium)
    : port_(port), config_(std::move(config)) {
  if (store) medium_ = MakeMedium(std::move(store), medium);
  const ULONG characteristics = FILE_DEVICE_SECURE_OPEN | (answers::IsRemovable(config_) ? FILE_REMOVABLE_MEDIA : 0);
  const ULONG flags = DO_DIRECT_IO | DO_POWER_PAGABLE | config_.ExtraPdoFlags;
  pdo_ = port_.CreatePdo(*this, FILE_DEVICE_MASS_STORAGE, characteristics, flags);
  if (!pdo_) throw std::runtime_error("simulated device: the PDO could not be created");
}

SimulatedDevice::~SimulatedDevice() {
  {
    std::lock_guard lock(mutex_);
    holding_ = false;
    if (!frozenHeld_.empty()) {
      // A port driver flushes what it still holds when its device goes; a request that waited
      // until then was stuck, which the test that left it must hear of.
      standin::NoteStuckRequest("simulated device " + standin::ToUtf8(standin::DeviceName(pdo_)) + " held " +
                                std::to_string(frozenHeld_.size()) +
                                " request(s) in its frozen queue until it went away (no release or flush came)");
      UnfreezeLocked(true);
    }
  }
  ReleaseParked();
  WaitUntilIdle();
  StopWorkers();
  port_.DeletePdo(pdo_);
}

std::array<UCHAR, 36> SimulatedDevice::StandardInquiry() const { return answers::StandardInquiry(config_); }

// --- Dispatch ------------------------------------------------------------------------------------

NTSTATUS SimulatedDevice::Dispatch(PIRP irp) {
  const KIRQL irql = KeGetCurrentIrql();
  RecordIrp(irp, irql);
  const UCHAR major = IoGetCurrentIrpStackLocation(irp)->MajorFunction;
  // Every transfer is a SCSI request: one compare finds it, before the switch over the rest.
  if (major == IRP_MJ_SCSI) [[likely]] return DispatchScsi(irp, irql);
  switch (major) {
    case IRP_MJ_DEVICE_CONTROL:
      return DispatchDeviceControl(irp, irql);
    case IRP_MJ_PNP:
      return DispatchPnp(irp);
    case IRP_MJ_POWER:
      return DispatchPower(irp);
    default:
      return DispatchOther(irp);
  }
}

NTSTATUS SimulatedDevice::CompleteNow(PIRP irp) {
  const NTSTATUS status = irp->IoStatus.Status;
  IoCompleteRequest(irp, IO_NO_INCREMENT);
  return status;
}

// Inline in Dispatch: the SCSI request is the one every transfer sends.
[[gnu::always_inline]] inline NTSTATUS SimulatedDevice::DispatchScsi(PIRP irp, KIRQL irql) {
  PSCSI_REQUEST_BLOCK srb = IoGetCurrentIrpStackLocation(irp)->Parameters.Scsi.Srb;
  if (!srb) {
    irp->IoStatus = {STATUS_INVALID_PARAMETER, 0};
    return CompleteNow(irp);
  }
  {
    // One lock for deciding and, when the request runs at once, for running it: nothing can
    // change the device's state between the two.
    std::unique_lock lock(mutex_);
    if (surpriseRemoved_) {
      RefuseAsGone(srb, irp);
    } else if (HeldByFrozenQueueLocked(*srb)) {
      IoMarkIrpPending(irp);
      HoldLocked(frozenHeld_, {irp, irql});
      changed_.notify_all();
      return STATUS_PENDING;
    } else {
      const bool park = holding_ && srb->Function == SRB_FUNCTION_EXECUTE_SCSI &&
                        (!holdOpcode_ || srb->Cdb[0] == *holdOpcode_);
      if (park || PendsLocked(*srb)) {
        IoMarkIrpPending(irp);
        if (park) {
          HoldLocked(parked_, {irp, irql});
          changed_.notify_all();
        } else {
          queue_.push_back({irp, irql});
          ++inFlight_;
          EnsureWorkersLocked();
          // A worker on its way back to the queue takes the request without being woken; waking a
          // sleeping one as well would only cost it a futile trip through the scheduler.
          if (queue_.size() > returningWorkers_) work_.notify_one();
        }
        return STATUS_PENDING;
      }
      ExecuteSrbLocked({irp, irql}, srb, lock);
    }
  }
  return CompleteAtDispatchLevel(irp, irql);
}

void SimulatedDevice::RefuseAsGone(PSCSI_REQUEST_BLOCK srb, PIRP irp) {
  // A device that has left the bus answers nothing: every request fails at once.
  srb->SrbStatus = SRB_STATUS_NO_DEVICE;
  srb->DataTransferLength = 0;
  irp->IoStatus = {STATUS_DEVICE_NOT_CONNECTED, 0};
}

// Inline in both callers (the dispatch routine and the worker), which pass the SRB they already
// read: with the executor's common path it makes a request that runs at once one call frame below
// the dispatch routine. The command is recorded from its SRB after it ran (the device changes only
// its status and length), and only counted while logging is off; a command that ran is counted by
// the opcode of the CDB it ran.
[[gnu::always_inline]] inline void SimulatedDevice::ExecuteSrbLocked(const Queued& request, PSCSI_REQUEST_BLOCK srb,
                                                                     std::unique_lock<DeviceLock>& lock) {
  PIRP irp = request.Irp;
  if (srb->OriginalRequest != irp) Violation("SRB OriginalRequest does not point at the IRP that carries it");
  const ULONG requested = srb->DataTransferLength;
  if (srb->Length == SCSI_REQUEST_BLOCK_SIZE && srb->Function == SRB_FUNCTION_EXECUTE_SCSI) [[likely]] {
    const UCHAR opcode = ExecuteCommandLocked(irp, srb, lock);
    NoteSrbLocked(request, *srb, true, opcode, requested);
    return;
  }
  if (srb->Length != SCSI_REQUEST_BLOCK_SIZE) {
    srb->SrbStatus = SRB_STATUS_INVALID_REQUEST;
    irp->IoStatus = {STATUS_INVALID_PARAMETER, 0};
  } else if (srb->Function == SRB_FUNCTION_RELEASE_QUEUE || srb->Function == SRB_FUNCTION_FLUSH_QUEUE) {
    UnfreezeLocked(srb->Function == SRB_FUNCTION_FLUSH_QUEUE);
    srb->SrbStatus = SRB_STATUS_SUCCESS;
    irp->IoStatus = {STATUS_SUCCESS, 0};
  } else if (srb->Function == SRB_FUNCTION_CLAIM_DEVICE || srb->Function == SRB_FUNCTION_RELEASE_DEVICE ||
             srb->Function == SRB_FUNCTION_SHUTDOWN || srb->Function == SRB_FUNCTION_FLUSH) {
    srb->SrbStatus = SRB_STATUS_SUCCESS;
    irp->IoStatus = {STATUS_SUCCESS, 0};
  } else {
    srb->SrbStatus = SRB_STATUS_INVALID_REQUEST;
    irp->IoStatus = {STATUS_INVALID_DEVICE_REQUEST, 0};
  }
  NoteSrbLocked(request, *srb, false, 0, requested);
}

// A command that ran is counted under EXECUTE_SCSI and the opcode it ran, as constants on the
// common path rather than read back from the SRB.
[[gnu::always_inline]] inline void SimulatedDevice::NoteSrbLocked(const Queued& request, const SCSI_REQUEST_BLOCK& srb,
                                                                  bool executed, UCHAR opcode, ULONG requested) {
  if (logging_.load(std::memory_order_relaxed)) [[unlikely]] {
    RecordCommandLocked(SrbRecord(srb, executed, requested, request.Irql));
  } else {
    CountCommandLocked(executed ? UCHAR{SRB_FUNCTION_EXECUTE_SCSI} : srb.Function, opcode);
  }
}

[[gnu::always_inline]] inline UCHAR SimulatedDevice::ExecuteCommandLocked(PIRP irp, PSCSI_REQUEST_BLOCK srb,
                                                                          std::unique_lock<DeviceLock>& lock) {
  ScsiTask task;
  FillCdb(*srb, task.Command);
  bool mapped = true;
  task.Data = DataAddress(irp, srb, &mapped);
  if (!mapped) {
    srb->SrbStatus = SRB_STATUS_ERROR;
    srb->DataTransferLength = 0;
    irp->IoStatus = {STATUS_INSUFFICIENT_RESOURCES, 0};
    return task.Command.Opcode();
  }
  task.Length = srb->DataTransferLength;
  task.SrbFlags = srb->SrbFlags;
  task.Sense = static_cast<UCHAR*>(srb->SenseInfoBuffer);
  task.SenseLength = srb->SenseInfoBufferLength;
  CommandExecutor(*this, *lock.mutex()).Run(task);
  srb->SrbStatus = task.SrbStatus;
  srb->ScsiStatus = task.ScsiStatus;
  srb->DataTransferLength = task.Transferred;
  irp->IoStatus = {task.Status, task.Transferred};
  return task.Command.Opcode();
}

NTSTATUS SimulatedDevice::DispatchDeviceControl(PIRP irp, KIRQL irql) {
  const ULONG code = IoGetCurrentIrpStackLocation(irp)->Parameters.DeviceIoControl.IoControlCode;
  if (code == IOCTL_SCSI_PASS_THROUGH || code == IOCTL_SCSI_PASS_THROUGH_DIRECT) {
    ExecutePassThrough(irp, code == IOCTL_SCSI_PASS_THROUGH_DIRECT, irql);
    return CompleteAtDispatchLevel(irp, irql);
  }
  return DispatchOther(irp);
}

NTSTATUS SimulatedDevice::DispatchPnp(PIRP irp) {
  const UCHAR minor = IoGetCurrentIrpStackLocation(irp)->MinorFunction;
  {
    std::lock_guard lock(mutex_);
    pnpMinors_.push_back(minor);
    changed_.notify_all();
    auto configured = pnpStatus_.find(minor);
    if (configured != pnpStatus_.end()) {
      irp->IoStatus.Status = configured->second;
    } else if (HandledPnpMinor(minor)) {
      irp->IoStatus.Status = STATUS_SUCCESS;
    }
    const bool ok = NT_SUCCESS(irp->IoStatus.Status);
    if (minor == IRP_MN_START_DEVICE && ok) started_ = true;
    if (minor == IRP_MN_SURPRISE_REMOVAL && ok) surpriseRemoved_ = true;
    if (minor == IRP_MN_REMOVE_DEVICE) {
      removeReceived_ = true;
      started_ = false;
    }
  }
  return CompleteNow(irp);
}

NTSTATUS SimulatedDevice::DispatchPower(PIRP irp) {
  PoStartNextPowerIrp(irp);
  {
    std::lock_guard lock(mutex_);
    auto configured = requestAnswers_.find(IRP_MJ_POWER);
    irp->IoStatus = configured != requestAnswers_.end()
                        ? IO_STATUS_BLOCK{configured->second.Status, configured->second.Information}
                        : IO_STATUS_BLOCK{STATUS_SUCCESS, 0};
  }
  return CompleteNow(irp);
}

NTSTATUS SimulatedDevice::DispatchOther(PIRP irp) {
  const UCHAR major = IoGetCurrentIrpStackLocation(irp)->MajorFunction;
  {
    std::lock_guard lock(mutex_);
    auto configured = requestAnswers_.find(major);
    if (configured != requestAnswers_.end()) {
      irp->IoStatus = {configured->second.Status, configured->second.Information};
    } else if (major == IRP_MJ_CREATE || major == IRP_MJ_CLOSE || major == IRP_MJ_CLEANUP) {
      irp->IoStatus = {STATUS_SUCCESS, 0};
    } else {
      irp->IoStatus = {STATUS_INVALID_DEVICE_REQUEST, 0};
    }
  }
  return CompleteNow(irp);
}

void SimulatedDevice::RunQueuedLocked(const Queued& request, std::unique_lock<DeviceLock>& lock) {
  PSCSI_REQUEST_BLOCK srb = IoGetCurrentIrpStackLocation(request.Irp)->Parameters.Scsi.Srb;
  if (request.Flush) {
    srb->SrbStatus = SRB_STATUS_REQUEST_FLUSHED;
    srb->DataTransferLength = 0;
    request.Irp->IoStatus = {STATUS_UNSUCCESSFUL, 0};
  } else {
    ExecuteSrbLocked(request, srb, lock);
  }
}

void SimulatedDevice::ExecuteAndComplete(const Queued& request) {
  {
    std::unique_lock lock(mutex_);
    RunQueuedLocked(request, lock);
  }
  IoCompleteRequest(request.Irp, IO_NO_INCREMENT);
}

bool SimulatedDevice::HeldByFrozenQueueLocked(const SCSI_REQUEST_BLOCK& srb) const {
  return queueFrozen_ && srb.Function == SRB_FUNCTION_EXECUTE_SCSI && !(srb.SrbFlags & SRB_FLAGS_BYPASS_FROZEN_QUEUE);
}

void SimulatedDevice::UnfreezeLocked(bool flush) {
  queueFrozen_ = false;
  const std::deque<Queued> taken = TakeHeldLocked(frozenHeld_, SIZE_MAX);
  if (taken.empty()) return;
  for (Queued request : taken) {
    request.Flush = flush;
    queue_.push_back(request);
  }
  inFlight_ += taken.size();
  EnsureWorkersLocked();
  work_.notify_all();
}

namespace {

// The cancel routine of the requests a simulated device holds.
void CancelHeldRequest(PDEVICE_OBJECT pdo, PIRP irp) {
  IoReleaseCancelSpinLock(irp->CancelIrql);
  PortDriver::DeviceOf(pdo).CancelHeld(irp);
}

}  // namespace

void SimulatedDevice::HoldLocked(std::deque<Queued>& queue, const Queued& request) {
  IoSetCancelRoutine(request.Irp, CancelHeldRequest);
  queue.push_back(request);
}

std::deque<SimulatedDevice::Queued> SimulatedDevice::TakeHeldLocked(std::deque<Queued>& queue, std::size_t count) {
  std::deque<Queued> taken;
  for (auto entry = queue.begin(); entry != queue.end() && taken.size() < count;) {
    if (IoSetCancelRoutine(entry->Irp, nullptr) == nullptr) {
      ++entry;  // its cancel routine is on the way and takes it
      continue;
    }
    taken.push_back(*entry);
    entry = queue.erase(entry);
  }
  return taken;
}

void SimulatedDevice::CancelHeld(PIRP irp) {
  {
    std::lock_guard lock(mutex_);
    bool found = false;
    for (std::deque<Queued>* queue : {&parked_, &frozenHeld_}) {
      for (auto entry = queue->begin(); entry != queue->end(); ++entry) {
        if (entry->Irp == irp) {
          queue->erase(entry);
          found = true;
          break;
        }
      }
    }
    if (!found) Violation("cancel routine called for a request the device does not hold");
    changed_.notify_all();
  }
  PSCSI_REQUEST_BLOCK srb = IoGetCurrentIrpStackLocation(irp)->Parameters.Scsi.Srb;
  srb->SrbStatus = SRB_STATUS_ABORTED;
  srb->DataTransferLength = 0;
  irp->IoStatus = {STATUS_CANCELLED, 0};
  CompleteAtDispatchLevel(irp, KeGetCurrentIrql());
}

const char* CompletionName(Completion mode) {
  switch (mode) {
    case Completion::Synchronous: return "Synchronous";
    case Completion::Asynchronous: return "Asynchronous";
    case Completion::AlternateSynchronousFirst: return "AlternateSynchronousFirst";
    case Completion::AlternatePendingFirst: return "AlternatePendingFirst";
    case Completion::Chosen: return "Chosen";
  }
  return "Unknown";
}

bool SimulatedDevice::PendsLocked(const SCSI_REQUEST_BLOCK& srb) {
  // The usual mode, without the table jump; only the alternating modes read the count, and setting
  // a mode starts it anew, so synchronous SRBs need not be counted.
  if (config_.Mode == Completion::Synchronous) [[likely]] return false;
  const std::size_t index = modeCount_++;
  switch (config_.Mode) {
    case Completion::Synchronous: return false;
    case Completion::Asynchronous: return true;
    case Completion::AlternateSynchronousFirst: return index % 2 == 1;
    case Completion::AlternatePendingFirst: return index % 2 == 0;
    case Completion::Chosen: break;
  }
  return !(choice_ && choice_(CdbOf(srb)));
}

void SimulatedDevice::EnsureWorkersLocked() {
  if (!workers_.empty()) return;
  const unsigned count = std::max(config_.CompletionThreads, 1u);
  workers_.reserve(count);
  returningWorkers_ = count;  // each looks at the queue before it first sleeps
  for (unsigned i = 0; i < count; ++i) workers_.emplace_back([this] { WorkerLoop(); });
}

// Every worker takes the oldest queued request and decides whether the frozen queue holds it and,
// if not, starts it, in one hold of the device's lock. A freeze therefore holds every request that
// starts after the failing command set it. Over a store that keeps the lock for its transfers
// (memory) requests run one at a time in arrival order, so each one queued after the failing
// command is held, whatever the number of workers; over a store read without the lock, a later
// request may have started while the failing command read its blocks, and it runs to its end, as a
// command a target already holds under its tag does. Only the completions run side by side.
void SimulatedDevice::WorkerLoop() {
  std::unique_lock lock(mutex_);
  for (;;) {
    // Counted as returning whenever awake and not running a request: it looks at the queue before
    // it sleeps again.
    while (!stopWorkers_ && queue_.empty()) {
      --returningWorkers_;
      work_.wait(lock);
      ++returningWorkers_;
    }
    if (queue_.empty()) return;
    const Queued request = queue_.front();
    queue_.pop_front();
    --returningWorkers_;
    PSCSI_REQUEST_BLOCK srb = IoGetCurrentIrpStackLocation(request.Irp)->Parameters.Scsi.Srb;
    if (!request.Flush && HeldByFrozenQueueLocked(*srb)) {
      // Queued before an earlier command froze the queue: it waits for the release like the rest.
      HoldLocked(frozenHeld_, request);
    } else {
      {
        standin::IrqlScope dispatchLevel(DISPATCH_LEVEL);
        RunQueuedLocked(request, lock);
        lock.unlock();
        IoCompleteRequest(request.Irp, IO_NO_INCREMENT);
      }
      lock.lock();
    }
    ++returningWorkers_;
    if (--inFlight_ == 0) changed_.notify_all();
  }
}

void SimulatedDevice::StopWorkers() {
  {
    std::lock_guard lock(mutex_);
    stopWorkers_ = true;
    work_.notify_all();
  }
  for (std::thread& worker : workers_) worker.join();
}

}  // namespace sim
