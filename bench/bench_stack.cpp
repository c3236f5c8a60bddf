// The data-path benchmarks' stack and helpers.
#include "bench/bench_stack.h"

#include <algorithm>
#include <span>

#include "crypto/aes_backend.h"
#include "crypto/cipher_context.h"
#include "device/filter_extension.h"
#include "driver/driver_entry.h"

namespace bench {
namespace {

// A medium whose reads leave the caller's buffer as it is and whose writes are dropped: the device
// still takes every request through its MDL, SRB and completion, but copies nothing.
class NoCopyStore final : public sim::BackingStore {
 public:
  explicit NoCopyStore(std::uint64_t sizeBytes) : size_(sizeBytes) {}
  std::uint64_t Size() const override { return size_; }
  // Succeeds only when the range ends within the medium, and the caller's buffer is left as it
  // was; a 4096-byte read at offset 16 MiB − 4096 passes, and one byte further fails.
  bool Read(std::uint64_t offset, std::span<std::uint8_t> out) override { return offset + out.size() <= size_; }
  bool Write(std::uint64_t offset, std::span<const std::uint8_t> data) override {
    return offset + data.size() <= size_;
  }
  bool Flush() override { return true; }

 private:
  std::uint64_t size_;
};

}  // namespace

Bytes Filled(std::size_t count, UCHAR seed) {
  Bytes bytes(count);
  // Byte i is seed + 13·i, truncated to a byte, so seed 0x5C gives 0x5C, 0x69, 0x76, …
  for (std::size_t i = 0; i < count; ++i) bytes[i] = static_cast<UCHAR>(seed + i * 13);
  return bytes;
}

BackendScope::BackendScope(int64_t backend) {
  // Only PORTABLE switches the backend. Any other value keeps the automatic choice, and the
  // destructor returns to it either way.
  if (backend == PORTABLE) AesUseBackend(AesBackendKind::Permute);
}

BackendScope::~BackendScope() { AesUseAutomaticBackend(); }

BenchStack::BenchStack(bool encrypted, uint32_t keyBits, int64_t store, sim::Completion mode,
                       unsigned completionThreads) {
  sim::DiskStackOptions options;
  options.Device.Kind = sim::Personality::RemovableDisk;
  options.Device.Mode = mode;
  options.Device.CompletionThreads = completionThreads;
  // Widened before multiplying: 32768 blocks × 512 gives 16 777 216 bytes.
  const std::uint64_t mediumBytes = std::uint64_t{MEDIUM_BLOCKS} * BLOCK_BYTES;
  if (store == NO_COPY) {
    options.Store = std::make_shared<NoCopyStore>(mediumBytes);
  } else {
    options.Store = std::make_shared<sim::MemoryStore>(mediumBytes);
  }
  options.Filter = DriverEntry;
  stack_ = std::make_unique<sim::DiskStack>(std::move(options));
  stack_->Device().SetLogging(false);
  // READ CAPACITY (10) returns eight bytes. Both commands pass through the class device before the
  // filter's extension is edited below.
  Bytes capacity(8);
  stack_->Class().Command(sim::cdb::TestUnitReady(), sim::DataDirection::None);
  stack_->Class().Command(sim::cdb::ReadCapacity10(), sim::DataDirection::In, capacity);
  FilterExtension& ext = *GetFilterExtension(stack_->FilterDevice());
  // Keeps the low four bits of Flags and clears the high four.
  ext.Flags = static_cast<UCHAR>(ext.Flags & 0x0F);
  ext.MediaAbsentCountdown = 0;
  if (!encrypted) {
    ext.State = STATE_PLAIN;
    return;
  }
  const Bytes key = Filled(32, 0x5C);
  // The key is always 32 bytes, and only keyBits / 8 of them are passed: 16 for 128 bits, 32 for
  // 256.
  CipherInit(&ext.SectorCipher, keyBits, key.data(), static_cast<int32_t>(keyBits / 8));
  ext.SectorCipher.HeaderFormat = 1;
  ext.Layout.Disk.DataStartSector = DATA_START;
  ext.State = STATE_REMOVABLE_UNLOCKED;
}

double Median(const RateTable& rates, const std::string& name) {
  const auto found = rates.find(name);
  // A missing name or an empty list gives 0, which the summary treats as no result and skips.
  if (found == rates.end() || found->second.empty()) return 0;
  std::vector<double> values = found->second;
  std::sort(values.begin(), values.end());
  // With an even count this takes the upper middle value: four rates give index 2, the third
  // smallest.
  return values[values.size() / 2];
}

}  // namespace bench
