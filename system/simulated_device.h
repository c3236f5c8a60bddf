// A simulated SCSI target that plays the physical device (the PDO) below the filter. It answers
// the SPC/SBC/MMC commands of its personality from a medium kept in a BackingStore, reports errors
// the way a port driver does (SRB status, SCSI status, autosense, queue freeze), can lose, change
// and regain its medium, injects faults, and completes synchronously, asynchronously (from one or
// more worker threads at DISPATCH_LEVEL) or parks requests until a test releases them.
//
// How outcomes are reported, as a port driver reports them:
// - success: SRB_STATUS_SUCCESS, STATUS_SUCCESS, Information = bytes moved;
// - less data than DataTransferLength (a short answer, a short buffer, an injected short
//   transfer): SRB_STATUS_DATA_OVERRUN, DataTransferLength reduced to what moved,
//   STATUS_BUFFER_OVERFLOW, Information = bytes moved;
// - check condition: SRB_STATUS_ERROR, SCSISTAT_CHECK_CONDITION, STATUS_IO_DEVICE_ERROR, fixed
//   sense data (70h) in the sense buffer with SRB_STATUS_AUTOSENSE_VALID (unless autosense is
//   disabled: then REQUEST SENSE returns it), and the queue frozen with SRB_STATUS_QUEUE_FROZEN
//   unless the SRB has SRB_FLAGS_NO_QUEUE_FREEZE;
// - queue frozen: commands that arrive are held (pending, not run) until SRB_FUNCTION_RELEASE_QUEUE
//   runs them or SRB_FUNCTION_FLUSH_QUEUE completes them with SRB_STATUS_REQUEST_FLUSHED and
//   STATUS_UNSUCCESSFUL (SRB_FLAGS_BYPASS_FROZEN_QUEUE runs a command anyway). Requests still held
//   when the device goes away are flushed and noted as stuck (standin::NoteStuckRequest);
// - SCSI pass-through runs synchronously in the dispatch call and never freezes the queue; a check
//   condition comes back in the header's status byte and sense area with STATUS_SUCCESS;
// - SCSI requests and pass-through complete at DISPATCH_LEVEL, as from a port driver's completion
//   DPC, so the completion routines above always run there.
#pragma once

#include <array>
#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <thread>
#include <vector>

#include "platform/wdm.h"
#include "system/backing_store.h"
#include "system/device_lock.h"
#include "system/scsi_types.h"

