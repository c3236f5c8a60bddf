// The stores a rekey runs the driver over, each a view of the real medium:
//  - JournaledStore: every write first saves the bytes it replaces in the rekey journal, so that a
//    cut part-way through a chunk can be undone;
//  - HeaderOverlay: the medium with its first blocks replaced by another header kept in memory
//    (the new key's), while the data area is the real one;
//  - CaptureStore: the medium with every write kept in memory, so that a preparation can be run
//    to obtain a header without changing the medium.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <vector>

#include "system/backing_store.h"

namespace tarnwall {

class RekeyJournal;

class JournaledStore final : public sim::BackingStore {
 public:
  JournaledStore(std::shared_ptr<sim::BackingStore> real, RekeyJournal& journal)
      : real_(std::move(real)), journal_(journal) {}
  std::uint64_t Size() const override { return real_->Size(); }
  bool Read(std::uint64_t offset, std::span<std::uint8_t> out) override { return real_->Read(offset, out); }
  bool Write(std::uint64_t offset, std::span<const std::uint8_t> data) override;
  bool Flush() override { return real_->Flush(); }

 private:
  std::shared_ptr<sim::BackingStore> real_;
  RekeyJournal& journal_;
};

class HeaderOverlay final : public sim::BackingStore {
 public:
  HeaderOverlay(std::shared_ptr<sim::BackingStore> data, std::vector<std::uint8_t> header)
      : data_(std::move(data)), header_(std::move(header)) {}
  std::uint64_t Size() const override { return data_->Size(); }
  bool Read(std::uint64_t offset, std::span<std::uint8_t> out) override;
  bool Write(std::uint64_t offset, std::span<const std::uint8_t> data) override;
  bool Flush() override { return data_->Flush(); }

 private:
  std::shared_ptr<sim::BackingStore> data_;
  std::vector<std::uint8_t> header_;  // the first header_.size() bytes of the medium
};

class CaptureStore final : public sim::BackingStore {
 public:
  explicit CaptureStore(std::shared_ptr<sim::BackingStore> below) : below_(std::move(below)) {}
  std::uint64_t Size() const override { return below_->Size(); }
  bool Read(std::uint64_t offset, std::span<std::uint8_t> out) override;
  bool Write(std::uint64_t offset, std::span<const std::uint8_t> data) override;
  bool Flush() override { return true; }

 private:
  static constexpr std::uint64_t UNIT = 512;  // captured in units of this many bytes
  std::shared_ptr<sim::BackingStore> below_;
  std::map<std::uint64_t, std::vector<std::uint8_t>> units_;  // unit index -> its bytes
};

}  // namespace tarnwall
