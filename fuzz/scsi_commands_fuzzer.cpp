// CDBs straight through the filter from the class driver: any opcode and fields, with data
// directions, buffers, offsets and transfer lengths that need not agree with what the CDB says,
// on a device whose medium is plain, open or locked in each layout.
//
// Input: device kind, medium state, completion mode, then commands until the input runs out.
#include <cstdint>

#include "fuzz/fuzz_support.h"
#include "tools/tarnwall/control_records.h"

namespace {

using fuzzsupport::Bytes;

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  fuzzsupport::InstallBugCheckHandler();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  fuzzsupport::Input input(data, size);
  const sim::Personality kind = fuzzsupport::STACK_KINDS[input.Byte() % 4];
  const std::uint8_t state = input.Byte() % 3;  // plain, open, locked
  const sim::Completion mode = (input.Byte() & 1) ? sim::Completion::Asynchronous : sim::Completion::Synchronous;
  const std::uint32_t blockSize = fuzzsupport::BlockSizeOf(kind);
  const std::uint64_t bytes = fuzzsupport::MediumBytesOf(kind);
  auto stack = fuzzsupport::BuildStack(kind, fuzzsupport::FreshMedium(fuzzsupport::ZeroImage(bytes)), mode);
  fuzzsupport::HostMeetsMedium(*stack);
  if (state != 0) {
    fuzzsupport::Create(*stack, 256);
    fuzzsupport::HostMeetsMedium(*stack);
    if (state == 2) fuzzsupport::Control(*stack, tarnwall::IOCTL_CRYPTVOL_LOCK, {}, 0);
  }

  while (!input.Empty()) {
    sim::ScsiRequest request;
    const Bytes cdb = input.Take(16);
    std::copy(cdb.begin(), cdb.end(), request.Command.Bytes.begin());
    request.Command.Length = static_cast<UCHAR>(6 + input.Byte() % 11);
    request.Direction = static_cast<sim::DataDirection>(input.Byte() % 3);
    const std::uint8_t flags = input.Byte();
    Bytes buffer = input.Take(request.Direction == sim::DataDirection::None && (flags & 1) == 0
                                  ? 0
                                  : input.U16() % (8 * blockSize + 1));
    request.Buffer = buffer;
    if (!buffer.empty()) {
      request.SrbOffset = (flags & 2) ? input.U16() % static_cast<std::uint32_t>(buffer.size()) : 0;
      const auto room = static_cast<std::uint32_t>(buffer.size()) - request.SrbOffset;
      if (flags & 4) request.TransferLength = input.U16() % (room + 1);
    }
    request.Kind = (flags & 8) ? sim::BufferKind::UserLocked : sim::BufferKind::NonPagedPool;
    if (flags & 16) request.ExtraSrbFlags |= SRB_FLAGS_NO_QUEUE_FREEZE;
    request.SenseLength = (flags & 32) ? input.Byte() % (SENSE_BUFFER_SIZE + 1) : SENSE_BUFFER_SIZE;
    stack->Class().Execute(request);
  }
  fuzzsupport::TearDownAndCheck(stack);
  return 0;
}