namespace sim {

class PortDriver;

enum class Personality {
  FixedDisk,      // direct-access, not removable, 512-byte blocks
  RemovableDisk,  // direct-access, removable (a USB stick), 512-byte blocks
  UsbFloppy,      // direct-access, removable, product "USB-FDU...", floppy geometries
  DvdRam,         // CD/DVD device (type 5), 2048-byte blocks, configuration profiles and media events
};

enum class Completion {
  Synchronous,   // completed inside the dispatch call
  Asynchronous,  // marked pending, completed later by one of the device's worker threads at DISPATCH_LEVEL
  // Mixed: some requests complete inside the dispatch call and the others pend, so that a chain of
  // requests (a follow-up sent from a completion routine) meets both orders.
  AlternateSynchronousFirst,  // counting SRBs from when the mode was set: 1st, 3rd, ... synchronous
  AlternatePendingFirst,      // 1st, 3rd, ... pend; 2nd, 4th, ... synchronous
  Chosen,                     // the commands SetSynchronousChoice picks synchronous, the rest pend
};

// Every mode, for tests that run in each of them, and a name for test parameters.
inline constexpr std::array<Completion, 4> EVERY_COMPLETION = {Completion::Synchronous, Completion::Asynchronous,
                                                               Completion::AlternateSynchronousFirst,
                                                               Completion::AlternatePendingFirst};
const char* CompletionName(Completion mode);

// Picks the commands a device in Completion::Chosen completes synchronously.
using SynchronousChoice = std::function<bool(const Cdb& command)>;

// The floppy media a USB floppy unit knows.
enum class FloppyFormat { Kb720, Mb120, Mb144, Mb125 };
struct FloppyGeometry {
  ULONG BlockSize;
  ULONG Blocks;
  std::uint64_t Bytes() const { return std::uint64_t{BlockSize} * Blocks; }
};
// 720 KB: 1440 x 512; 1.2 MB: 2400 x 512; 1.44 MB: 2880 x 512; 1.25 MB: 1232 x 1024.
FloppyGeometry GeometryOf(FloppyFormat format);

// How the device presents itself. Empty strings and unset options take the personality's values.
struct DeviceConfig {
  Personality Kind = Personality::RemovableDisk;
  Completion Mode = Completion::Synchronous;
  std::string Vendor;    // INQUIRY bytes 8..15, padded with blanks
  std::string Product;   // INQUIRY bytes 16..31
  std::string Revision;  // INQUIRY bytes 32..35
  std::optional<bool> Removable;    // INQUIRY RMB bit and FILE_REMOVABLE_MEDIA of the PDO
  std::optional<UCHAR> DeviceType;  // INQUIRY peripheral device type
  ULONG ExtraPdoFlags = 0;          // added to the PDO's flags (e.g. DO_POWER_INRUSH)
  // Worker threads that run and complete pended requests (0 counts as 1). One completes them in
  // arrival order; several take them in arrival order, each by whichever worker is free, and
  // complete them in any order, as a port driver's completions of tagged commands spread over
  // processors.
  unsigned CompletionThreads = 1;
};

// Properties of an inserted medium.
struct MediumOptions {
  ULONG BlockSize = 0;      // 0: the personality's (512, or 2048 for DVD-RAM)
  bool WriteProtected = false;
  USHORT Profile = 0x0012;  // current profile of an optical medium (0x0012 DVD-RAM, 0x0010 DVD-ROM)
};

// Default medium size of a personality in bytes (a 1.44 MB floppy for the floppy unit).
std::uint64_t DefaultMediumBytes(Personality kind);

// An injected fault.
struct Fault {
  enum class Kind {
    CheckCondition,  // the command fails with CHECK CONDITION and the sense triple
    ShortTransfer,   // the command moves only TransferBytes and reports SRB_STATUS_DATA_OVERRUN
  };
  Kind Type = Kind::CheckCondition;
  SenseTriple Sense = SENSE_UNRECOVERED_READ_ERROR;
  ULONG TransferBytes = 0;
  unsigned Times = 0;  // how many commands it hits; 0 = every one

  static Fault Check(SenseTriple sense, unsigned times = 0) { return {Kind::CheckCondition, sense, 0, times}; }
  static Fault Short(ULONG transferBytes, unsigned times = 0) {
    return {Kind::ShortTransfer, {}, transferBytes, times};
  }
};

// One SRB the device received, with its outcome.
struct CommandRecord {
  UCHAR Function = 0;           // SRB function (SRB_FUNCTION_EXECUTE_SCSI, ...)
  Cdb Command;                  // for EXECUTE_SCSI
  ULONG SrbFlags = 0;
  ULONG RequestedLength = 0;    // DataTransferLength as received
  UCHAR SrbStatus = 0;          // as completed
  UCHAR ScsiStatus = 0;
  ULONG TransferredLength = 0;  // DataTransferLength as completed
  bool PassThrough = false;     // arrived as IOCTL_SCSI_PASS_THROUGH(_DIRECT)
  KIRQL Irql = PASSIVE_LEVEL;   // IRQL of the dispatch call
};

// One IRP the device received (every major function), with a copy of its stack location.
struct IrpRecord {
  UCHAR Major = 0;
  UCHAR Minor = 0;
  IO_STACK_LOCATION Location{};  // pointers in it are only meaningful while the IRP lived
  PVOID SystemBuffer = nullptr;
  PMDL Mdl = nullptr;
  KIRQL Irql = PASSIVE_LEVEL;
};

class SimulatedDevice {
 public:
  // Creates the PDO through `port`, with `store` as the inserted medium (null: no medium).
  SimulatedDevice(PortDriver& port, DeviceConfig config, std::shared_ptr<BackingStore> store,
                  MediumOptions medium = {});
  // Completes whatever is still parked or queued, joins the workers and deletes the PDO, which
  // must no longer have devices attached above it.
  ~SimulatedDevice();
  SimulatedDevice(const SimulatedDevice&) = delete;
  SimulatedDevice& operator=(const SimulatedDevice&) = delete;

