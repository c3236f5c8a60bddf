/*
 * Decides whether a target already holds something worth a warning, and asks the person at the
 * terminal to confirm before going on. ExistingData reads the first and last 4 MiB of the target
 * through its store in 64 KiB pieces and stops at the first piece that is non-zero or cannot be
 * read. It then reads the head once more so that Recognise can name what was found. Confirm is a
 * separate step that is given a warning text and either returns or throws.
 */
#include "tools/tarnwall/confirmation.h"

#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <vector>

#include "tools/tarnwall/tool_error.h"

namespace tarnwall {
namespace {

// With a 3 MiB target only the first scan runs. With a 6 MiB target the second scan covers 4 to 6
// MiB rather than 2 to 6 MiB, so no byte is read twice.
constexpr std::uint64_t SCANNED_BYTES = 4 * 1024 * 1024;  // at each end of the target
constexpr std::size_t SCAN_STEP = 64 * 1024;

bool AllZero(const std::vector<std::uint8_t>& data) {
  return std::all_of(data.begin(), data.end(), [](std::uint8_t b) { return b == 0; });
}

// Names the common signatures of the first 64 KiB.
std::string Recognise(const std::vector<std::uint8_t>& head) {
  // This is a bounds-checked signature test: when the head is shorter than offset plus length, the
  // test is false instead of reading past the buffer.
  auto at = [&head](std::size_t offset, const char* text) {
    const std::size_t length = std::strlen(text);
    return head.size() >= offset + length && std::memcmp(head.data() + offset, text, length) == 0;
  };
  // The checks run from most to least specific. The boot-sector test at bytes 510 and 511 comes
  // last because GPT disks and FAT or NTFS boot sectors carry those bytes too.
  if (at(512, "EFI PART")) return "a GPT partition table";
  if (at(0, "LUKS\xBA\xBE")) return "a LUKS volume";
  if (head.size() > 1081 && head[1080] == 0x53 && head[1081] == 0xEF) return "an ext2/3/4 file system";
  if (at(0x10040, "_BHRfS_M")) return "a btrfs file system";
  if (at(0, "XFSB")) return "an XFS file system";
  if (at(3, "NTFS    ")) return "an NTFS file system";
  if (at(3, "EXFAT   ")) return "an exFAT file system";
  if (at(54, "FAT") || at(82, "FAT32")) return "a FAT file system";
  if (head.size() >= 512 && head[510] == 0x55 && head[511] == 0xAA) return "a partition table or boot sector";
  return "data";
}

}  // namespace

std::optional<std::string> ExistingData(const Target& target) {
  const std::uint64_t size = target.SizeBytes;
  std::vector<std::uint8_t> piece;
  std::optional<std::string> found;
  auto scan = [&](std::uint64_t from, std::uint64_t to) {
    for (std::uint64_t offset = from; offset < to && !found; offset += SCAN_STEP) {
      // The last piece of a range may be short: a 100 KiB target is read as 64 KiB, then 36 KiB.
      piece.assign(static_cast<std::size_t>(std::min<std::uint64_t>(SCAN_STEP, to - offset)), 0);
      // A part that cannot be read is treated as holding data: better to ask once too often.
      if (!target.Store->Read(offset, piece) || !AllZero(piece)) found = "data";
    }
  };
  scan(0, std::min(size, SCANNED_BYTES));
  if (!found && size > SCANNED_BYTES) scan(std::max(SCANNED_BYTES, size - SCANNED_BYTES), size);
  if (!found) return std::nullopt;
  // 0x10048 bytes is just enough for the btrfs test at 0x10040 plus its 8 bytes. A smaller target
  // gets a shorter head, and the `at` tests then fail instead of reading past it.
  std::vector<std::uint8_t> head(static_cast<std::size_t>(std::min<std::uint64_t>(size, 0x10048)), 0);
  // If this second read fails, the plain "data" result of the scan stands.
  if (target.Store->Read(0, head)) return Recognise(head);
  return found;
}

void Confirm(const std::string& warning, bool batch) {
  if (batch) return;
  // A prompt nobody can answer would wait on or misread standard input, so without a terminal the
  // command is refused unless --batch was given.
  if (!isatty(STDIN_FILENO)) {
    throw ToolError(warning + "; there is no terminal to confirm on, give --batch (-y) to go on without asking",
                    EXIT_REFUSED);
  }
  std::fprintf(stderr, "WARNING: %s.\nType %s (in capitals) to go on: ", warning.c_str(), CONFIRM_WORD);
  std::fflush(stderr);
  std::string answer;
  for (;;) {
    char c = 0;
    // One byte is read at a time so that nothing past the newline is consumed. End of input or a
    // read error ends the answer as it stands.
    const ssize_t got = read(STDIN_FILENO, &c, 1);
    if (got < 0 && errno == EINTR) continue;
    if (got <= 0 || c == '\n') break;
    answer.push_back(c);
  }
  // A CRLF line would otherwise leave "YES\r", which does not match.
  if (!answer.empty() && answer.back() == '\r') answer.pop_back();
  if (answer != CONFIRM_WORD) throw ToolError("not confirmed; nothing was changed", EXIT_REFUSED);
}

}  // namespace tarnwall
