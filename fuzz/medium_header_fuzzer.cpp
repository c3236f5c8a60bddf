// The medium's header sector and the sector at the data start chosen by the fuzzer, met by the
// driver as a system meets a medium (probe, first reads), unlocked with the seed media's key, then
// read, written, asked for its information and its note.
//
// Input: device kind, 512 bytes of sector 0, 512 bytes of the data-start sector, then choices.
#include <cstdint>

#include "fuzz/fuzz_support.h"
#include "tools/tarnwall/control_records.h"

namespace {

using fuzzsupport::Bytes;

struct Kind {
  sim::Personality Personality;
  std::uint32_t Blocks;
  std::uint32_t DataStart;  // where the layout keeps its first data sector
};

constexpr Kind KINDS[] = {
    {sim::Personality::FixedDisk, 256, 2},
    {sim::Personality::RemovableDisk, 256, 8},
    {sim::Personality::UsbFloppy, 2880, 4},
};

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  fuzzsupport::InstallBugCheckHandler();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  fuzzsupport::Input input(data, size);
  const Kind& kind = KINDS[input.Byte() % 3];
  const Bytes header = input.Take(512);
  const Bytes dataStart = input.Take(512);

  auto medium = fuzzsupport::FreshMedium(fuzzsupport::ZeroImage(std::uint64_t{kind.Blocks} * 512));
  medium->Write(0, header);
  medium->Write(std::uint64_t{kind.DataStart} * 512, dataStart);
  const sim::Completion mode = (input.Byte() & 1) ? sim::Completion::Asynchronous : sim::Completion::Synchronous;
  auto stack = fuzzsupport::BuildStack(kind.Personality, std::move(medium), mode);
  sim::ClassDevice& host = stack->Class();

  fuzzsupport::HostMeetsMedium(*stack);
  fuzzsupport::Control(*stack, tarnwall::IOCTL_CRYPTVOL_GET_INFO, tarnwall::EncodeInfoRequest(64), 64);
  fuzzsupport::Control(*stack, tarnwall::IOCTL_CRYPTVOL_READ_NOTE, tarnwall::EncodeNoteBuffer(input.U16() % 300),
                       tarnwall::NOTE_BUFFER_BYTES);
  fuzzsupport::Unlock(*stack, 256);
  fuzzsupport::HostMeetsMedium(*stack);

  while (!input.Empty()) {
    const std::uint8_t op = input.Byte();
    const std::uint32_t lba = input.U16() % (kind.Blocks + 16);
    const std::uint32_t blocks = 1 + input.Byte() % 8;
    Bytes buffer(std::size_t{blocks} * 512, 0x5A);
    switch (op % 6) {
      case 0: host.Read(lba, blocks, buffer); break;
      case 1: host.Write(lba, blocks, buffer); break;
      case 2:
        fuzzsupport::Control(*stack, tarnwall::IOCTL_CRYPTVOL_GET_INFO, tarnwall::EncodeInfoRequest(input.Byte()), 64);
        break;
      case 3: {
        const Bytes note = input.Take(input.U16() % 300);
        fuzzsupport::Control(*stack, tarnwall::IOCTL_CRYPTVOL_WRITE_NOTE,
                             tarnwall::EncodeNoteBuffer(static_cast<std::uint32_t>(note.size()), note), 0);
        break;
      }
      case 4:
        fuzzsupport::Control(*stack, tarnwall::IOCTL_CRYPTVOL_READ_NOTE, tarnwall::EncodeNoteBuffer(input.U16() % 300),
                             tarnwall::NOTE_BUFFER_BYTES);
        break;
      default: fuzzsupport::Control(*stack, tarnwall::IOCTL_CRYPTVOL_LOCK, {}, 0); break;
    }
  }
  fuzzsupport::TearDownAndCheck(stack);
  return 0;
}
