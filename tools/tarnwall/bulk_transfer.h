// Moves a range of blocks between the medium's open view and a plain file descriptor, with large
// requests from several threads at once, and shows a progress bar on a terminal. Plaintext read from
// the medium goes to its file with direct writes where the file system takes them.
#pragma once

#include <cstdint>
#include <string>

#include "tools/tarnwall/medium_session.h"

namespace tarnwall {

enum class TransferDirection {
  FromMedium,  // blocks read through the stack are written to the descriptor
  ToMedium,    // bytes read from the descriptor are written through the stack
};

// One transfer: `blocks` blocks of `blockSize` bytes from `firstLba` of the open view, and the
// descriptor's bytes from `fileOffset`.
struct TransferPlan {
  TransferDirection Direction = TransferDirection::FromMedium;
  int Fd = -1;             // ToMedium with no descriptor writes zeros
  std::uint64_t FileOffset = 0;
  std::uint64_t FirstLba = 0;
  std::uint64_t Blocks = 0;
  std::uint32_t BlockSize = 512;
  bool Progress = false;   // draw a progress bar on standard error
  std::string Label;       // shown before the bar
};

struct TransferStats {
  std::uint64_t Bytes = 0;
  double Seconds = 0;
  double MegabytesPerSecond() const { return Seconds > 0 ? static_cast<double>(Bytes) / 1e6 / Seconds : 0; }
};

// Runs the plan. Throws ToolError naming the first block that failed, or when fewer bytes moved
// than the plan holds.
TransferStats RunTransfer(MediumSession& session, const TransferPlan& plan);

}  // namespace tarnwall
