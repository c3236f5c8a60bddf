// Every private control code and both SCSI pass-through forms, with buffer lengths, contents,
// header fields, offsets and 32-bit data addresses chosen by the fuzzer, sent to a device whose
// medium is plain, open or locked.
//
// Input: device kind, medium state, then requests until the input runs out.
#include <cstdint>

#include "fuzz/fuzz_support.h"
#include "platform/harness.h"
#include "tools/tarnwall/control_records.h"

namespace {

using fuzzsupport::Bytes;

constexpr std::uint32_t PRIVATE_CODES[] = {
    tarnwall::IOCTL_CRYPTVOL_GET_INFO,     tarnwall::IOCTL_CRYPTVOL_GET_DEVICE_NAME,
    tarnwall::IOCTL_CRYPTVOL_SET_KEY_MASK, tarnwall::IOCTL_CRYPTVOL_CREATE_VOLUME,
    tarnwall::IOCTL_CRYPTVOL_ERASE_VOLUME, tarnwall::IOCTL_CRYPTVOL_UNLOCK,
    tarnwall::IOCTL_CRYPTVOL_LOCK,         tarnwall::IOCTL_CRYPTVOL_READ_NOTE,
    tarnwall::IOCTL_CRYPTVOL_WRITE_NOTE,
};

// A pass-through request from the fuzzer's choices.
sim::PassThroughRequest PassThroughFrom(fuzzsupport::Input& input) {
  sim::PassThroughRequest request;
  const Bytes cdb = input.Take(16);
  std::copy(cdb.begin(), cdb.end(), request.Command.Bytes.begin());
  request.Command.Length = static_cast<UCHAR>(6 + input.Byte() % 11);
  request.DataIn = static_cast<UCHAR>(input.Byte() % 3);
  request.Data = input.Take(input.U16() % 8193);
  const std::uint8_t flags = input.Byte();
  if (flags & 1) request.DataTransferLength = input.U32() % 9000;
  request.SenseInfoLength = input.Byte();
  if (flags & 2) request.SenseInfoOffset = input.U16() % 700;
  if (flags & 4) request.DataBufferOffset = input.U16() % 9000;
  if (flags & 8) request.InputLength = input.U16() % 9000;
  if (flags & 16) request.OutputLength = input.U16() % 9000;
  if (flags & 32) request.MarkerText = "IgNotRdy";
  request.UserBufferAccessible = (flags & 64) == 0;
  if (flags & 128) request.UserAddress = input.U32();
  return request;
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  fuzzsupport::InstallBugCheckHandler();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  fuzzsupport::Input input(data, size);
  const sim::Personality kind = fuzzsupport::STACK_KINDS[input.Byte() % 4];
  const std::uint8_t state = input.Byte() % 3;  // plain, open, locked
  const std::uint64_t bytes = fuzzsupport::MediumBytesOf(kind);
  auto stack = fuzzsupport::BuildStack(kind, fuzzsupport::FreshMedium(fuzzsupport::ZeroImage(bytes)));
  fuzzsupport::HostMeetsMedium(*stack);
  if (state != 0) {
    fuzzsupport::Create(*stack, 128);
    fuzzsupport::HostMeetsMedium(*stack);
    if (state == 2) fuzzsupport::Control(*stack, tarnwall::IOCTL_CRYPTVOL_LOCK, {}, 0);
  }

  while (!input.Empty()) {
    const std::uint8_t op = input.Byte() % 13;
    if (op <= 9) {
      const std::uint32_t code = op < 9 ? PRIVATE_CODES[op] : input.U32();
      const Bytes record = input.Take(input.U16() % 600);
      fuzzsupport::Control(*stack, code, record, input.U16() % 600);
    } else if (op == 10) {
      // A buffered pass-through whose header bytes the fuzzer may also change after it was built.
      const sim::PassThroughRequest request = PassThroughFrom(input);
      Bytes buffer = sim::BuildPassThroughBuffer(request);
      for (int edits = input.Byte() % 4; edits > 0; --edits) {
        const std::size_t at = input.Byte() % 44;
        if (at < buffer.size()) buffer[at] = input.Byte();
      }
      fuzzsupport::Control(*stack, IOCTL_SCSI_PASS_THROUGH, buffer,
                           request.OutputLength.value_or(static_cast<std::uint32_t>(buffer.size())));
    } else if (op == 11) {
      const sim::PassThroughRequest request = PassThroughFrom(input);
      stack->Control().PassThrough(sim::ControlTarget::Of(stack->Class().Fdo()), request);
    } else {
      const sim::PassThroughRequest request = PassThroughFrom(input);
      stack->Control().PassThroughDirect(sim::ControlTarget::Of(stack->Class().Fdo()), request);
    }
  }
  fuzzsupport::TearDownAndCheck(stack);
  return 0;
}
