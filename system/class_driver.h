// A stand-in for the disk class driver: the function device object (FDO) on top of a disk stack,
// and SCSI I/O built the way the class driver builds it (the caller's buffer described by an MDL,
// an SRB with autosense, an IRP_MJ_SCSI request to the device below the FDO, a completion routine
// that stops completion and signals an event).
#pragma once

#include <memory>
#include <optional>
#include <span>

#include "platform/wdm.h"
#include "system/scsi_types.h"

namespace sim {

class ClassDevice;

// How the data buffer of a request is described to the stack.
enum class BufferKind {
  NonPagedPool,  // a host buffer, MDL built with MmBuildMdlForNonPagedPool (SRB DataBuffer = host address)
  UserLocked,    // the buffer given a simulated user address, MDL probed and locked (DataBuffer = user address)
};

// One SCSI command to send down the stack.
struct ScsiRequest {
  Cdb Command;
  DataDirection Direction = DataDirection::None;
  // The data buffer; the MDL describes all of it.
  std::span<UCHAR> Buffer;
  BufferKind Kind = BufferKind::NonPagedPool;
  // The SRB may cover only part of the MDL: DataBuffer = MDL address + SrbOffset, and
  // DataTransferLength = TransferLength or else Buffer.size() - SrbOffset.
  ULONG SrbOffset = 0;
  std::optional<ULONG> TransferLength;
  // SRB flags: the direction flag plus these (the class driver's usual ones by default).
  ULONG ExtraSrbFlags = SRB_FLAGS_DISABLE_SYNCH_TRANSFER;
  UCHAR SenseLength = static_cast<UCHAR>(SENSE_BUFFER_SIZE);
};

// A request sent without waiting (usable at DISPATCH_LEVEL). Wait() collects the result.
class ScsiOperation {
 public:
  struct State;  // the request's IRP, MDL, SRB, sense buffer and event

  ~ScsiOperation();  // waits for completion if still in flight (PASSIVE_LEVEL then)
  ScsiOperation(const ScsiOperation&) = delete;
  ScsiOperation& operator=(const ScsiOperation&) = delete;

  // True once the request's completion routine ran.
  bool Done() const;
  // Waits (PASSIVE_LEVEL) for completion, releases the IRP and MDL and returns the outcome. Later
  // calls return the same result.
  const ScsiResult& Wait();
  // The request while it is in flight (null after Wait).
  PIRP Irp() const;
  PSCSI_REQUEST_BLOCK Srb() const;

 private:
  friend class ClassDevice;
  ScsiOperation();
  // Waits for the request, checks what came back and fills in the result the state points at.
  static inline void Collect(State& state);
  ScsiResult result_;  // the state's result: the SRB's sense buffer lies in it
  std::unique_ptr<State> state_;
};

// The class driver's device (FDO) of one stack.
class ClassDevice {
 public:
  // Detaches and deletes the FDO if the stack was never removed.
  ~ClassDevice();
  ClassDevice(const ClassDevice&) = delete;
  ClassDevice& operator=(const ClassDevice&) = delete;

  // The FDO; null once removal deleted it.
  PDEVICE_OBJECT Fdo() const { return fdo_; }
  // The device the FDO is attached to (the filter device, or the PDO without filter).
  PDEVICE_OBJECT Lower() const { return lower_; }

  // Sends a command and waits for it (PASSIVE_LEVEL). Kept a call of its own even where it could be
  // inlined: profiles count the requests they measure by its calls.
  [[gnu::noinline]] ScsiResult Execute(const ScsiRequest& request);
  // Sends a command without waiting; safe at DISPATCH_LEVEL.
  std::unique_ptr<ScsiOperation> Submit(const ScsiRequest& request);

  // Reads or writes `blocks` blocks at `lba` with a CDB of the given size; DataTransferLength is
  // the buffer's size.
  ScsiResult Read(ULONG lba, ULONG blocks, std::span<UCHAR> buffer, CdbSize size = CdbSize::Ten,
                  BufferKind kind = BufferKind::NonPagedPool);
  ScsiResult Write(ULONG lba, ULONG blocks, std::span<UCHAR> data, CdbSize size = CdbSize::Ten,
                   BufferKind kind = BufferKind::NonPagedPool);
  // A command with data in (`buffer`), out (`buffer`) or none (`buffer` empty).
  ScsiResult Command(const Cdb& command, DataDirection direction, std::span<UCHAR> buffer = {});

  // An SRB with a function other than EXECUTE_SCSI (RELEASE_QUEUE, FLUSH_QUEUE, ...).
  ScsiResult SendSrbFunction(UCHAR function);
  ScsiResult ReleaseQueue() { return SendSrbFunction(SRB_FUNCTION_RELEASE_QUEUE); }
  ScsiResult FlushQueue() { return SendSrbFunction(SRB_FUNCTION_FLUSH_QUEUE); }
  // Like the real class driver, release a frozen queue after a request came back with
  // SRB_STATUS_QUEUE_FROZEN (default on). The result still shows the frozen bit.
  void SetReleaseFrozenQueue(bool release) { releaseFrozenQueue_ = release; }

 private:
  friend class ClassDriver;
  friend class ScsiOperation;
  friend struct ClassDispatch;
  ClassDevice() = default;
  // Builds the request in state and sends it, or leaves the reason it could not be sent in the
  // state's result. Execute keeps the state and the result on its own stack, Submit in the
  // operation it returns.
  inline void Start(ScsiOperation::State& state, const ScsiRequest& request);
  void Send(ScsiOperation::State& state);
  void AfterCompletion(const ScsiResult& result);

  PDEVICE_OBJECT fdo_ = nullptr;
  PDEVICE_OBJECT lower_ = nullptr;
  bool releaseFrozenQueue_ = true;
};

// The class driver's driver object ("\Driver\Disk") and its dispatch routines: everything is
// passed down (skip and call) except removal, which is passed down and waited for before the FDO
// detaches and deletes itself.
class ClassDriver {
 public:
  ClassDriver();
  // Deletes the driver object; every FDO must be gone.
  ~ClassDriver();
  ClassDriver(const ClassDriver&) = delete;
  ClassDriver& operator=(const ClassDriver&) = delete;

  PDRIVER_OBJECT DriverObject() const { return driver_; }
  // Creates an FDO (DO_POWER_PAGABLE, DO_DIRECT_IO) and attaches it on top of the stack that `pdo`
  // belongs to. Null on failure.
  std::unique_ptr<ClassDevice> AddDevice(PDEVICE_OBJECT pdo);

 private:
  PDRIVER_OBJECT driver_ = nullptr;
};

}  // namespace sim
