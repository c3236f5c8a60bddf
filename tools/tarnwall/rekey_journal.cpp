/*
 * Keeps the rekey journal file: a fixed plan area, two alternating progress slots after it, and a
 * growing tail of undo records for the chunk in progress. Create writes the plan and a first
 * progress record to a side file and renames it into place. Open decodes the plan and takes the
 * newest valid progress slot. During a chunk, SaveUndo appends the medium's old bytes before
 * WriteDurably changes them. ChunkDone advances the progress and truncates the records, while Undo
 * puts back the records of the unfinished chunk; each journal write is flushed with fdatasync
 * before its call returns.
 */
#include "tools/tarnwall/rekey_journal.h"

#include <fcntl.h>
#include <sodium.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <utility>

#include "tools/tarnwall/build_hooks.h"
#include "tools/tarnwall/tool_error.h"

namespace tarnwall {
namespace {

// Each magic is compared and written over exactly MAGIC_BYTES bytes, without the string's
// terminating zero.
constexpr char PLAN_MAGIC[] = "TWREKEY1";
constexpr char PROGRESS_MAGIC[] = "TWPROG01";
constexpr char UNDO_MAGIC[] = "TWUNDO01";
constexpr std::size_t MAGIC_BYTES = 8;
constexpr std::size_t HASH_BYTES = crypto_generichash_BYTES;  // 32
// The plan's fixed fields, at the offsets DecodePlan reads: magic, TargetBytes (8), BlockSize,
// Personality, KeyBits and header length (4 each), then FirstBlock, EndBlock and ChunkBlocks (8
// each), 56 bytes in all.
constexpr std::size_t PLAN_FIELDS_BYTES = MAGIC_BYTES + 48;
constexpr std::size_t SLOT_BYTES = 512;
// A progress record: magic, sequence (8), next chunk (8) and checksum, 56 bytes, padded with zeros
// to its 512-byte slot when written.
constexpr std::size_t PROGRESS_BYTES = MAGIC_BYTES + 16 + HASH_BYTES;
// An undo head: magic, chunk (8), medium offset (8) and length of the saved bytes (4); the bytes
// and the checksum follow it.
constexpr std::size_t UNDO_HEAD_BYTES = MAGIC_BYTES + 20;

using Bytes = std::vector<std::uint8_t>;

// Little-endian, lowest byte first: Put(out, 0x0102, 2) appends 0x02 then 0x01; bytes of `value`
// above `bytes` are dropped.
void Put(Bytes& out, std::uint64_t value, unsigned bytes) {
  for (unsigned i = 0; i < bytes; ++i) out.push_back(static_cast<std::uint8_t>(value >> (8 * i)));
}

// Reverses Put; the caller must already have checked that `offset + bytes` lies within `in`.
std::uint64_t Get(std::span<const std::uint8_t> in, std::size_t offset, unsigned bytes) {
  std::uint64_t value = 0;
  for (unsigned i = 0; i < bytes; ++i) value |= std::uint64_t{in[offset + i]} << (8 * i);
  return value;
}

void PutMagic(Bytes& out, const char* magic) { out.insert(out.end(), magic, magic + MAGIC_BYTES); }
bool HasMagic(std::span<const std::uint8_t> in, const char* magic) {
  return in.size() >= MAGIC_BYTES && std::memcmp(in.data(), magic, MAGIC_BYTES) == 0;
}

// Appends the checksum of everything before it.
void Seal(Bytes& out) {
  std::uint8_t hash[HASH_BYTES];
  crypto_generichash(hash, sizeof hash, out.data(), out.size(), nullptr, 0);
  out.insert(out.end(), hash, hash + sizeof hash);
}

// True when the last HASH_BYTES of `record` are the checksum of the rest.
bool Sealed(std::span<const std::uint8_t> record) {
  if (record.size() < HASH_BYTES) return false;
  std::uint8_t hash[HASH_BYTES];
  crypto_generichash(hash, sizeof hash, record.data(), record.size() - HASH_BYTES, nullptr, 0);
  return std::memcmp(hash, record.data() + record.size() - HASH_BYTES, HASH_BYTES) == 0;
}

// The plan area rounded up to whole 4096-byte pages: a 512-byte header gives 56 + 512 + 32 = 600,
// so 4096; a 4096-byte header gives 4184, so 8192. The progress slots start at this offset.
std::uint64_t PlanBytes(std::size_t headerBytes) {
  return (PLAN_FIELDS_BYTES + headerBytes + HASH_BYTES + 4095) / 4096 * 4096;
}

[[noreturn]] void Fail(const std::string& what) {
  throw ToolError(what + ": " + std::strerror(errno), EXIT_IO);
}

// Writes to the journal file and waits until the bytes are on stable storage.
void WriteFile(int fd, std::uint64_t offset, std::span<const std::uint8_t> data, const std::string& path) {
  // Only the prefix that BeforeDurableWrite allows is written; when it is shorter than `data`,
  // that prefix is still flushed and AfterTornWrite runs afterwards.
  const std::size_t allowed = BeforeDurableWrite(data.size());
  std::size_t done = 0;
  while (done < allowed) {
    const ssize_t moved = pwrite(fd, data.data() + done, allowed - done, static_cast<off_t>(offset + done));
    if (moved < 0 && errno == EINTR) continue;
    // A zero return fails as well, since the loop would otherwise repeat without progress.
    if (moved <= 0) Fail("cannot write the rekey journal " + path);
    done += static_cast<std::size_t>(moved);
  }
  if (fdatasync(fd) != 0) Fail("cannot flush the rekey journal " + path);
  if (allowed < data.size()) AfterTornWrite();
}

Bytes ReadFile(int fd, const std::string& path) {
  Bytes content;
  std::uint8_t chunk[65536];
  // Reads to end of file in 64 KiB pieces, so the whole journal, undo records included, is held in
  // memory.
  for (std::uint64_t offset = 0;;) {
    const ssize_t got = pread(fd, chunk, sizeof chunk, static_cast<off_t>(offset));
    if (got < 0 && errno == EINTR) continue;
    if (got < 0) Fail("cannot read the rekey journal " + path);
    if (got == 0) return content;
    content.insert(content.end(), chunk, chunk + got);
    offset += static_cast<std::uint64_t>(got);
  }
}

void SyncFolderOf(const std::string& path) {
  const std::size_t slash = path.rfind('/');
  // The folder of the path: "j" gives ".", "/j" gives "/", "a/b/j" gives "a/b".
  const std::string folder = slash == std::string::npos ? "." : slash == 0 ? "/" : path.substr(0, slash);
  const int fd = open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return;
  // Makes a rename or unlink in the folder durable; a folder that cannot be opened, or a failing
  // fsync, is ignored.
  fsync(fd);
  close(fd);
}

Bytes EncodePlan(const RekeyPlan& plan) {
  Bytes out;
  PutMagic(out, PLAN_MAGIC);
  Put(out, plan.TargetBytes, 8);
  Put(out, plan.BlockSize, 4);
  Put(out, plan.Personality, 4);
  Put(out, plan.KeyBits, 4);
  Put(out, plan.NewHeader.size(), 4);
  Put(out, plan.FirstBlock, 8);
  Put(out, plan.EndBlock, 8);
  Put(out, plan.ChunkBlocks, 8);
  out.insert(out.end(), plan.NewHeader.begin(), plan.NewHeader.end());
  Seal(out);
  // Zero padding up to PlanBytes puts the progress slots at an offset computed from the header
  // length alone.
  out.resize(PlanBytes(plan.NewHeader.size()), 0);
  return out;
}

bool DecodePlan(std::span<const std::uint8_t> in, RekeyPlan& plan) {
  if (in.size() < PLAN_FIELDS_BYTES || !HasMagic(in, PLAN_MAGIC)) return false;
  const std::uint64_t headerBytes = Get(in, 28, 4);
  // The header length is capped at 64 KiB, and the buffer must hold fixed fields, header and
  // checksum before the checksum is tested.
  if (headerBytes > 64 * 1024 || in.size() < PLAN_FIELDS_BYTES + headerBytes + HASH_BYTES) return false;
  if (!Sealed(in.first(PLAN_FIELDS_BYTES + headerBytes + HASH_BYTES))) return false;
  plan.TargetBytes = Get(in, 8, 8);
  plan.BlockSize = static_cast<std::uint32_t>(Get(in, 16, 4));
  plan.Personality = static_cast<std::uint32_t>(Get(in, 20, 4));
  plan.KeyBits = static_cast<std::uint32_t>(Get(in, 24, 4));
  plan.FirstBlock = Get(in, 32, 8);
  plan.EndBlock = Get(in, 40, 8);
  plan.ChunkBlocks = Get(in, 48, 8);
  plan.NewHeader.assign(in.begin() + PLAN_FIELDS_BYTES, in.begin() + static_cast<std::ptrdiff_t>(PLAN_FIELDS_BYTES + headerBytes));
  // Zero ChunkBlocks or BlockSize and an inverted block range are refused; Chunks() divides by
  // ChunkBlocks and subtracts FirstBlock from EndBlock.
  return plan.ChunkBlocks > 0 && plan.BlockSize > 0 && plan.FirstBlock <= plan.EndBlock;
}

// An undo record as read back: where its bytes go and the bytes.
struct UndoRecord {
  std::uint64_t Chunk = 0;
  std::uint64_t Offset = 0;
  std::span<const std::uint8_t> Before;
};

// The intact undo records from `start`; reading stops at the first torn or damaged one.
std::vector<UndoRecord> UndoRecords(std::span<const std::uint8_t> file, std::uint64_t start) {
  std::vector<UndoRecord> records;
  std::uint64_t at = start;
  // A record needs at least its head and its checksum inside the file; a shorter tail counts as
  // torn.
  while (at + UNDO_HEAD_BYTES + HASH_BYTES <= file.size()) {
    const std::span<const std::uint8_t> head = file.subspan(at);
    if (!HasMagic(head, UNDO_MAGIC)) break;
    const std::uint64_t length = Get(head, 24, 4);
    const std::uint64_t recordBytes = UNDO_HEAD_BYTES + length + HASH_BYTES;
    // A length running past the file, or a checksum mismatch, ends the list, so no record after a
    // damaged one is used.
    if (at + recordBytes > file.size() || !Sealed(head.first(recordBytes))) break;
    // Before points into `file`, which must outlive the returned records.
    records.push_back({Get(head, 8, 8), Get(head, 16, 8), head.subspan(UNDO_HEAD_BYTES, length)});
    at += recordBytes;
  }
  return records;
}

}  // namespace

RekeyJournal::RekeyJournal(std::string path, int fd, RekeyPlan plan)
    : path_(std::move(path)), fd_(fd), plan_(std::move(plan)) {
  // Undo records start after the plan area and both progress slots: a 512-byte header puts them at
  // 4096 + 1024 = 5120.
  undoEnd_ = PlanBytes(plan_.NewHeader.size()) + 2 * SLOT_BYTES;
}

RekeyJournal::RekeyJournal(RekeyJournal&& other) noexcept
    : path_(std::move(other.path_)),
      fd_(std::exchange(other.fd_, -1)),
      plan_(std::move(other.plan_)),
      nextChunk_(other.nextChunk_),
      sequence_(other.sequence_),
      undoEnd_(other.undoEnd_) {}

RekeyJournal::~RekeyJournal() {
  if (fd_ >= 0) close(fd_);
}

RekeyJournal RekeyJournal::Create(const std::string& path, const RekeyPlan& plan) {
  // The plan appears complete or not at all: written beside, then renamed into place.
  const std::string fresh = path + ".new";
  // O_TRUNC discards any side file left by an interrupted Create.
  const int fd = open(fresh.c_str(), O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  if (fd < 0) Fail("cannot create the rekey journal " + fresh);
  RekeyJournal journal(path, fd, plan);
  WriteFile(fd, 0, EncodePlan(plan), fresh);
  // Progress is written before the rename, so the file renamed into place already holds the plan
  // and sequence 1 with chunk 0, in slot 1.
  journal.WriteProgress(0);
  if (rename(fresh.c_str(), path.c_str()) != 0) Fail("cannot put the rekey journal in place as " + path);
  // The folder is synced so that the new name survives a cut.
  SyncFolderOf(path);
  return journal;
}

RekeyJournal RekeyJournal::Open(const std::string& path) {
  const int fd = open(path.c_str(), O_RDWR | O_CLOEXEC);
  if (fd < 0) Fail("cannot open the rekey journal " + path);
  RekeyPlan plan;
  Bytes content;
  try {
    content = ReadFile(fd, path);
  } catch (const ToolError&) {
    // No journal owns the descriptor yet, so it is closed here before the error propagates.
    close(fd);
    throw;
  }
  if (!DecodePlan(content, plan)) {
    close(fd);
    throw ToolError("the rekey journal " + path + " is damaged; the medium cannot be finished from it", EXIT_IO);
  }
  RekeyJournal journal(path, fd, std::move(plan));
  journal.ReadProgress();
  return journal;
}

// A slot counts only if its magic and checksum hold; of two valid slots the higher sequence wins,
// so a slot torn while being rewritten falls back to the other.
void RekeyJournal::ReadProgress() {
  const Bytes content = ReadFile(fd_, path_);
  const std::uint64_t slots = PlanBytes(plan_.NewHeader.size());
  bool found = false;
  for (std::uint64_t slot = 0; slot < 2; ++slot) {
    const std::uint64_t at = slots + slot * SLOT_BYTES;
    if (at + PROGRESS_BYTES > content.size()) continue;
    const std::span<const std::uint8_t> record(content.data() + at, PROGRESS_BYTES);
    if (!HasMagic(record, PROGRESS_MAGIC) || !Sealed(record)) continue;
    const std::uint64_t sequence = Get(record, 8, 8);
    if (found && sequence <= sequence_) continue;
    found = true;
    sequence_ = sequence;
    nextChunk_ = Get(record, 16, 8);
  }
  // No valid slot, or a next chunk beyond the plan's chunk count, is damage; nextChunk_ equal to
  // Chunks() means every chunk is done.
  if (!found || nextChunk_ > plan_.Chunks()) {
    throw ToolError("the rekey journal " + path_ + " is damaged; the medium cannot be finished from it", EXIT_IO);
  }
}

void RekeyJournal::WriteProgress(std::uint64_t nextChunk) {
  Bytes record;
  PutMagic(record, PROGRESS_MAGIC);
  // The slot follows the new sequence's parity: sequence 1 goes to slot 1, 2 to slot 0, 3 to slot
  // 1, so the last complete record is never the one overwritten.
  Put(record, sequence_ + 1, 8);
  Put(record, nextChunk, 8);
  Seal(record);
  record.resize(SLOT_BYTES, 0);
  WriteFile(fd_, PlanBytes(plan_.NewHeader.size()) + (sequence_ + 1) % 2 * SLOT_BYTES, record, path_);
  // Memory changes only after WriteFile has flushed; a throw leaves sequence_ and nextChunk_ as
  // they were.
  ++sequence_;
  nextChunk_ = nextChunk;
}

bool RekeyJournal::SaveUndo(std::uint64_t offset, std::span<const std::uint8_t> before) {
  Bytes record;
  PutMagic(record, UNDO_MAGIC);
  // Tagged with the chunk in progress, which lets Undo skip records of a chunk already counted
  // done.
  Put(record, nextChunk_, 8);
  Put(record, offset, 8);
  Put(record, before.size(), 4);
  record.insert(record.end(), before.begin(), before.end());
  Seal(record);
  // The record is durable before this returns and before JournaledStore writes the medium;
  // failures throw instead of returning false.
  WriteFile(fd_, undoEnd_, record, path_);
  undoEnd_ += record.size();
  return true;
}

void RekeyJournal::Undo(sim::BackingStore& medium) {
  const Bytes content = ReadFile(fd_, path_);
  const std::vector<UndoRecord> records = UndoRecords(content, PlanBytes(plan_.NewHeader.size()) + 2 * SLOT_BYTES);
  bool undone = false;
  // Newest first: when a range was saved twice, its oldest copy, the bytes from before the chunk,
  // is written last and remains.
  for (auto it = records.rbegin(); it != records.rend(); ++it) {
    // Records of another chunk come from a ChunkDone whose progress was written but whose
    // truncation was cut; that chunk is done, so they are not applied.
    if (it->Chunk != nextChunk_) continue;
    if (!WriteDurably(medium, it->Offset, it->Before)) Fail("cannot restore the medium from the rekey journal");
    undone = true;
  }
  if (undone && !medium.Flush()) Fail("cannot flush the medium");
  // Truncates even when nothing matched, so stale records or a torn tail beyond undoEnd_ are gone
  // before the chunk is redone.
  if (!records.empty() || content.size() > undoEnd_) DropUndo();
}

void RekeyJournal::ChunkDone() {
  // Progress first, then truncation: a cut between the two leaves records tagged with the finished
  // chunk, which Undo skips.
  WriteProgress(nextChunk_ + 1);
  DropUndo();
}

void RekeyJournal::DropUndo() {
  undoEnd_ = PlanBytes(plan_.NewHeader.size()) + 2 * SLOT_BYTES;
  BeforeDurableWrite(1);  // a cut here leaves the records, which the next run ignores or undoes
  // The file is cut back to the plan and slots, and the new length is flushed before any further
  // record is appended.
  if (ftruncate(fd_, static_cast<off_t>(undoEnd_)) != 0 || fdatasync(fd_) != 0) {
    Fail("cannot shorten the rekey journal " + path_);
  }
}

bool RekeyJournal::WriteDurably(sim::BackingStore& medium, std::uint64_t offset, std::span<const std::uint8_t> data) {
  // Applies WriteFile's hook to the medium: a shorter prefix is written and the medium flushed
  // before AfterTornWrite; the result is that of the prefix Write.
  const std::size_t allowed = BeforeDurableWrite(data.size());
  const bool written = medium.Write(offset, data.first(allowed));
  if (allowed < data.size()) {
    medium.Flush();
    AfterTornWrite();
  }
  return written;
}

void RekeyJournal::Remove() {
  // The descriptor is closed and set to -1 first, so the destructor does not close it again.
  close(fd_);
  fd_ = -1;
  if (unlink(path_.c_str()) != 0) Fail("cannot remove the rekey journal " + path_);
  SyncFolderOf(path_);
}

}  // namespace tarnwall