  PDEVICE_OBJECT Pdo() const { return pdo_; }
  const DeviceConfig& Config() const { return config_; }
  // The standard INQUIRY data (36 bytes) the device answers.
  std::array<UCHAR, 36> StandardInquiry() const;

  // --- Medium ---
  // Inserts a medium: commands then see UNIT ATTENTION 06/28/00 once, optical devices queue a
  // new-media event.
  void InsertMedium(std::shared_ptr<BackingStore> store, MediumOptions options = {});
  // Takes the medium out (NOT READY 02/3A/00 from now on) and returns its store.
  std::shared_ptr<BackingStore> RemoveMedium();
  // Removes the current medium and inserts another one.
  void ChangeMedium(std::shared_ptr<BackingStore> store, MediumOptions options = {});
  bool MediumPresent() const;
  std::shared_ptr<BackingStore> Store() const;
  ULONG BlockSize() const;   // 0 without a medium
  ULONG BlockCount() const;  // 0 without a medium
  void SetWriteProtected(bool writeProtected);
  // Makes the next command that can report it fail once with this UNIT ATTENTION.
  void RaiseUnitAttention(SenseTriple sense);
  // Blocks of the medium read or written directly, bypassing SCSI (for preparing and checking).
  std::vector<UCHAR> ReadBlocks(ULONG lba, ULONG count) const;
  void WriteBlocks(ULONG lba, std::span<const UCHAR> data);

  // --- Faults and hostile answers ---
  // Hits commands with this opcode: a check condition answers before anything else (also before a
  // pending unit attention); a short transfer lets the command run but move at most its bytes.
  void InjectCommandFault(UCHAR opcode, Fault fault);
  // Hits reads and writes touching [firstLba, firstLba + blockCount); `direction` None = both.
  // Blocks before the first faulty one are transferred; a check condition carries the faulty LBA
  // in the sense information field.
  void InjectBlockFault(ULONG firstLba, ULONG blockCount, Fault fault, DataDirection direction = DataDirection::None);
  void ClearFaults();
  // Answers `opcode` with exactly these bytes (cut to the allocation length), e.g. a short INQUIRY
  // or malformed event data.
  void OverrideAnswer(UCHAR opcode, std::vector<UCHAR> data);
  void ClearAnswerOverride(UCHAR opcode);
  // Writes at most `bytes` of sense data into sense buffers (a device with short sense answers).
  void LimitSenseBytes(ULONG bytes);

  // --- Completion control ---
  // Sets the mode and starts counting SRBs for the alternating ones anew.
  void SetCompletion(Completion mode);
  // Completion::Chosen with this choice.
  void SetSynchronousChoice(SynchronousChoice choice);
  // Parks SCSI requests (only those with `opcode` when given) instead of executing them: they are
  // marked pending and STATUS_PENDING is returned. A driver that waits for its own requests at
  // PASSIVE_LEVEL (an INQUIRY on first use, say) blocks on parked ones: hold only what the test
  // means to hold.
  void HoldRequests(std::optional<UCHAR> opcode = std::nullopt);
  // New requests are no longer parked; those already parked stay until released.
  void StopHolding();
  // Blocks until at least `count` requests are parked.
  void WaitUntilParked(std::size_t count);
  std::size_t ParkedCount() const;
  // Executes and completes up to `count` parked requests in arrival order (on the workers in
  // asynchronous mode, else on the calling thread at DISPATCH_LEVEL). Returns how many.
  std::size_t ReleaseParked(std::size_t count = SIZE_MAX);
  // Blocks until no request is queued on the workers or being completed (parked ones excepted).
  void WaitUntilIdle();

