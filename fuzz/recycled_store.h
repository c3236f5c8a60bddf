// A medium kept from one fuzzer input to the next. Allocating and zero-filling a 1.44 MB medium
// for every input cost more than the driver's work on it; this store is allocated once per
// starting image, and before each input only the pages the previous input wrote are put back from
// that image, so no input sees another's bytes.
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <span>
#include <vector>

#include "system/backing_store.h"

namespace fuzzsupport {

class RecycledStore final : public sim::BackingStore {
 public:
  // `image` must outlive the store (the images come from StartingImage or are kept by a target).
  explicit RecycledStore(std::span<const std::uint8_t> image);

  std::uint64_t Size() const override { return bytes_.size(); }
  bool Read(std::uint64_t offset, std::span<std::uint8_t> out) override;
  bool Write(std::uint64_t offset, std::span<const std::uint8_t> data) override;
  bool Flush() override { return true; }

  // Puts back every page written since the last call, so the store holds its image again.
  void Restore();

 private:
  static constexpr std::size_t PAGE = 4096;
  std::span<const std::uint8_t> image_;
  std::vector<std::uint8_t> bytes_;
  std::vector<std::uint8_t> written_;  // one flag per page
  std::mutex mutex_;                   // the device may write from its worker thread
};

// A zeroed medium image of `bytes` bytes, made once per size.
std::span<const std::uint8_t> ZeroImage(std::uint64_t bytes);

// The store for media that start as `image`, holding exactly `image` again. One store per image;
// the stack of the previous input must be gone (a store still held elsewhere stops the process).
std::shared_ptr<RecycledStore> FreshMedium(std::span<const std::uint8_t> image);

}  // namespace fuzzsupport
