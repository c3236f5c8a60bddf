#include "fuzz/fuzz_support.h"

#include <cstdio>
#include <cstdlib>

#include "driver/driver_entry.h"
#include "platform/harness.h"
#include "tools/tarnwall/control_records.h"

namespace fuzzsupport {

const std::uint8_t SEED_KEY[32] = {0x60, 0x3d, 0xeb, 0x10, 0x15, 0xca, 0x71, 0xbe, 0x2b, 0x73, 0xae,
                                   0xf0, 0x85, 0x7d, 0x77, 0x81, 0x1f, 0x35, 0x2c, 0x07, 0x3b, 0x61,
                                   0x08, 0xd7, 0x2d, 0x98, 0x10, 0xa3, 0x09, 0x14, 0xdf, 0xf4};

std::unique_ptr<sim::DiskStack> BuildStack(sim::Personality kind, std::shared_ptr<sim::BackingStore> store,
                                           sim::Completion mode) {
  // The world is reset before the stack is made, so the leak report at teardown covers only this
  // input.
  standin::ResetWorld();
  sim::DiskStackOptions options;
  options.Device.Kind = kind;
  options.Device.Mode = mode;
  options.Store = std::move(store);
  options.Medium.BlockSize = BlockSizeOf(kind);
  options.Filter = DriverEntry;
  auto stack = std::make_unique<sim::DiskStack>(std::move(options));
  stack->Device().SetLogging(false);
  return stack;
}

void HostMeetsMedium(sim::DiskStack& stack) {
  sim::ClassDevice& host = stack.Class();
  // Up to four attempts, stopping at the first success. The capacity and first-sector reads follow
  // even if the device never became ready.
  for (int i = 0; i < 4; ++i) {
    sim::ScsiRequest request;
    request.Command = sim::cdb::TestUnitReady();
    if (NT_SUCCESS(host.Execute(request).Status)) break;
  }
  Bytes capacity(8);
  host.Command(sim::cdb::ReadCapacity10(), sim::DataDirection::In, capacity);
  // A block size of 0, meaning none reported yet, falls back to a 512-byte buffer.
  Bytes first(stack.Device().BlockSize() ? stack.Device().BlockSize() : 512);
  host.Read(0, 1, first);
}

sim::ControlResult Control(sim::DiskStack& stack, std::uint32_t code, const Bytes& input, std::uint32_t outputLength) {
  // An empty request still gets a non-null pointer of length zero instead of whatever an empty
  // vector's data() gives.
  static const std::uint8_t nothing = 0;
  const std::span<const std::uint8_t> bytes =
      input.empty() ? std::span<const std::uint8_t>(&nothing, 0) : std::span<const std::uint8_t>(input);
  return stack.Control().Call(sim::ControlTarget::Of(stack.Class().Fdo()), code, bytes, outputLength);
}

namespace {
std::array<std::uint8_t, 32> KeyOfSize(unsigned bits) {
  std::array<std::uint8_t, 32> key{};
  // The first bits/8 bytes of SEED_KEY are kept and the rest is zeros. For 128 bits that is 16 key
  // bytes followed by 16 zeros.
  std::copy_n(SEED_KEY, bits / 8, key.begin());
  return key;
}
}  // namespace

std::uint32_t Unlock(sim::DiskStack& stack, unsigned bits) {
  const auto key = KeyOfSize(bits);
  return static_cast<std::uint32_t>(Control(stack, tarnwall::IOCTL_CRYPTVOL_UNLOCK, tarnwall::EncodeKeyRequest(key), 0).Status);
}

std::uint32_t Create(sim::DiskStack& stack, unsigned bits) {
  const auto key = KeyOfSize(bits);
  return static_cast<std::uint32_t>(
      Control(stack, tarnwall::IOCTL_CRYPTVOL_CREATE_VOLUME, tarnwall::EncodeCreateRequest(bits, key), 0).Status);
}

void TearDownAndCheck(std::unique_ptr<sim::DiskStack>& stack) {
  // Resetting the stack first lets the driver release everything before the leak report is read.
  stack.reset();
  const std::string leaks = standin::LeakReport();
  if (!leaks.empty()) {
    std::fprintf(stderr, "left outstanding by the driver:\n%s\n", leaks.c_str());
    std::abort();
  }
}

void InstallBugCheckHandler() {
  // The handler prints the stop code and explanation, then aborts, so the fuzzer records a bug
  // check as a crash.
  standin::SetBugCheckHandler([](ULONG code, const char* explanation) {
    std::fprintf(stderr, "*** STOP 0x%08X: %s\n", static_cast<unsigned>(code), explanation);
    std::abort();
  });
}

}  // namespace fuzzsupport
