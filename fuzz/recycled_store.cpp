/*
 * Keeps one writable copy of each starting image, marks the 4096-byte pages that writes touch, and
 * lets Restore copy only those pages back from the image. FreshMedium caches one store per image
 * (keyed by address and size), and before each later use checks that nobody else still holds it,
 * then restores it.
 */
#include "fuzz/recycled_store.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <utility>

namespace fuzzsupport {

// written_ rounds up to whole pages: a 1000-byte image gets 1 flag, a 1474560-byte one 360.
RecycledStore::RecycledStore(std::span<const std::uint8_t> image)
    : image_(image), bytes_(image.begin(), image.end()), written_((image.size() + PAGE - 1) / PAGE, 0) {}

bool RecycledStore::Read(std::uint64_t offset, std::span<std::uint8_t> out) {
  // Compares against the remaining room rather than offset plus size, so the sum cannot overflow.
  if (offset > bytes_.size() || out.size() > bytes_.size() - offset) return false;
  std::memcpy(out.data(), bytes_.data() + offset, out.size());
  return true;
}

bool RecycledStore::Write(std::uint64_t offset, std::span<const std::uint8_t> data) {
  if (offset > bytes_.size() || data.size() > bytes_.size() - offset) return false;
  if (data.empty()) return true;
  std::memcpy(bytes_.data() + offset, data.data(), data.size());
  const std::lock_guard<std::mutex> hold(mutex_);
  // Marks every page the range touches: offset 4000, size 200 marks pages 0 and 1.
  for (std::size_t page = offset / PAGE; page <= (offset + data.size() - 1) / PAGE; ++page) written_[page] = 1;
  return true;
}

void RecycledStore::Restore() {
  const std::lock_guard<std::mutex> hold(mutex_);
  for (std::size_t page = 0; page < written_.size(); ++page) {
    if (written_[page] == 0) continue;
    const std::size_t start = page * PAGE;
    // The last page may be partial: a 1000-byte image restores 1000 bytes of page 0.
    const std::size_t length = std::min(PAGE, bytes_.size() - start);
    std::memcpy(bytes_.data() + start, image_.data() + start, length);
    written_[page] = 0;
  }
}

std::span<const std::uint8_t> ZeroImage(std::uint64_t bytes) {
  static std::map<std::uint64_t, std::vector<std::uint8_t>> images;
  auto& image = images[bytes];
  // Fills only on first use of a size, so later calls return the same buffer.
  if (image.size() != bytes) image.assign(static_cast<std::size_t>(bytes), 0);
  return image;
}

std::shared_ptr<RecycledStore> FreshMedium(std::span<const std::uint8_t> image) {
  static std::map<std::pair<const std::uint8_t*, std::size_t>, std::shared_ptr<RecycledStore>> stores;
  auto& store = stores[{image.data(), image.size()}];
  if (!store) {
    store = std::make_shared<RecycledStore>(image);
    return store;
  }
  // A count of 1 means only this map still holds the store.
  if (store.use_count() != 1) {
    std::fprintf(stderr, "a medium is still held by the previous input's stack\n");
    std::abort();
  }
  store->Restore();
  return store;
}

}  // namespace fuzzsupport
