// The tarnwall tool reading a hostile image file: info, check, note get and export, each as the
// tool's own command runs it (its code linked in, the driver in-process below it), over an image
// whose first bytes the fuzzer chooses and whose size is one a medium can have.
//
// Input: a size choice, then the image's first bytes (the rest of the image is zeros).
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <fstream>
#include <stdexcept>
#include <string>

#include "platform/harness.h"
#include "tools/tarnwall/commands.h"

namespace {

// The seed media's key (see fuzz_support.cpp), as the tool takes a raw key.
constexpr const char* SEED_KEY_HEX = "603deb1015ca71be2b73aef0857d77811f352c073b6108d72d98102309ef14f4";

std::string ImagePath() { return "/dev/shm/tarnwall-fuzz-" + std::to_string(getpid()) + ".img"; }
std::string ExportPath() { return "/dev/shm/tarnwall-fuzz-" + std::to_string(getpid()) + ".plain"; }

std::uint64_t ImageSize(std::uint8_t choice, std::size_t given) {
  switch (choice % 5) {
    case 0: return std::max<std::uint64_t>(512, (given + 511) / 512 * 512);
    case 1: return 64 * 1024;
    case 2: return 1440 * 512;  // 720 KB floppy
    case 3: return 2880 * 512;  // 1.44 MB floppy
    default: return 1024 * 1024;
  }
}

template <typename Command>
void RunQuietly(Command command) {
  try {
    command();
  } catch (const std::exception&) {
    // Every refusal of a hostile image is a ToolError with a message for the user: fine here.
  }
  standin::ResetWorld();
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  // The commands print what a person needs; the fuzzer's own reports go to standard error.
  if (std::freopen("/dev/null", "w", stdout) == nullptr) return 1;
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  const std::uint64_t imageSize = ImageSize(data[0], size - 1);
  {
    std::ofstream image(ImagePath(), std::ios::binary | std::ios::trunc);
    image.write(reinterpret_cast<const char*>(data + 1),
                static_cast<std::streamsize>(std::min<std::uint64_t>(size - 1, imageSize)));
    image.flush();
  }
  if (truncate(ImagePath().c_str(), static_cast<off_t>(imageSize)) != 0) return 0;

  tarnwall::MediumOptions medium;
  medium.Target = ImagePath();
  medium.Quiet = true;
  tarnwall::MediumOptions keyed = medium;
  keyed.Key.KeyHex = SEED_KEY_HEX;

  tarnwall::InfoOptions info;
  info.Medium = medium;
  RunQuietly([&] { tarnwall::RunInfo(info); });
  info.Medium = keyed;
  info.Unlock = true;
  info.Json = (data[0] & 0x80) != 0;
  RunQuietly([&] { tarnwall::RunInfo(info); });
  tarnwall::CheckOptions check;
  check.Medium = keyed;
  RunQuietly([&] { tarnwall::RunCheck(check); });
  tarnwall::NoteOptions note;
  note.Medium = medium;
  RunQuietly([&] { tarnwall::RunNoteGet(note); });
  tarnwall::TransferOptions transfer;
  transfer.Medium = keyed;
  transfer.PlainFile = ExportPath();
  transfer.Progress = false;
  RunQuietly([&] { tarnwall::RunExport(transfer); });
  unlink(ExportPath().c_str());
  unlink(ImagePath().c_str());
  return 0;
}
