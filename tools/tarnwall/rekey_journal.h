// The journal of a rekey, a file beside the medium: what the rekey is doing (the new key's header,
// the range of blocks, the chunk size), how far it got, and the bytes of the medium that the chunk
// in progress is replacing. It holds no key and no plaintext: the new header holds nothing secret
// and the saved bytes are the medium's own ciphertext under the old key.
//
// Every change reaches stable storage before the medium is written on the strength of it: a cut at
// any point leaves either the chunk's old bytes in the journal, which the next run puts back before
// it does the chunk again, or the chunk done and counted. The file:
//   0     the plan, written once (through a temporary file renamed into place), with its checksum
//   PLAN_BYTES        two progress slots of 512 bytes, written in turn; the valid one with the
//                     higher sequence number counts
//   PLAN_BYTES + 1024 the undo records of the chunk in progress, each with its checksum
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include "system/backing_store.h"

namespace tarnwall {

// Where a rekey keeps its journal beside an image file, by default.
inline std::string RekeyJournalPathFor(const std::string& target) { return target + ".tarnwall-rekey"; }

struct RekeyPlan {
  std::uint64_t TargetBytes = 0;
  std::uint32_t BlockSize = 512;
  std::uint32_t Personality = 0;  // sim::Personality of the device that serves the medium
  std::uint32_t KeyBits = 256;    // of the new key
  std::uint64_t FirstBlock = 0;   // of the open view, the first block copied
  std::uint64_t EndBlock = 0;     // of the open view, one past the last block copied
  std::uint64_t ChunkBlocks = 0;
  std::vector<std::uint8_t> NewHeader;  // the first blocks of the medium under the new key

  std::uint64_t Chunks() const { return (EndBlock - FirstBlock + ChunkBlocks - 1) / ChunkBlocks; }
};

class RekeyJournal {
 public:
  // Writes a new journal at `path` for `plan`, with no chunk done.
  static RekeyJournal Create(const std::string& path, const RekeyPlan& plan);
  // Opens the journal at `path`. Throws ToolError when it is damaged.
  static RekeyJournal Open(const std::string& path);
  RekeyJournal(RekeyJournal&& other) noexcept;
  ~RekeyJournal();
  RekeyJournal(const RekeyJournal&) = delete;
  RekeyJournal& operator=(const RekeyJournal&) = delete;
  RekeyJournal& operator=(RekeyJournal&&) = delete;

  const RekeyPlan& Plan() const { return plan_; }
  // The first chunk not yet done (Plan().Chunks() when all are).
  std::uint64_t NextChunk() const { return nextChunk_; }

  // Saves the bytes at `offset` of the medium before the chunk in progress replaces them.
  bool SaveUndo(std::uint64_t offset, std::span<const std::uint8_t> before);
  // Puts back what the chunk in progress had replaced, newest first, on `medium`.
  void Undo(sim::BackingStore& medium);
  // Records that the chunk in progress is done (the medium already flushed) and drops its undo
  // records.
  void ChunkDone();
  // Writes to the medium as every durable write is made (see build_hooks.h).
  bool WriteDurably(sim::BackingStore& medium, std::uint64_t offset, std::span<const std::uint8_t> data);
  // Removes the journal once the rekey is complete.
  void Remove();

 private:
  RekeyJournal(std::string path, int fd, RekeyPlan plan);
  void WriteProgress(std::uint64_t nextChunk);
  void ReadProgress();
  void DropUndo();

  std::string path_;
  int fd_ = -1;
  RekeyPlan plan_;
  std::uint64_t nextChunk_ = 0;
  std::uint64_t sequence_ = 0;
  std::uint64_t undoEnd_ = 0;  // where the next undo record goes
};

}  // namespace tarnwall