  // --- Queue, Plug and Play and other answers ---
  bool QueueFrozen() const;
  // Requests held by the frozen queue.
  std::size_t FrozenHeldCount() const;
  // Status the PDO gives to a Plug and Play minor function (default: success for the ones it
  // handles, the IRP's status left unchanged for the others).
  void SetPnpStatus(UCHAR minor, NTSTATUS status);
  // Answer for a major function the device does not handle itself (default: success for create,
  // close and cleanup, STATUS_INVALID_DEVICE_REQUEST for the rest).
  void SetRequestAnswer(UCHAR major, NTSTATUS status, ULONG_PTR information = 0);
  bool Started() const;
  // Blocks until the PDO has received a Plug and Play request with this minor function (since the
  // log was last cleared), e.g. to know that a removal has passed the drivers above.
  void WaitForPnp(UCHAR minor);
  bool RemoveReceived() const;
  // After a successful surprise removal the device has left the bus: new SRBs fail at once with
  // SRB_STATUS_NO_DEVICE and STATUS_DEVICE_NOT_CONNECTED (requests already accepted still run).
  bool SurpriseRemoved() const;

  // --- What the device saw ---
  std::vector<CommandRecord> Commands() const;
  std::vector<IrpRecord> Irps() const;
  std::vector<UCHAR> PnpMinors() const;
  // Counters of SRBs by opcode (EXECUTE_SCSI) and by SRB function; kept also while logging is off.
  std::size_t OpcodeCount(UCHAR opcode) const;
  std::size_t FunctionCount(UCHAR srbFunction) const;
  // Forgets the logs and the counters.
  void ClearLog();
  // Turns the command and IRP logs on (default) or off, e.g. for long runs in tools and benchmarks.
  void SetLogging(bool enabled);

  // Entry from the port driver's dispatch routines.
  NTSTATUS Dispatch(PIRP irp);
  // Entry from the cancel routine of a request the device holds (parked, or in its frozen queue):
  // completes it with SRB_STATUS_ABORTED and STATUS_CANCELLED without running it.
  void CancelHeld(PIRP irp);

 private:
  friend class CommandExecutor;
  struct Medium {
    std::shared_ptr<BackingStore> Store;
    bool ParallelReads = false;  // the store's ParallelTransfers(), asked once
    ULONG BlockSize = 512;
    ULONG Blocks = 0;
    bool WriteProtected = false;
    USHORT Profile = 0x0012;
  };
  struct BlockFaultEntry {
    ULONG First;
    ULONG Count;
    Fault Injected;
    DataDirection Direction;
  };
  struct Answer {
    NTSTATUS Status;
    ULONG_PTR Information;
  };

  // A request waiting to be executed, with the IRQL it arrived at.
  struct Queued {
    PIRP Irp;
    KIRQL Irql;
    bool Flush = false;  // completed as flushed from the frozen queue instead of executed
  };

