// A medium that loses its power: the first n writes persist, the write after them persists only
// its first sector when it is torn (a multi-sector write cut in the middle), and from then on
// every write and read fails, as a USB stick pulled mid-operation leaves things. What persisted
// is taken out as an image and opened afresh.
#pragma once

#include <algorithm>
#include <cstdint>
#include <limits>
#include <mutex>
#include <span>
#include <vector>

#include "system/backing_store.h"

namespace powercut {

class PowerCutStore final : public sim::BackingStore {
 public:
  // `persisting`: writes that reach the medium before the cut; `torn`: the cut write leaves its
  // first sector behind.
  PowerCutStore(std::vector<std::uint8_t> content, std::size_t persisting, bool torn)
      : bytes_(std::move(content)), persisting_(persisting), torn_(torn) {}
  // A store that never loses power, for counting an operation's writes.
  explicit PowerCutStore(std::vector<std::uint8_t> content)
      : PowerCutStore(std::move(content), std::numeric_limits<std::size_t>::max(), false) {}

  std::uint64_t Size() const override { return bytes_.size(); }

  bool Read(std::uint64_t offset, std::span<std::uint8_t> out) override {
    std::lock_guard lock(mutex_);
    if (Cut() || offset + out.size() > bytes_.size()) return false;
    std::copy_n(bytes_.begin() + static_cast<std::ptrdiff_t>(offset), out.size(), out.begin());
    return true;
  }

  bool Write(std::uint64_t offset, std::span<const std::uint8_t> data) override {
    std::lock_guard lock(mutex_);
    if (Cut() || offset + data.size() > bytes_.size()) {
      ++writes_;
      return false;
    }
    std::size_t keep = data.size();
    if (writes_ == persisting_) keep = torn_ ? std::min<std::size_t>(data.size(), SECTOR) : 0;
    std::copy_n(data.begin(), keep, bytes_.begin() + static_cast<std::ptrdiff_t>(offset));
    writeSectors_.push_back(data.size() / SECTOR);
    ++writes_;
    return keep == data.size();
  }

  bool Flush() override {
    std::lock_guard lock(mutex_);
    return !Cut();
  }

  // Writes attempted so far (the failed ones after the cut included).
  std::size_t Writes() const {
    std::lock_guard lock(mutex_);
    return writes_;
  }
  // Sectors of each write before the cut, in order.
  std::vector<std::size_t> WriteSectors() const {
    std::lock_guard lock(mutex_);
    return writeSectors_;
  }
  std::vector<std::uint8_t> Image() const {
    std::lock_guard lock(mutex_);
    return bytes_;
  }

 private:
  static constexpr std::size_t SECTOR = 512;
  bool Cut() const { return writes_ > persisting_; }

  mutable std::mutex mutex_;
  std::vector<std::uint8_t> bytes_;
  std::size_t persisting_;
  bool torn_;
  std::size_t writes_ = 0;
  std::vector<std::size_t> writeSectors_;
};

}  // namespace powercut
