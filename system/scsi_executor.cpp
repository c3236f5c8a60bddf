// The command set of the simulated devices.
#include "system/scsi_executor.h"

#include <algorithm>
#include <array>
#include <cstring>

#include "system/byte_order.h"

namespace sim {
namespace {

// The data direction a command's opcode implies. It is checked against the SRB's direction flags
// only when the task offers a buffer.
enum class Expected { None, In, Out };

// What the executor needs of an opcode before it runs the command, found with one look-up.
enum OpcodeTrait : UCHAR {
  DATA_IN = 0x01,      // moves data to the initiator
  DATA_OUT = 0x02,     // moves data from the initiator (FORMAT UNIT only with FmtData: see below)
  BLOCK_READ = 0x04,   // reads blocks of the medium
  BLOCK_WRITE = 0x08,  // writes blocks of the medium
};

// Built at compile time. An opcode left out of every list gets no trait, so by the table it moves
// no data and takes neither block path.
constexpr std::array<UCHAR, 256> MakeOpcodeTraits() {
  std::array<UCHAR, 256> traits{};
  for (UCHAR opcode : {SCSIOP_REQUEST_SENSE, SCSIOP_INQUIRY, SCSIOP_MODE_SENSE, SCSIOP_MODE_SENSE10,
                       SCSIOP_READ_FORMATTED_CAPACITY, SCSIOP_READ_CAPACITY, SCSIOP_GET_CONFIGURATION,
                       SCSIOP_GET_EVENT_STATUS, SCSIOP_MECHANISM_STATUS}) {
    traits[opcode] = DATA_IN;
  }
  for (UCHAR opcode : {SCSIOP_READ6, SCSIOP_READ, SCSIOP_READ12, SCSIOP_READ16}) traits[opcode] = DATA_IN | BLOCK_READ;
  for (UCHAR opcode : {SCSIOP_WRITE6, SCSIOP_WRITE, SCSIOP_WRITE12, SCSIOP_WRITE_VERIFY, SCSIOP_WRITE16}) {
    traits[opcode] = DATA_OUT | BLOCK_WRITE;
  }
  return traits;
}

constexpr std::array<UCHAR, 256> OPCODE_TRAITS = MakeOpcodeTraits();

// The table is consulted first. FORMAT UNIT is the one opcode whose direction hangs on a CDB bit
// (bit 4 of byte 1), so it cannot sit in the table.
Expected ExpectedDirection(const Cdb& command) {
  const UCHAR traits = OPCODE_TRAITS[command.Opcode()];
  if (traits & DATA_IN) return Expected::In;
  if (traits & DATA_OUT) return Expected::Out;
  // FORMAT UNIT carries a parameter list only when FmtData is set.
  if (command.Opcode() == SCSIOP_FORMAT_UNIT && (command.Bytes[1] & 0x10)) return Expected::Out;
  return Expected::None;
}

// Allocation length of a command with data in, from its CDB.
ULONG AllocationLength(const Cdb& command) {
  const UCHAR* b = command.Bytes.data();
  // DataIn calls this for every answer it copies. The offsets follow each CDB's layout: INQUIRY
  // takes bytes 3..4, the 6-byte ones byte 4, and READ CAPACITY(10), which carries no length,
  // always 8.
  switch (command.Opcode()) {
    case SCSIOP_INQUIRY:
      return LoadBe16(&b[3]);
    case SCSIOP_REQUEST_SENSE:
    case SCSIOP_MODE_SENSE:
      return b[4];
    case SCSIOP_READ_CAPACITY:
      return 8;
    case SCSIOP_MECHANISM_STATUS:
      return LoadBe16(&b[8]);
    default:
      return LoadBe16(&b[7]);  // 10-byte CDBs: MODE SENSE(10), READ FORMAT CAPACITIES, GET CONFIGURATION, GESN
  }
}

// Block address and count of a read or write CDB; a 6-byte count of 0 means 256 blocks. Inline in
// every transfer: its results stay in registers.
[[gnu::always_inline]] inline void BlockRange(const Cdb& command, std::uint64_t* lba, ULONG* blocks) {
  const UCHAR* b = command.Bytes.data();
  // The top three opcode bits give the CDB group: 0 is 6-byte, 4 is 16-byte, 5 is 12-byte, and
  // every other group is read as 10-byte. For example, READ(10), 0x28, is group 1.
  switch (command.Opcode() >> 5) {
    // 16-byte: a 64-bit LBA in bytes 2..9 and a 32-bit count in bytes 10..13.
    case 4:
      *lba = std::uint64_t{LoadBe32(&b[2])} << 32 | LoadBe32(&b[6]);
      *blocks = LoadBe32(&b[10]);
      return;
    // 6-byte: the LBA spans bytes 1..3, and the mask drops the top three bits of byte 1, which are
    // not part of the address.
    case 0:
      *lba = LoadBe(&b[1], 3) & 0x1FFFFF;
      *blocks = b[4] ? b[4] : 256;
      return;
    // 12-byte: a 32-bit LBA at bytes 2..5 and a 32-bit count at bytes 6..9.
    case 5:
      *lba = LoadBe32(&b[2]);
      *blocks = LoadBe32(&b[6]);
      return;
    // 10-byte: a 32-bit LBA and a 16-bit count in bytes 7..8.
    default:
      *lba = LoadBe32(&b[2]);
      *blocks = LoadBe16(&b[7]);
      return;
  }
}

// Commands that neither report nor clear a pending unit attention.
bool IgnoresUnitAttention(UCHAR opcode) {
  // These commands still run while an attention is pending, and the attention is left for the next
  // other command.
  return opcode == SCSIOP_INQUIRY || opcode == SCSIOP_REQUEST_SENSE || opcode == SCSIOP_GET_EVENT_STATUS ||
         opcode == SCSIOP_GET_CONFIGURATION;
}

// Uses up one hit of a fault; false when it is spent.
bool Consume(Fault& fault) {
  // A Times of 0 means the fault never runs out: it is kept and hit on every match.
  if (fault.Times == 0) return true;
  // Otherwise the count drops by one per hit, and false tells the caller to erase it. With Times
  // 2, the first hit leaves 1 and keeps it; the second leaves 0 and the caller removes it.
  return --fault.Times > 0;
}

}  // namespace

// The fast path checks the conditions under which RunChecked would take the same steps, and takes
// them without building an outcome.
[[gnu::always_inline]] inline bool CommandExecutor::RunPlainTransfer(ScsiTask& task) {
  const SimulatedDevice& d = device_;
  const UCHAR traits = OPCODE_TRAITS[task.Command.Opcode()];
  // Anything that could turn the command into a check condition, a short transfer, an override or
  // a busy answer sends it to RunChecked, which looks at each of them.
  if (!(traits & (BLOCK_READ | BLOCK_WRITE)) || d.queueFrozen_ || !d.commandFaults_.empty() || d.pendingAttention_ ||
      !d.answerOverrides_.empty() || !d.blockFaults_.empty() || !d.medium_) {
    return false;
  }
  const auto& medium = *d.medium_;
  const bool write = (traits & BLOCK_WRITE) != 0;
  const ULONG directionFlag = write ? SRB_FLAGS_DATA_OUT : SRB_FLAGS_DATA_IN;
  // A buffer without the matching direction flag would be Invalid, and a write-protected write
  // would be a check. A parallel-read medium needs the lock let go, which only ReadUnlocked does.
  if ((task.Length != 0 && !(task.SrbFlags & directionFlag)) || (write ? medium.WriteProtected : medium.ParallelReads)) {
    return false;
  }
  std::uint64_t lba = 0;
  ULONG blocks = 0;
  BlockRange(task.Command, &lba, &blocks);
  const ULONG blockSize = medium.BlockSize;
  const std::uint64_t bytes = std::uint64_t{blocks} * blockSize;
  // With no faults injected, task.Length is the limit Execute would use. An out-of-range address
  // or a buffer smaller than the blocks would be handled by BlockTransfer instead, so here the
  // whole count must fit.
  if (lba + blocks > medium.Blocks || bytes > task.Length) return false;
  Finish(task, MoveStoreBlocks(*medium.Store, task, static_cast<ULONG>(lba), blocks, blockSize, write));
  return true;
}

void CommandExecutor::Run(ScsiTask& task) {
  // Most block reads and writes end here. The rest, and any command the fast path declines, go
  // through RunChecked with nothing yet changed.
  if (RunPlainTransfer(task)) [[likely]] return;
  RunChecked(task);
}

void CommandExecutor::RunChecked(ScsiTask& task) {
  SimulatedDevice& d = device_;
  // A frozen queue answers busy without running the command or touching sense, transfer count or
  // SCSI status. Only SRBs with the bypass flag get through.
  if (d.queueFrozen_ && !(task.SrbFlags & SRB_FLAGS_BYPASS_FROZEN_QUEUE)) {
    task.SrbStatus = SRB_STATUS_BUSY;
    task.Status = STATUS_DEVICE_BUSY_WARNING;
    return;
  }
  // A buffer offered in the wrong direction is refused before Execute, so no fault is consumed and
  // no unit attention is cleared for it.
  if (!DirectionAllowed(task)) {
    Finish(task, {Outcome::Kind::Invalid, {}, std::nullopt, 0});
    return;
  }
  Finish(task, Execute(task));
}

bool CommandExecutor::DirectionAllowed(const ScsiTask& task) const {
  // With no buffer nothing moves, so any flags pass. Commands with no expected direction likewise
  // accept any flags.
  if (task.Length == 0) return true;
  switch (ExpectedDirection(task.Command)) {
    case Expected::In:
      return (task.SrbFlags & SRB_FLAGS_DATA_IN) != 0;
    case Expected::Out:
      return (task.SrbFlags & SRB_FLAGS_DATA_OUT) != 0;
    case Expected::None:
      break;
  }
  return true;
}

// A copy of the present medium's figures for the answer builders, or nullopt when no medium is
// present.
std::optional<answers::MediumInfo> CommandExecutor::Medium() const {
  const auto& medium = device_.medium_;
  if (!medium) return std::nullopt;
  return answers::MediumInfo{medium->Blocks, medium->BlockSize, medium->WriteProtected, medium->Profile};
}

// The first fault of the given kind in the opcode's list is used. The copy returned holds the
// fault as it was before this hit took one from its count.
std::optional<Fault> CommandExecutor::TakeCommandFault(UCHAR opcode, Fault::Kind kind) {
  auto found = device_.commandFaults_.find(opcode);
  if (found == device_.commandFaults_.end()) return std::nullopt;
  std::vector<Fault>& faults = found->second;
  for (auto it = faults.begin(); it != faults.end(); ++it) {
    if (it->Type != kind) continue;
    const Fault hit = *it;
    if (!Consume(*it)) faults.erase(it);
    return hit;
  }
  return std::nullopt;
}

CommandExecutor::Outcome CommandExecutor::Execute(ScsiTask& task) {
  const UCHAR opcode = task.Command.Opcode();
  SimulatedDevice& d = device_;
  const bool faults = !d.commandFaults_.empty();  // no faults injected: nothing to look up
  if (faults) {
    // An injected check condition wins over everything, even a pending unit attention, which stays
    // for a later command.
    if (auto fault = TakeCommandFault(opcode, Fault::Kind::CheckCondition)) return Check(fault->Sense);
  }
  // A pending unit attention is reported once: the first command that does not ignore it gets the
  // check and clears it.
  if (d.pendingAttention_ && !IgnoresUnitAttention(opcode)) {
    const SenseTriple attention = *d.pendingAttention_;
    d.pendingAttention_.reset();
    return Check(attention);
  }
  // limit caps the bytes any answer may move. It starts as the buffer length, and an injected
  // short transfer lowers it; for example, 4096 with a fault of 512 gives 512.
  ULONG limit = task.Length;
  if (faults) {
    if (auto fault = TakeCommandFault(opcode, Fault::Kind::ShortTransfer)) limit = std::min(limit, fault->TransferBytes);
  }
  // An override answers in place of the device for its opcode, block commands included, and is
  // copied as data in.
  if (!d.answerOverrides_.empty()) {
    auto override = d.answerOverrides_.find(opcode);
    if (override != d.answerOverrides_.end()) return DataIn(task, limit, override->second);
  }
  const UCHAR traits = OPCODE_TRAITS[opcode];
  if (traits & (BLOCK_READ | BLOCK_WRITE)) return BlockTransfer(task, limit, (traits & BLOCK_WRITE) != 0);
  return Dispatch(task, limit);
}

CommandExecutor::Outcome CommandExecutor::Dispatch(ScsiTask& task, ULONG limit) {
  SimulatedDevice& d = device_;
  const UCHAR opcode = task.Command.Opcode();
  const bool optical = answers::IsOptical(d.config_);
  const auto medium = Medium();
  switch (opcode) {
    case SCSIOP_TEST_UNIT_READY:
      return medium ? Good(0) : Check(SENSE_NO_MEDIUM);
    case SCSIOP_REQUEST_SENSE:
      return RequestSense(task, limit);
    case SCSIOP_INQUIRY:
      return Inquiry(task, limit);
    case SCSIOP_READ_CAPACITY:
      // READ CAPACITY and TEST UNIT READY need a medium. READ FORMAT CAPACITIES answers without
      // one, passing the empty optional on.
      return medium ? DataIn(task, limit, answers::ReadCapacity10(*medium)) : Check(SENSE_NO_MEDIUM);
    case SCSIOP_READ_FORMATTED_CAPACITY:
      return DataIn(task, limit, answers::FormatCapacities(d.config_, medium));
    case SCSIOP_MODE_SENSE:
    case SCSIOP_MODE_SENSE10: {
      auto data = answers::ModeSense(d.config_, opcode == SCSIOP_MODE_SENSE10,
                                     static_cast<UCHAR>(task.Command.Bytes[2] & 0x3F), medium);
      // The page code is the low six bits of byte 2. A page the device's answers do not offer
      // comes back empty and is reported as an invalid field.
      return data ? DataIn(task, limit, *data) : Check(SENSE_INVALID_FIELD_IN_CDB);
    }
    case SCSIOP_START_STOP_UNIT:
      return StartStop(task);
    case SCSIOP_SYNCHRONIZE_CACHE:
      // The whole store is flushed whatever range the command names: a host file has no finer grain.
      if (!d.medium_) return Check(SENSE_NO_MEDIUM);
      // A failed flush is reported as a write error.
      return d.medium_->Store->Flush() ? Good(0) : Check(SENSE_WRITE_ERROR);
    case SCSIOP_MEDIUM_REMOVAL:
      // Either of the two low bits of byte 4 set counts as prevent. This flag is what StartStop
      // checks before an eject.
      d.preventRemoval_ = (task.Command.Bytes[4] & 0x03) != 0;
      return Good(0);
    case SCSIOP_FORMAT_UNIT:
      return FormatUnit(task, limit);
    case SCSIOP_GET_CONFIGURATION:
      // These three are answered only by an optical personality. Any other falls out of the switch
      // to an invalid opcode.
      if (!optical) break;
      return DataIn(task, limit,
                    answers::Configuration(static_cast<UCHAR>(task.Command.Bytes[1] & 0x03),
                                           LoadBe16(&task.Command.Bytes[2]), medium));
    case SCSIOP_GET_EVENT_STATUS:
      if (!optical) break;
      return EventStatus(task, limit);
    case SCSIOP_MECHANISM_STATUS:
      if (!optical) break;
      return DataIn(task, limit, answers::MechanismStatus(medium.has_value()));
    default:
      break;
  }
  return Check(SENSE_INVALID_OPCODE);
}

CommandExecutor::Outcome CommandExecutor::DataIn(ScsiTask& task, ULONG limit, const std::vector<UCHAR>& answer) {
  // The copy is the smallest of the answer, the CDB's allocation length and the limit, so it stays
  // within the offered buffer. For example, INQUIRY with allocation length 36 and a 96-byte answer
  // in a 4096-byte buffer moves 36; a count of 0 leaves the buffer untouched.
  const ULONG count = std::min({static_cast<ULONG>(answer.size()), AllocationLength(task.Command), limit});
  if (count) std::memcpy(task.Data, answer.data(), count);
  return Good(count);
}

CommandExecutor::Outcome CommandExecutor::BlockTransfer(ScsiTask& task, ULONG limit, bool write) {
  SimulatedDevice& d = device_;
  // Checks run in order: medium, write protection, then range. Each failure is a check condition
  // with nothing moved.
  if (!d.medium_) return Check(SENSE_NO_MEDIUM);
  if (write && d.medium_->WriteProtected) return Check(SENSE_WRITE_PROTECTED);
  std::uint64_t wideLba = 0;
  ULONG blocks = 0;
  BlockRange(task.Command, &wideLba, &blocks);
  const ULONG blockSize = d.medium_->BlockSize;
  // The range is compared in 64 bits, and the address is narrowed to ULONG only after it passed.
  if (wideLba + blocks > d.medium_->Blocks) return Check(SENSE_LBA_OUT_OF_RANGE);
  const auto lba = static_cast<ULONG>(wideLba);
  // Usually the buffer holds every block, and the division is not needed.
  const ULONG movable = std::uint64_t{blocks} * blockSize <= limit ? blocks : limit / blockSize;
  // When faults are injected, the transfer stops at the first faulty block of the range.
  if (!d.blockFaults_.empty()) [[unlikely]] return TransferAroundFaults(task, lba, blocks, movable, write);
  // movable is the whole count or as many whole blocks as the limit holds. For example, 8 blocks
  // of 512 bytes with a limit of 3000 move 5 blocks, 2560 bytes, which Finish reports as an
  // overrun.
  return MoveBlocks(task, lba, movable, write);
}

CommandExecutor::Outcome CommandExecutor::TransferAroundFaults(ScsiTask& task, ULONG lba, ULONG blocks, ULONG movable,
                                                               bool write) {
  SimulatedDevice& d = device_;
  const DataDirection direction = write ? DataDirection::Out : DataDirection::In;
  // Faults are tried in list order, and the first that matches this direction and overlaps the
  // command's range is taken. A fault with direction None hits both reads and writes.
  for (auto it = d.blockFaults_.begin(); it != d.blockFaults_.end(); ++it) {
    const bool applies = it->Direction == DataDirection::None || it->Direction == direction;
    const std::uint64_t first = std::max<std::uint64_t>(lba, it->First);
    // first is where the fault's range and the command's range begin to overlap, and it must lie
    // inside both. For example, a command at LBA 100 for 8 blocks and a fault at 104 for 10 blocks
    // give first 104.
    if (!applies || first >= std::uint64_t{lba} + blocks || first >= std::uint64_t{it->First} + it->Count) continue;
    const Fault hit = it->Injected;
    // The fault is consumed before any data moves. The iterator is not used after an erase, since
    // the loop returns below.
    if (!Consume(it->Injected)) d.blockFaults_.erase(it);
    // Only the blocks before the faulty one move, and no more than the buffer holds: 4 in the
    // example, or fewer when movable is smaller.
    const ULONG before = std::min(movable, static_cast<ULONG>(first - lba));
    Outcome moved = MoveBlocks(task, lba, before, write);
    if (moved.Type != Outcome::Kind::Good) return moved;
    // A short-transfer fault ends the command good with those blocks, which Finish reports as an
    // overrun when they fall short of the buffer.
    if (hit.Type == Fault::Kind::ShortTransfer) return moved;
    // Any other fault is a check condition that names the faulty LBA as information and counts the
    // bytes that moved.
    return Check(hit.Sense, static_cast<ULONG>(first), moved.Transferred);
  }
  // When no fault touches the range, the whole movable count moves.
  return MoveBlocks(task, lba, movable, write);
}

[[gnu::always_inline]] inline CommandExecutor::Outcome CommandExecutor::MoveBlocks(ScsiTask& task, ULONG lba,
                                                                                   ULONG blocks, bool write) {
  const auto& medium = *device_.medium_;
  // Writes, and reads from a store without parallel reads, run with the device's lock held.
  if (write || !medium.ParallelReads) return MoveStoreBlocks(*medium.Store, task, lba, blocks, medium.BlockSize, write);
  return ReadUnlocked(task, lba, blocks);
}

CommandExecutor::Outcome CommandExecutor::ReadUnlocked(ScsiTask& task, ULONG lba, ULONG blocks) {
  // The command was accepted against the medium present now; its data comes from that medium even
  // if another is inserted while the device's lock is let go for the read.
  const std::shared_ptr<BackingStore> held = device_.medium_->Store;
  // The block size is read before the lock goes, since the medium may change meanwhile. The lock
  // is taken again before the outcome returns to code that touches the device.
  const ULONG blockSize = device_.medium_->BlockSize;
  lock_.unlock();
  const Outcome outcome = MoveStoreBlocks(*held, task, lba, blocks, blockSize, false);
  lock_.lock();
  return outcome;
}

namespace {

[[gnu::always_inline]] inline bool MoveStoreRange(BackingStore& store, const ScsiTask& task, ULONG lba, ULONG first,
                                                  ULONG count, ULONG blockSize, bool write) {
  // first is a block index inside the command, so the buffer and the store offset both start that
  // many blocks in. For example, lba 100, first 3 and 512-byte blocks give a buffer offset of 1536
  // and a store offset of 52736, computed in 64 bits.
  const std::span<UCHAR> data(task.Data + std::size_t{first} * blockSize, std::size_t{count} * blockSize);
  const std::uint64_t offset = (std::uint64_t{lba} + first) * blockSize;
  return write ? store.Write(offset, data) : store.Read(offset, data);
}

}  // namespace

// One store call for the whole range; only when it fails is the faulty block looked for.
[[gnu::always_inline]] inline CommandExecutor::Outcome CommandExecutor::MoveStoreBlocks(
    BackingStore& store, ScsiTask& task, ULONG lba, ULONG blocks, ULONG blockSize, bool write) {
  // Zero blocks move nothing and make no store call.
  if (blocks == 0 || MoveStoreRange(store, task, lba, 0, blocks, blockSize, write)) [[likely]] {
    return Good(blocks * blockSize);
  }
  return FindFaultyBlock(store, task, lba, blocks, blockSize, write);
}

CommandExecutor::Outcome CommandExecutor::FindFaultyBlock(BackingStore& store, ScsiTask& task, ULONG lba,
                                                          ULONG blocks, ULONG blockSize, bool write) {
  // The range is moved again block by block, so the blocks before the failing one are moved; if
  // every block now succeeds, the result is good.
  for (ULONG i = 0; i < blocks; ++i) {
    if (!MoveStoreRange(store, task, lba, i, 1, blockSize, write)) {
      // Example: starting at LBA 10 with block index 3 failing, this reports LBA 13 and 1536 bytes
      // (3 blocks of 512) as transferred.
      return Check(write ? SENSE_WRITE_ERROR : SENSE_UNRECOVERED_READ_ERROR, lba + i, i * blockSize);
    }
  }
  return Good(blocks * blockSize);
}

CommandExecutor::Outcome CommandExecutor::RequestSense(ScsiTask& task, ULONG limit) {
  SimulatedDevice& d = device_;
  // Sense is chosen in order of precedence: sense kept from a check whose autosense was not taken,
  // then a pending unit attention (which this consumes), then no medium, and otherwise the default
  // triple.
  std::array<UCHAR, 18> sense = MakeFixedSense({});
  if (d.lastSense_) {
    sense = *d.lastSense_;
  } else if (d.pendingAttention_) {
    sense = MakeFixedSense(*d.pendingAttention_);
    d.pendingAttention_.reset();
  } else if (!d.medium_) {
    sense = MakeFixedSense(SENSE_NO_MEDIUM);
  }
  // Kept sense is given out once, whichever branch answered.
  d.lastSense_.reset();
  return DataIn(task, limit, std::vector<UCHAR>(sense.begin(), sense.end()));
}

CommandExecutor::Outcome CommandExecutor::Inquiry(ScsiTask& task, ULONG limit) {
  const UCHAR flags = task.Command.Bytes[1];
  // EVPD (bit 0) selects a vital product page by byte 2.
  if (flags & 0x02) return Check(SENSE_INVALID_FIELD_IN_CDB);  // CmdDt
  if (flags & 0x01) {
    auto page = answers::VitalProductPage(device_.config_, task.Command.Bytes[2]);
    return page ? DataIn(task, limit, *page) : Check(SENSE_INVALID_FIELD_IN_CDB);
  }
  // Without EVPD the page code must be zero.
  if (task.Command.Bytes[2] != 0) return Check(SENSE_INVALID_FIELD_IN_CDB);
  const auto data = answers::StandardInquiry(device_.config_);
  return DataIn(task, limit, std::vector<UCHAR>(data.begin(), data.end()));
}

CommandExecutor::Outcome CommandExecutor::StartStop(ScsiTask& task) {
  SimulatedDevice& d = device_;
  const UCHAR control = task.Command.Bytes[4];
  const bool start = (control & 0x01) != 0;
  const bool loadEject = (control & 0x02) != 0;
  // Without LoEj, or on a device that is not removable, the command succeeds and changes nothing;
  // the start bit alone has no effect.
  if (!loadEject || !answers::IsRemovable(d.config_)) return Good(0);
  if (!start) {
    // Eject is refused while removal is prevented. With no medium, it succeeds and does nothing.
    if (d.preventRemoval_) return Check(SENSE_REMOVAL_PREVENTED);
    if (d.medium_) d.EjectLocked();
    return Good(0);
  }
  // Start with LoEj always calls LoadLocked, whether or not a medium is present.
  d.LoadLocked();
  return Good(0);
}

CommandExecutor::Outcome CommandExecutor::FormatUnit(ScsiTask& task, ULONG limit) {
  SimulatedDevice& d = device_;
  if (!d.medium_) return Check(SENSE_NO_MEDIUM);
  // A write-protected medium refuses. Otherwise the command succeeds, and with FmtData set the
  // whole limit counts as transferred, so the caller sees its parameter list taken.
  if (d.medium_->WriteProtected) return Check(SENSE_WRITE_PROTECTED);
  // The parameter list (when FmtData is set) is taken in and not interpreted.
  return Good((task.Command.Bytes[1] & 0x10) ? limit : 0);
}

CommandExecutor::Outcome CommandExecutor::EventStatus(ScsiTask& task, ULONG limit) {
  SimulatedDevice& d = device_;
  if (!(task.Command.Bytes[1] & 0x01)) return Check(SENSE_INVALID_FIELD_IN_CDB);  // only polled mode
  const UCHAR classMask = task.Command.Bytes[4];
  UCHAR event = answers::MEDIA_EVENT_NONE;
  // Bit 4 of the class mask asks for media events. Each such poll takes one queued event, oldest
  // first, and an empty queue reports none.
  if ((classMask & 0x10) && !d.mediaEvents_.empty()) {
    event = d.mediaEvents_.front();
    d.mediaEvents_.pop_front();
  }
  return DataIn(task, limit, answers::MediaEventStatus(classMask, event, d.medium_.has_value()));
}

[[gnu::always_inline]] inline void CommandExecutor::Finish(ScsiTask& task, const Outcome& outcome) {
  if (outcome.Type != Outcome::Kind::Good) [[unlikely]] {
    FinishUnusual(task, outcome);
    return;
  }
  task.Transferred = outcome.Transferred;
  // A good transfer shorter than the buffer is an overrun with STATUS_BUFFER_OVERFLOW. The SCSI
  // status keeps its default for a good outcome.
  task.SrbStatus = task.Transferred < task.Length ? SRB_STATUS_DATA_OVERRUN : SRB_STATUS_SUCCESS;
  task.Status = task.Transferred < task.Length ? STATUS_BUFFER_OVERFLOW : STATUS_SUCCESS;
}

void CommandExecutor::FinishUnusual(ScsiTask& task, const Outcome& outcome) {
  SimulatedDevice& d = device_;
  // Invalid comes from the direction mismatch: nothing moved, with no sense, no freeze and no kept
  // state.
  if (outcome.Type == Outcome::Kind::Invalid) {
    task.SrbStatus = SRB_STATUS_INVALID_REQUEST;
    task.Transferred = 0;
    task.Status = STATUS_INVALID_PARAMETER;
    return;
  }
  task.Transferred = outcome.Transferred;
  task.SrbStatus = SRB_STATUS_ERROR;
  task.ScsiStatus = SCSISTAT_CHECK_CONDITION;
  task.Status = STATUS_IO_DEVICE_ERROR;
  // Information goes into the sense only when the outcome carries it, such as the faulty LBA.
  const auto sense = MakeFixedSense(outcome.Sense, outcome.Information.has_value(), outcome.Information.value_or(0));
  // Autosense needs it not to be disabled and a sense buffer of nonzero length.
  const bool autosense = !(task.SrbFlags & SRB_FLAGS_DISABLE_AUTOSENSE) && task.Sense && task.SenseLength > 0;
  if (autosense) {
    // At most 18 bytes, further cut to the buffer and to the device's sense limit. The sense then
    // counts as delivered, and nothing is kept for REQUEST SENSE.
    task.SenseWritten = std::min({static_cast<ULONG>(sense.size()), task.SenseLength, d.senseLimit_});
    std::memcpy(task.Sense, sense.data(), task.SenseWritten);
    task.SrbStatus |= SRB_STATUS_AUTOSENSE_VALID;
    d.lastSense_.reset();
  } else {
    // Without autosense, the sense is kept for the next REQUEST SENSE.
    d.lastSense_ = sense;
  }
  // Every check condition freezes the queue unless the SRB opts out. RunChecked then answers busy
  // to SRBs without the bypass flag.
  if (!(task.SrbFlags & SRB_FLAGS_NO_QUEUE_FREEZE)) {
    d.queueFrozen_ = true;
    task.SrbStatus |= SRB_STATUS_QUEUE_FROZEN;
  }
}

}  // namespace sim