  inline NTSTATUS DispatchScsi(PIRP irp, KIRQL irql);
  NTSTATUS DispatchDeviceControl(PIRP irp, KIRQL irql);
  NTSTATUS DispatchPnp(PIRP irp);
  NTSTATUS DispatchPower(PIRP irp);
  NTSTATUS DispatchOther(PIRP irp);
  // After a surprise removal the device is gone: fills in the refusal every request gets.
  void RefuseAsGone(PSCSI_REQUEST_BLOCK srb, PIRP irp);
  // Executes the SRB of an IRP and fills in its SRB and IoStatus, without completing it, under the
  // caller's hold of the device's lock (the executor may let it go while it reads a store).
  inline void ExecuteSrbLocked(const Queued& request, PSCSI_REQUEST_BLOCK srb, std::unique_lock<DeviceLock>& lock);
  // Runs an EXECUTE_SCSI SRB's command; returns its opcode.
  inline UCHAR ExecuteCommandLocked(PIRP irp, PSCSI_REQUEST_BLOCK srb, std::unique_lock<DeviceLock>& lock);
  // Records an SRB the device has finished with, or only counts it while logging is off.
  inline void NoteSrbLocked(const Queued& request, const SCSI_REQUEST_BLOCK& srb, bool executed, UCHAR opcode,
                            ULONG requested);
  // Executes a pass-through request and fills in its header and IoStatus, without completing it.
  void ExecutePassThrough(PIRP irp, bool direct, KIRQL irql);
  // Completes in the caller's thread at its own IRQL (SCSI requests complete through
  // CompleteAtDispatchLevel instead).
  NTSTATUS CompleteNow(PIRP irp);
  // Runs a queued request (or fails it as flushed) under the caller's hold of the lock, without
  // completing it.
  void RunQueuedLocked(const Queued& request, std::unique_lock<DeviceLock>& lock);
  void ExecuteAndComplete(const Queued& request);
  // Queues a request the device holds unrun, cancellable while it waits there.
  void HoldLocked(std::deque<Queued>& queue, const Queued& request);
  // Takes up to `count` held requests out of `queue` to run them; a request whose cancel routine
  // has started stays for that routine to take.
  std::deque<Queued> TakeHeldLocked(std::deque<Queued>& queue, std::size_t count);
  // True when the frozen queue must hold this SRB.
  bool HeldByFrozenQueueLocked(const SCSI_REQUEST_BLOCK& srb) const;
  // Ends the freeze: the held requests go to the workers, to run (release) or as flushed (flush).
  void UnfreezeLocked(bool flush);
  // Whether the next SRB pends under the completion mode (counts it).
  bool PendsLocked(const SCSI_REQUEST_BLOCK& srb);
  // Starts the workers when the first request is queued for them.
  void EnsureWorkersLocked();
  void WorkerLoop();
  void StopWorkers();
  void RecordIrp(PIRP irp, KIRQL irql);
  void RecordCommand(const CommandRecord& record);
  void RecordCommandLocked(const CommandRecord& record);
  // Counts an SRB by function and, for EXECUTE_SCSI, by opcode.
  void CountCommandLocked(UCHAR function, UCHAR opcode) {
    ++functionCounts_[function];
    if (function == SRB_FUNCTION_EXECUTE_SCSI) ++opcodeCounts_[opcode];
  }
  void EjectLocked();
  void LoadLocked();
  void InsertLocked(std::shared_ptr<BackingStore> store, const MediumOptions& options);
  std::shared_ptr<BackingStore> RemoveLocked();
  Medium MakeMedium(std::shared_ptr<BackingStore> store, const MediumOptions& options) const;

  PortDriver& port_;
  DeviceConfig config_;
  PDEVICE_OBJECT pdo_ = nullptr;

  mutable DeviceLock mutex_;
  std::condition_variable_any changed_;  // what tests wait for: parking, Plug and Play, idle
  std::condition_variable_any work_;     // the workers: a request queued, or stop
  std::optional<Medium> medium_;
  std::optional<Medium> ejected_;  // taken out by START STOP UNIT, back on load
  std::optional<SenseTriple> pendingAttention_;
  std::optional<std::array<UCHAR, 18>> lastSense_;  // for REQUEST SENSE without autosense
  std::deque<UCHAR> mediaEvents_;                   // optical: queued media event codes
  bool preventRemoval_ = false;
  bool queueFrozen_ = false;
  std::deque<Queued> frozenHeld_;
  std::map<UCHAR, std::vector<Fault>> commandFaults_;
  std::vector<BlockFaultEntry> blockFaults_;
  std::map<UCHAR, std::vector<UCHAR>> answerOverrides_;
  ULONG senseLimit_ = 0xFFFFFFFF;
  std::map<UCHAR, NTSTATUS> pnpStatus_;
  std::map<UCHAR, Answer> requestAnswers_;
  bool started_ = false;
  bool removeReceived_ = false;
  bool surpriseRemoved_ = false;

  SynchronousChoice choice_;
  std::size_t modeCount_ = 0;  // SRBs since the mode was set
  bool holding_ = false;
  std::optional<UCHAR> holdOpcode_;
  std::deque<Queued> parked_;
  std::deque<Queued> queue_;
  std::size_t inFlight_ = 0;  // queued on the workers or being completed
  bool stopWorkers_ = false;
  std::vector<std::thread> workers_;
  std::size_t returningWorkers_ = 0;  // awake workers that look at the queue before they sleep

  std::atomic<bool> logging_{true};  // read without the lock on every request
  std::array<std::size_t, 256> opcodeCounts_{};
  std::array<std::size_t, 256> functionCounts_{};
  std::vector<CommandRecord> commands_;
  std::vector<IrpRecord> irps_;
  std::vector<UCHAR> pnpMinors_;
};

}  // namespace sim
