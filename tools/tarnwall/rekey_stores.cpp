/*
 * Implements the three store views: JournaledStore records each write's old bytes before passing
 * the write to the real medium, HeaderOverlay diverts the first header_.size() bytes to memory,
 * and CaptureStore keeps every write in 512-byte units in memory over an unchanged store below.
 */
#include "tools/tarnwall/rekey_stores.h"

#include <algorithm>
#include <cstring>

#include "tools/tarnwall/rekey_journal.h"

namespace tarnwall {

// Order matters: the old bytes are read and saved durably in the journal before the medium
// changes, so a cut after the save can be undone.
bool JournaledStore::Write(std::uint64_t offset, std::span<const std::uint8_t> data) {
  std::vector<std::uint8_t> before(data.size());
  if (!real_->Read(offset, before)) return false;
  if (!journal_.SaveUndo(offset, before)) return false;
  return journal_.WriteDurably(*real_, offset, data);
}

bool HeaderOverlay::Read(std::uint64_t offset, std::span<std::uint8_t> out) {
  const std::uint64_t headerEnd = header_.size();
  // A range straddling the header's end is split: header 4096, offset 4000, 512 bytes takes 96
  // bytes from memory and 416 from data_ at 4096.
  if (offset < headerEnd) {
    const std::size_t inHeader = static_cast<std::size_t>(std::min<std::uint64_t>(out.size(), headerEnd - offset));
    std::memcpy(out.data(), header_.data() + offset, inHeader);
    return inHeader == out.size() || data_->Read(offset + inHeader, out.subspan(inHeader));
  }
  return data_->Read(offset, out);
}

bool HeaderOverlay::Write(std::uint64_t offset, std::span<const std::uint8_t> data) {
  const std::uint64_t headerEnd = header_.size();
  if (offset < headerEnd) {
    const std::size_t inHeader = static_cast<std::size_t>(std::min<std::uint64_t>(data.size(), headerEnd - offset));
    // Header writes stay in header_ and never reach data_.
    std::memcpy(header_.data() + offset, data.data(), inHeader);
    return inHeader == data.size() || data_->Write(offset + inHeader, data.subspan(inHeader));
  }
  return data_->Write(offset, data);
}

bool CaptureStore::Read(std::uint64_t offset, std::span<std::uint8_t> out) {
  if (!below_->Read(offset, out)) return false;
  // Captured units overlay the bytes read below: offset 700, 100 bytes meets unit 1 (512 to 1023)
  // and copies its bytes 188 to 287.
  for (auto it = units_.lower_bound(offset / UNIT); it != units_.end() && it->first * UNIT < offset + out.size(); ++it) {
    const std::uint64_t unitStart = it->first * UNIT;
    const std::uint64_t from = std::max(unitStart, offset);
    const std::uint64_t to = std::min(unitStart + UNIT, offset + out.size());
    std::memcpy(out.data() + (from - offset), it->second.data() + (from - unitStart), to - from);
  }
  return true;
}

bool CaptureStore::Write(std::uint64_t offset, std::span<const std::uint8_t> data) {
  // A write past Size() is refused whole, before any unit is captured.
  if (offset + data.size() > Size()) return false;
  for (std::uint64_t unit = offset / UNIT; unit * UNIT < offset + data.size(); ++unit) {
    auto [it, added] = units_.try_emplace(unit);
    if (added) {
      // A new unit is first filled from below, so a partial write keeps the unit's other bytes.
      it->second.resize(UNIT);
      if (!below_->Read(unit * UNIT, it->second)) return false;
    }
    const std::uint64_t unitStart = unit * UNIT;
    const std::uint64_t from = std::max(unitStart, offset);
    const std::uint64_t to = std::min(unitStart + UNIT, offset + data.size());
    std::memcpy(it->second.data() + (from - unitStart), data.data() + (from - offset), to - from);
  }
  return true;
}

}  // namespace tarnwall
