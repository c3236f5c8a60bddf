// A table of live objects keyed by their address, for the stand-in's bookkeeping (pool blocks,
// IRPs, MDLs, open dispatch frames). Open addressing with linear probing in one flat array: adding
// and removing an entry allocates nothing once the table has grown to the number of objects alive
// at once, so the checks that look every object up on each use stay cheap on the I/O path.
//
// The table never reads the objects themselves: an address freed twice is found missing without
// touching freed memory. Not thread safe; each user guards its table with its own lock.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

namespace standin::internal {

template <typename Record>
class LiveTable {
 public:
  // The record of `key`, or null when the address is not in the table.
  Record* Find(const void* key) {
    if (count_ == 0) return nullptr;
    for (std::size_t index = Home(key);; index = Next(index)) {
      Slot& slot = slots_[index];
      if (slot.Key == key) return &slot.Value;
      if (slot.Key == nullptr) return nullptr;
    }
  }

  // Adds `key` (which must not be in the table yet) with its record.
  void Insert(const void* key, const Record& record) {
    if ((count_ + 1) * 2 > mask_ + 1) Grow();
    std::size_t index = Home(key);
    while (slots_[index].Key != nullptr) index = Next(index);
    slots_[index] = Slot{key, record};
    ++count_;
  }

  // Removes `key`; false when it was not in the table.
  bool Erase(const void* key) {
    if (count_ == 0) return false;
    std::size_t index = Home(key);
    while (slots_[index].Key != key) {
      if (slots_[index].Key == nullptr) return false;
      index = Next(index);
    }
    EraseAt(index);
    return true;
  }

  // Removes the entry whose record Find just returned (no second search), before any other change
  // to the table.
  void EraseFound(Record* record) {
    const auto* slot = reinterpret_cast<const Slot*>(reinterpret_cast<const char*>(record) - offsetof(Slot, Value));
    EraseAt(static_cast<std::size_t>(slot - slots_.data()));
  }

  std::size_t Size() const { return count_; }

  // Calls visit(key, record&) for every entry.
  template <typename Visit>
  void ForEach(Visit&& visit) {
    for (Slot& slot : slots_) {
      if (slot.Key != nullptr) visit(slot.Key, slot.Value);
    }
  }

  void Clear() {
    slots_.clear();
    count_ = 0;
    mask_ = 0;
  }

 private:
  struct Slot {
    const void* Key = nullptr;
    Record Value{};
  };

  // Backward-shift deletion: pull later entries of the probe run into the hole, so lookups never
  // meet a gap inside a run and no tombstones accumulate.
  void EraseAt(std::size_t index) {
    for (std::size_t hole = index, probe = Next(index);; probe = Next(probe)) {
      Slot& candidate = slots_[probe];
      if (candidate.Key == nullptr) {
        slots_[hole] = Slot{};
        break;
      }
      const std::size_t home = Home(candidate.Key);
      const bool movable = hole <= probe ? (home <= hole || home > probe) : (home <= hole && home > probe);
      if (movable) {
        slots_[hole] = candidate;
        hole = probe;
      }
    }
    --count_;
  }

  std::size_t Home(const void* key) const {
    // Fibonacci hashing of the address: its low bits are alignment and carry little information.
    const auto bits = static_cast<std::uint64_t>(reinterpret_cast<std::uintptr_t>(key));
    return static_cast<std::size_t>((bits * 0x9E3779B97F4A7C15ULL) >> shift_);
  }
  std::size_t Next(std::size_t index) const { return (index + 1) & mask_; }

  [[gnu::noinline]] void Grow() {
    std::vector<Slot> old = std::move(slots_);
    const std::size_t capacity = old.empty() ? 64 : old.size() * 2;
    slots_.assign(capacity, Slot{});
    mask_ = capacity - 1;
    shift_ = 64;
    for (std::size_t size = capacity; size > 1; size >>= 1) --shift_;
    count_ = 0;
    for (const Slot& slot : old) {
      if (slot.Key != nullptr) Insert(slot.Key, slot.Value);
    }
  }

  std::vector<Slot> slots_;
  std::size_t count_ = 0;
  std::size_t mask_ = 0;  // capacity - 1 once grown (the capacity is a power of two)
  unsigned shift_ = 64;
};

}  // namespace standin::internal
