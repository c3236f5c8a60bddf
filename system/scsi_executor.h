// Executes one SCSI command against a simulated device's state: the command set of its
// personality, medium checks, unit attentions, injected faults, sense data and queue freezing.
// Used for SRBs and pass-through requests alike.
#pragma once

#include <mutex>
#include <optional>

#include "system/device_answers.h"
#include "system/simulated_device.h"

namespace sim {

// One command as the device executes it, whatever request carried it.
struct ScsiTask {
  Cdb Command;
  UCHAR* Data = nullptr;  // system address of the data buffer
  ULONG Length = 0;       // bytes the caller offers (DataTransferLength)
  ULONG SrbFlags = 0;
  UCHAR* Sense = nullptr;  // autosense buffer, or null
  ULONG SenseLength = 0;

  // Results. The SRB status is set for every outcome, the SCSI status only for a check
  // condition: kept apart, so that copying the two is not compiled into one 16-bit load, which
  // would wait for both byte stores to retire before it could read them.
  UCHAR SrbStatus = SRB_STATUS_PENDING;
  ULONG Transferred = 0;
  UCHAR ScsiStatus = SCSISTAT_GOOD;
  ULONG SenseWritten = 0;  // bytes of autosense data written
  NTSTATUS Status = STATUS_PENDING;
};

class CommandExecutor {
 public:
  // `lock` holds the device's lock; it is let go while a store that allows parallel transfers
  // reads a command's blocks, and taken again before anything else of the device is touched.
  CommandExecutor(SimulatedDevice& device, DeviceLock& lock) : device_(device), lock_(lock) {}
  // Runs the task.
  void Run(ScsiTask& task);

 private:
  struct Outcome {
    enum class Kind { Good, Check, Invalid };
    Kind Type = Kind::Good;
    SenseTriple Sense;
    std::optional<ULONG> Information;
    ULONG Transferred = 0;
  };
  static Outcome Good(ULONG transferred) { return {Outcome::Kind::Good, {}, std::nullopt, transferred}; }
  static Outcome Check(SenseTriple sense, std::optional<ULONG> information = std::nullopt, ULONG transferred = 0) {
    return {Outcome::Kind::Check, sense, information, transferred};
  }

  // The usual command, a block read or write the device carries out as it stands (nothing frozen,
  // injected, pending or overridden, a medium that takes it, a buffer that holds every block, no
  // lock to let go): false, with nothing done, for any other command.
  inline bool RunPlainTransfer(ScsiTask& task);
  // Every other command.
  [[gnu::noinline]] void RunChecked(ScsiTask& task);
  Outcome Execute(ScsiTask& task);
  // Every command but the block reads and writes, which go to BlockTransfer.
  Outcome Dispatch(ScsiTask& task, ULONG limit);
  Outcome DataIn(ScsiTask& task, ULONG limit, const std::vector<UCHAR>& answer);
  Outcome BlockTransfer(ScsiTask& task, ULONG limit, bool write);
  // The transfer when block faults are injected: the blocks before the first faulty one move.
  Outcome TransferAroundFaults(ScsiTask& task, ULONG lba, ULONG blocks, ULONG movable, bool write);
  inline Outcome MoveBlocks(ScsiTask& task, ULONG lba, ULONG blocks, bool write);
  // A read from a store that allows parallel transfers, with the device's lock let go meanwhile
  // (kept apart so that the usual transfer needs none of its set-up).
  Outcome ReadUnlocked(ScsiTask& task, ULONG lba, ULONG blocks);
  // Moves the blocks between the task's data and the store; touches nothing else of the device.
  static inline Outcome MoveStoreBlocks(BackingStore& store, ScsiTask& task, ULONG lba, ULONG blocks,
                                        ULONG blockSize, bool write);
  // After a failed transfer: moves the blocks one by one up to the first that fails, and reports it.
  [[gnu::cold]] static Outcome FindFaultyBlock(BackingStore& store, ScsiTask& task, ULONG lba, ULONG blocks,
                                               ULONG blockSize, bool write);
  Outcome RequestSense(ScsiTask& task, ULONG limit);
  Outcome Inquiry(ScsiTask& task, ULONG limit);
  Outcome StartStop(ScsiTask& task);
  Outcome FormatUnit(ScsiTask& task, ULONG limit);
  Outcome EventStatus(ScsiTask& task, ULONG limit);
  bool DirectionAllowed(const ScsiTask& task) const;
  std::optional<Fault> TakeCommandFault(UCHAR opcode, Fault::Kind kind);
  inline void Finish(ScsiTask& task, const Outcome& outcome);
  // Finish for an outcome other than good.
  [[gnu::noinline]] void FinishUnusual(ScsiTask& task, const Outcome& outcome);
  std::optional<answers::MediumInfo> Medium() const;

  SimulatedDevice& device_;
  DeviceLock& lock_;
};

}  // namespace sim
