// The test-facing controls of a simulated device: its medium, injected faults, configured
// answers, completion control and the log of what it saw.
#include <algorithm>
#include <stdexcept>

#include "platform/harness.h"
#include "system/device_answers.h"
#include "system/simulated_device.h"

namespace sim {

// --- Medium -------------------------------------------------------------------------------------

SimulatedDevice::Medium SimulatedDevice::MakeMedium(std::shared_ptr<BackingStore> store,
                                                    const MediumOptions& options) const {
  // A block size of 0 in the options picks the personality's default.
  Medium medium;
  medium.BlockSize = options.BlockSize ? options.BlockSize : answers::DefaultBlockSize(config_.Kind);
  // The block count is the store size divided by the block size, rounded down and capped at
  // 0xFFFFFFFF. For example, a 1,000,000-byte store with 2048-byte blocks gives 488 blocks,
  // leaving the last 576 bytes unreachable.
  medium.Blocks = static_cast<ULONG>(std::min<std::uint64_t>(store->Size() / medium.BlockSize, 0xFFFFFFFFULL));
  medium.WriteProtected = options.WriteProtected;
  medium.Profile = options.Profile;
  medium.ParallelReads = store->ParallelTransfers();
  medium.Store = std::move(store);
  return medium;
}

// Callers hold mutex_. Any current medium is replaced without a removal event and any ejected
// medium is forgotten. A medium-changed unit attention is set, and optical devices also queue a
// new-media event.
void SimulatedDevice::InsertLocked(std::shared_ptr<BackingStore> store, const MediumOptions& options) {
  medium_ = MakeMedium(std::move(store), options);
  ejected_.reset();
  pendingAttention_ = SENSE_MEDIUM_CHANGED;
  if (answers::IsOptical(config_)) mediaEvents_.push_back(answers::MEDIA_EVENT_NEW_MEDIA);
}

// Forgets an ejected medium even when none is inserted. Only an actual removal drops the pending
// attention and, on optical devices, queues a removal event. The store goes back to the caller.
std::shared_ptr<BackingStore> SimulatedDevice::RemoveLocked() {
  ejected_.reset();
  if (!medium_) return nullptr;
  std::shared_ptr<BackingStore> store = std::move(medium_->Store);
  medium_.reset();
  pendingAttention_.reset();
  if (answers::IsOptical(config_)) mediaEvents_.push_back(answers::MEDIA_EVENT_REMOVAL);
  return store;
}

// Requires an inserted medium, since medium_ is dereferenced. The copy is taken first because
// RemoveLocked moves the store out and clears ejected_; the copy still shares the store, so
// LoadLocked can put the same medium back.
void SimulatedDevice::EjectLocked() {
  Medium medium = *medium_;
  RemoveLocked();
  ejected_ = std::move(medium);
}

// Does nothing while a medium is inserted or when nothing was ejected; otherwise it acts like an
// insertion, with the same attention and new-media event.
void SimulatedDevice::LoadLocked() {
  if (medium_ || !ejected_) return;
  Medium medium = std::move(*ejected_);
  medium_ = std::move(medium);
  ejected_.reset();
  pendingAttention_ = SENSE_MEDIUM_CHANGED;
  if (answers::IsOptical(config_)) mediaEvents_.push_back(answers::MEDIA_EVENT_NEW_MEDIA);
}

void SimulatedDevice::InsertMedium(std::shared_ptr<BackingStore> store, MediumOptions options) {
  std::lock_guard lock(mutex_);
  // A null store removes the medium instead of inserting one.
  if (!store) {
    RemoveLocked();
    return;
  }
  InsertLocked(std::move(store), options);
}

std::shared_ptr<BackingStore> SimulatedDevice::RemoveMedium() {
  std::lock_guard lock(mutex_);
  return RemoveLocked();
}

// Both steps run under one lock hold, so no command can see the empty state in between. On optical
// devices with a medium present, the event queue gets a removal followed by a new-media event.
void SimulatedDevice::ChangeMedium(std::shared_ptr<BackingStore> store, MediumOptions options) {
  std::lock_guard lock(mutex_);
  RemoveLocked();
  if (store) InsertLocked(std::move(store), options);
}

bool SimulatedDevice::MediumPresent() const {
  std::lock_guard lock(mutex_);
  return medium_.has_value();
}

std::shared_ptr<BackingStore> SimulatedDevice::Store() const {
  std::lock_guard lock(mutex_);
  return medium_ ? medium_->Store : nullptr;
}

ULONG SimulatedDevice::BlockSize() const {
  std::lock_guard lock(mutex_);
  return medium_ ? medium_->BlockSize : 0;
}

ULONG SimulatedDevice::BlockCount() const {
  std::lock_guard lock(mutex_);
  return medium_ ? medium_->Blocks : 0;
}

void SimulatedDevice::SetWriteProtected(bool writeProtected) {
  std::lock_guard lock(mutex_);
  // Without a medium nothing happens, and the flag is not kept for the next insertion.
  if (medium_) medium_->WriteProtected = writeProtected;
}

void SimulatedDevice::RaiseUnitAttention(SenseTriple sense) {
  std::lock_guard lock(mutex_);
  pendingAttention_ = sense;
}

std::vector<UCHAR> SimulatedDevice::ReadBlocks(ULONG lba, ULONG count) const {
  std::lock_guard lock(mutex_);
  if (!medium_) throw std::logic_error("ReadBlocks without a medium");
  // The byte offset is computed in 64 bits, so lba times the block size cannot overflow a ULONG.
  // The call throws when no medium is present or when the store rejects the range, and no command
  // is recorded.
  std::vector<UCHAR> data(std::size_t{count} * medium_->BlockSize);
  if (!medium_->Store->Read(std::uint64_t{lba} * medium_->BlockSize, data)) {
    throw std::out_of_range("ReadBlocks outside the medium");
  }
  return data;
}

void SimulatedDevice::WriteBlocks(ULONG lba, std::span<const UCHAR> data) {
  std::lock_guard lock(mutex_);
  if (!medium_) throw std::logic_error("WriteBlocks without a medium");
  if (!medium_->Store->Write(std::uint64_t{lba} * medium_->BlockSize, data)) {
    throw std::out_of_range("WriteBlocks outside the medium");
  }
}

// --- Faults and hostile answers ------------------------------------------------------------------

void SimulatedDevice::InjectCommandFault(UCHAR opcode, Fault fault) {
  std::lock_guard lock(mutex_);
  // Faults for one opcode queue up in the order they were injected.
  commandFaults_[opcode].push_back(fault);
}

void SimulatedDevice::InjectBlockFault(ULONG firstLba, ULONG blockCount, Fault fault, DataDirection direction) {
  std::lock_guard lock(mutex_);
  blockFaults_.push_back({firstLba, blockCount, fault, direction});
}

void SimulatedDevice::ClearFaults() {
  std::lock_guard lock(mutex_);
  commandFaults_.clear();
  blockFaults_.clear();
}

void SimulatedDevice::OverrideAnswer(UCHAR opcode, std::vector<UCHAR> data) {
  std::lock_guard lock(mutex_);
  // One override per opcode; a later call replaces the earlier data.
  answerOverrides_[opcode] = std::move(data);
}

void SimulatedDevice::ClearAnswerOverride(UCHAR opcode) {
  std::lock_guard lock(mutex_);
  answerOverrides_.erase(opcode);
}

void SimulatedDevice::LimitSenseBytes(ULONG bytes) {
  std::lock_guard lock(mutex_);
  senseLimit_ = bytes;
}

// --- Queue, Plug and Play answers and state ------------------------------------------------------

bool SimulatedDevice::QueueFrozen() const {
  std::lock_guard lock(mutex_);
  return queueFrozen_;
}

std::size_t SimulatedDevice::FrozenHeldCount() const {
  std::lock_guard lock(mutex_);
  return frozenHeld_.size();
}

void SimulatedDevice::SetPnpStatus(UCHAR minor, NTSTATUS status) {
  std::lock_guard lock(mutex_);
  pnpStatus_[minor] = status;
}

void SimulatedDevice::SetRequestAnswer(UCHAR major, NTSTATUS status, ULONG_PTR information) {
  std::lock_guard lock(mutex_);
  requestAnswers_[major] = {status, information};
}

bool SimulatedDevice::Started() const {
  std::lock_guard lock(mutex_);
  return started_;
}

void SimulatedDevice::WaitForPnp(UCHAR minor) {
  std::unique_lock lock(mutex_);
  // Blocks until the minor appears in the PnP log. ClearLog empties that log, so after a clear the
  // wait holds until the minor is recorded again.
  changed_.wait(lock, [&] { return std::find(pnpMinors_.begin(), pnpMinors_.end(), minor) != pnpMinors_.end(); });
}

bool SimulatedDevice::RemoveReceived() const {
  std::lock_guard lock(mutex_);
  return removeReceived_;
}

bool SimulatedDevice::SurpriseRemoved() const {
  std::lock_guard lock(mutex_);
  return surpriseRemoved_;
}

// --- Log -----------------------------------------------------------------------------------------

std::vector<CommandRecord> SimulatedDevice::Commands() const {
  std::lock_guard lock(mutex_);
  // Returns copies, so callers can inspect the log without holding the lock.
  return commands_;
}

std::vector<IrpRecord> SimulatedDevice::Irps() const {
  std::lock_guard lock(mutex_);
  return irps_;
}

std::vector<UCHAR> SimulatedDevice::PnpMinors() const {
  std::lock_guard lock(mutex_);
  return pnpMinors_;
}

std::size_t SimulatedDevice::OpcodeCount(UCHAR opcode) const {
  std::lock_guard lock(mutex_);
  return opcodeCounts_[opcode];
}

std::size_t SimulatedDevice::FunctionCount(UCHAR srbFunction) const {
  std::lock_guard lock(mutex_);
  return functionCounts_[srbFunction];
}

void SimulatedDevice::ClearLog() {
  std::lock_guard lock(mutex_);
  commands_.clear();
  irps_.clear();
  pnpMinors_.clear();
  opcodeCounts_.fill(0);
  functionCounts_.fill(0);
}

void SimulatedDevice::SetLogging(bool enabled) {
  std::lock_guard lock(mutex_);
  logging_ = enabled;
}

void SimulatedDevice::RecordIrp(PIRP irp, KIRQL irql) {
  if (!logging_) return;
  PIO_STACK_LOCATION location = IoGetCurrentIrpStackLocation(irp);
  std::lock_guard lock(mutex_);
  // The stack location is copied by value, so the record keeps it as it was when the IRP arrived.
  irps_.push_back({location->MajorFunction, location->MinorFunction, *location, irp->AssociatedIrp.SystemBuffer,
                   irp->MdlAddress, irql});
}

void SimulatedDevice::RecordCommand(const CommandRecord& record) {
  std::lock_guard lock(mutex_);
  RecordCommandLocked(record);
}

void SimulatedDevice::RecordCommandLocked(const CommandRecord& record) {
  // Counts are kept even with logging off; only the stored record depends on logging_.
  CountCommandLocked(record.Function, record.Command.Opcode());
  if (logging_) commands_.push_back(record);
}

// --- Completion control --------------------------------------------------------------------------

void SimulatedDevice::SetCompletion(Completion mode) {
  std::lock_guard lock(mutex_);
  config_.Mode = mode;
  // Resetting modeCount_ makes counting for the new mode start from zero.
  modeCount_ = 0;
}

void SimulatedDevice::SetSynchronousChoice(SynchronousChoice choice) {
  std::lock_guard lock(mutex_);
  // Setting a choice also switches the mode to Chosen.
  config_.Mode = Completion::Chosen;
  choice_ = std::move(choice);
  modeCount_ = 0;
}

void SimulatedDevice::HoldRequests(std::optional<UCHAR> opcode) {
  std::lock_guard lock(mutex_);
  holding_ = true;
  // The opcode filter is stored here. StopHolding clears only the flag, so requests already parked
  // stay parked until ReleaseParked.
  holdOpcode_ = opcode;
}

void SimulatedDevice::StopHolding() {
  std::lock_guard lock(mutex_);
  holding_ = false;
}

void SimulatedDevice::WaitUntilParked(std::size_t count) {
  std::unique_lock lock(mutex_);
  changed_.wait(lock, [&] { return parked_.size() >= count; });
}

std::size_t SimulatedDevice::ParkedCount() const {
  std::lock_guard lock(mutex_);
  return parked_.size();
}

std::size_t SimulatedDevice::ReleaseParked(std::size_t count) {
  std::deque<Queued> released;
  {
    std::lock_guard lock(mutex_);
    released = TakeHeldLocked(parked_, count);
    // In asynchronous mode, released requests join the worker queue and are counted in inFlight_,
    // so WaitUntilIdle waits for them, and the call returns at once. Otherwise each one is
    // executed and completed on this thread after the lock is dropped, raised to DISPATCH_LEVEL.
    if (config_.Mode == Completion::Asynchronous && !released.empty()) {
      inFlight_ += released.size();
      queue_.insert(queue_.end(), released.begin(), released.end());
      EnsureWorkersLocked();
      work_.notify_all();
      return released.size();
    }
  }
  for (const Queued& request : released) {
    standin::IrqlScope dispatchLevel(DISPATCH_LEVEL);
    ExecuteAndComplete(request);
  }
  return released.size();
}

void SimulatedDevice::WaitUntilIdle() {
  std::unique_lock lock(mutex_);
  // Returns once inFlight_ has dropped to zero.
  changed_.wait(lock, [&] { return inFlight_ == 0; });
}

}  // namespace sim
