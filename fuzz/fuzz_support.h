// What the fuzz targets share: reading the fuzzer's bytes as choices, a whole disk stack built
// afresh for every input (simulated device, filter driver, class driver) over a medium recycled
// from the previous input (recycled_store.h), the host's first look
// at a medium, control requests as the management tool sends them, and the end-of-input check
// that nothing the driver allocated is left behind.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <vector>

#include "fuzz/recycled_store.h"
#include "system/disk_stack.h"

namespace fuzzsupport {

using Bytes = std::vector<std::uint8_t>;

// The fuzzer's input read front to back; past its end every read gives zeros.
class Input {
 public:
  Input(const std::uint8_t* data, std::size_t size) : data_(data), size_(size) {}
  std::uint8_t Byte() { return offset_ < size_ ? data_[offset_++] : 0; }
  std::uint16_t U16() { return static_cast<std::uint16_t>(Byte() | Byte() << 8); }
  std::uint32_t U32() { return static_cast<std::uint32_t>(U16() | static_cast<std::uint32_t>(U16()) << 16); }
  // `count` bytes (zeros where the input ran out).
  Bytes Take(std::size_t count) {
    Bytes out(count, 0);
    for (std::size_t i = 0; i < count && offset_ < size_; ++i) out[i] = data_[offset_++];
    return out;
  }
  bool Empty() const { return offset_ >= size_; }

 private:
  const std::uint8_t* data_;
  std::size_t size_;
  std::size_t offset_ = 0;
};

// The key the seed media are created with (`tarnwall create --key-hex`), 128 and 256 bits.
extern const std::uint8_t SEED_KEY[32];

// The device kinds the stack fuzzers draw from, and the block size and medium size each is built
// with: a 1.44 MB floppy, a DVD-RAM of 512 blocks of 2048 bytes, disks of 512 blocks of 512 bytes.
inline constexpr sim::Personality STACK_KINDS[] = {sim::Personality::FixedDisk, sim::Personality::RemovableDisk,
                                                   sim::Personality::UsbFloppy, sim::Personality::DvdRam};
constexpr std::uint32_t BlockSizeOf(sim::Personality kind) { return kind == sim::Personality::DvdRam ? 2048 : 512; }
constexpr std::uint64_t MediumBytesOf(sim::Personality kind) {
  return kind == sim::Personality::UsbFloppy ? 2880 * 512 : std::uint64_t{512} * BlockSizeOf(kind);
}

// A stack over `store` with the filter, built in a fresh world.
std::unique_ptr<sim::DiskStack> BuildStack(sim::Personality kind, std::shared_ptr<sim::BackingStore> store,
                                           sim::Completion mode = sim::Completion::Synchronous);
// What a system does when the device arrives: TEST UNIT READY until ready, the capacity, sector 0.
void HostMeetsMedium(sim::DiskStack& stack);

// A private control request with `input` (the key mask is never set, so keys go unmasked).
sim::ControlResult Control(sim::DiskStack& stack, std::uint32_t code, const Bytes& input, std::uint32_t outputLength);
// Unlock and create with SEED_KEY of `bits` bits.
std::uint32_t Unlock(sim::DiskStack& stack, unsigned bits);
std::uint32_t Create(sim::DiskStack& stack, unsigned bits);

// Takes the stack down and stops the process when the driver left anything behind.
void TearDownAndCheck(std::unique_ptr<sim::DiskStack>& stack);

// Set once by each target: bug checks end the process with their explanation, as a crash.
void InstallBugCheckHandler();

}  // namespace fuzzsupport
