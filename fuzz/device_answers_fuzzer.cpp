// Answers of a hostile or broken device: READ CAPACITY, READ FORMAT CAPACITIES, MODE SENSE,
// INQUIRY, GET CONFIGURATION, GET EVENT STATUS NOTIFICATION and REQUEST SENSE data, check
// conditions with any sense, short transfers and short sense, chosen by the fuzzer, while the
// host meets the medium, unlocks it and reads and writes it.
//
// Input: device kind, medium state, completion mode, answers and faults, then host operations.
#include <cstdint>

#include "fuzz/fuzz_support.h"
#include "tools/tarnwall/control_records.h"

namespace {

using fuzzsupport::Bytes;

// The answers the fuzzer replaces.
constexpr UCHAR ANSWERED[] = {0x25, 0x23, 0x1A, 0x5A, 0x12, 0x46, 0x4A, 0x03};
// The commands it may fail or cut short.
constexpr UCHAR FAILED[] = {0x00, 0x03, 0x08, 0x0A, 0x12, 0x1A, 0x23, 0x25, 0x28, 0x2A, 0x46, 0x4A, 0x5A, 0xA8, 0xAA};

// Media made once per device kind: created under the seed key, so that the key opens them.
const Bytes& CreatedMedium(sim::Personality kind, std::uint64_t bytes) {
  static Bytes media[4];
  Bytes& medium = media[static_cast<int>(kind)];
  if (medium.empty()) {
    auto store = std::make_shared<sim::MemoryStore>(bytes);
    auto stack = fuzzsupport::BuildStack(kind, store);
    fuzzsupport::HostMeetsMedium(*stack);
    fuzzsupport::Create(*stack, 128);
    fuzzsupport::TearDownAndCheck(stack);
    medium.assign(store->Bytes().begin(), store->Bytes().end());
  }
  return medium;
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  fuzzsupport::InstallBugCheckHandler();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  fuzzsupport::Input input(data, size);
  const sim::Personality kind = fuzzsupport::STACK_KINDS[input.Byte() % 4];
  const bool created = (input.Byte() & 1) != 0;
  const sim::Completion mode = (input.Byte() & 1) ? sim::Completion::Asynchronous : sim::Completion::Synchronous;
  const std::uint32_t blockSize = fuzzsupport::BlockSizeOf(kind);
  const std::uint64_t bytes = fuzzsupport::MediumBytesOf(kind);
  auto stack = fuzzsupport::BuildStack(
      kind, fuzzsupport::FreshMedium(created ? std::span(CreatedMedium(kind, bytes)) : fuzzsupport::ZeroImage(bytes)),
      mode);
  sim::SimulatedDevice& device = stack->Device();

  for (int answers = input.Byte() % 6; answers > 0; --answers) {
    const UCHAR opcode = ANSWERED[input.Byte() % sizeof ANSWERED];
    device.OverrideAnswer(opcode, input.Take(input.Byte() % 72));
  }
  for (int faults = input.Byte() % 4; faults > 0; --faults) {
    const UCHAR opcode = FAILED[input.Byte() % sizeof FAILED];
    const std::uint8_t how = input.Byte();
    if (how & 1) {
      device.InjectCommandFault(opcode, sim::Fault::Short(input.U16() % (2 * blockSize), how >> 6));
    } else {
      const sim::SenseTriple sense{input.Byte(), input.Byte(), input.Byte()};
      device.InjectCommandFault(opcode, sim::Fault::Check(sense, how >> 6));
    }
  }
  if (input.Byte() & 1) device.LimitSenseBytes(input.Byte() % 20);

  sim::ClassDevice& host = stack->Class();
  fuzzsupport::HostMeetsMedium(*stack);
  fuzzsupport::Unlock(*stack, 128);
  while (!input.Empty()) {
    const std::uint8_t op = input.Byte();
    const auto blocks = static_cast<std::uint32_t>(1 + op / 64);
    Bytes buffer(std::size_t{blocks} * blockSize, 0x5A);
    const std::uint32_t lba = input.U16() % 600;
    switch (op % 10) {
      case 0: host.Read(lba, blocks, buffer); break;
      case 1: host.Write(lba, blocks, buffer); break;
      case 2: host.Command(sim::cdb::ReadCapacity10(), sim::DataDirection::In, buffer); break;
      case 3: host.Command(sim::cdb::ReadFormatCapacities(), sim::DataDirection::In, buffer); break;
      case 4: host.Command(sim::cdb::ModeSense6(0x3F), sim::DataDirection::In, buffer); break;
      case 5: host.Command(sim::cdb::ModeSense10(0x3F), sim::DataDirection::In, buffer); break;
      case 6: host.Command(sim::cdb::GetConfiguration(1, 0, 64), sim::DataDirection::In, buffer); break;
      case 7: host.Command(sim::cdb::GetEventStatusNotification(0x10, 8), sim::DataDirection::In, buffer); break;
      case 8: host.Command(sim::cdb::RequestSense(), sim::DataDirection::In, buffer); break;
      default:
        fuzzsupport::Control(*stack, tarnwall::IOCTL_CRYPTVOL_GET_INFO, tarnwall::EncodeInfoRequest(64), 64);
        fuzzsupport::Unlock(*stack, 128);
        break;
    }
  }
  fuzzsupport::TearDownAndCheck(stack);
  return 0;
}
