// export, import, read and write: the commands that move the open view's blocks.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <iterator>
#include <vector>

#include "tools/tarnwall/bulk_transfer.h"
#include "tools/tarnwall/command_support.h"
#include "tools/tarnwall/commands.h"
#include "tools/tarnwall/tool_error.h"

namespace tarnwall {
namespace {

// A file descriptor closed on every path.
class FileHandle {
 public:
  explicit FileHandle(int fd) : fd_(fd) {}
  ~FileHandle() {
    if (fd_ >= 0) close(fd_);
  }
  FileHandle(const FileHandle&) = delete;
  FileHandle& operator=(const FileHandle&) = delete;
  int Get() const { return fd_; }

 private:
  int fd_;
};

// Unlocks and returns the open view's size.
Capacity OpenView(MediumSession& session, const MediumOptions& options) {
  RequireEncrypted(session, options.Target);
  UnlockWith(session, options.Key);
  return session.ReadCapacity();
}

void CheckRange(std::uint64_t lba, std::uint64_t count, const Capacity& capacity) {
  if (count == 0) throw ToolError("the block count must be at least 1", EXIT_USAGE);
  if (lba + count > capacity.Blocks) {
    throw ToolError("blocks " + std::to_string(lba) + " to " + std::to_string(lba + count - 1) +
                    " lie past the end of the open medium (" + std::to_string(capacity.Blocks) + " blocks)");
  }
}

std::string Rate(const TransferStats& stats) {
  char text[96];
  std::snprintf(text, sizeof text, "%s in %.2f s (%.1f MB/s)", DescribeSize(stats.Bytes).c_str(), stats.Seconds,
                stats.MegabytesPerSecond());
  return text;
}

bool ToTerminal(const TransferOptions& options) { return options.Progress && !options.Medium.Quiet && isatty(2); }

std::vector<UCHAR> ReadAllInput(const std::string& path) {
  const bool fromStdin = path.empty() || path == "-";
  const int fd = fromStdin ? 0 : open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) throw ToolError("cannot open " + path + ": " + std::strerror(errno));
  std::vector<UCHAR> data;
  UCHAR chunk[65536];
  for (;;) {
    const ssize_t got = read(fd, chunk, sizeof chunk);
    if (got < 0 && errno == EINTR) continue;
    if (got < 0) throw ToolError("cannot read the input: " + std::string(std::strerror(errno)));
    if (got == 0) break;
    data.insert(data.end(), chunk, chunk + got);
  }
  if (!fromStdin) close(fd);
  return data;
}

}  // namespace

void RunExport(const TransferOptions& options) {
  const std::unique_ptr<OpenMedium> open = OpenExisting(options.Medium, false);
  MediumSession& session = *open->Session;
  const Capacity capacity = OpenView(session, options.Medium);
  FileHandle out(::open(options.PlainFile.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600));
  if (out.Get() < 0) throw ToolError("cannot create " + options.PlainFile + ": " + std::strerror(errno));
  TransferPlan plan;
  plan.Direction = TransferDirection::FromMedium;
  plan.Fd = out.Get();
  plan.Blocks = capacity.Blocks;
  plan.BlockSize = capacity.BlockSize;
  plan.Progress = ToTerminal(options);
  plan.Label = "export";
  const TransferStats stats = RunTransfer(session, plan);
  if (fsync(out.Get()) != 0 && errno != EINVAL) throw ToolError("cannot flush " + options.PlainFile + ": " + std::strerror(errno));
  Notice(options.Medium, "exported " + Rate(stats));
}

void RunImport(const TransferOptions& options) {
  FileHandle in(::open(options.PlainFile.c_str(), O_RDONLY | O_CLOEXEC));
  if (in.Get() < 0) throw ToolError("cannot open " + options.PlainFile + ": " + std::strerror(errno));
  struct stat info{};
  fstat(in.Get(), &info);
  const auto plainBytes = static_cast<std::uint64_t>(info.st_size);
  const std::unique_ptr<OpenMedium> open = OpenExisting(options.Medium, true);
  MediumSession& session = *open->Session;
  const Capacity capacity = OpenView(session, options.Medium);
  if (plainBytes == 0 || plainBytes % capacity.BlockSize != 0) {
    throw ToolError(options.PlainFile + " holds " + std::to_string(plainBytes) + " bytes, not a whole number of " +
                    std::to_string(capacity.BlockSize) + "-byte blocks");
  }
  if (plainBytes > capacity.Bytes()) {
    throw ToolError(options.PlainFile + " (" + std::to_string(plainBytes) + " bytes) does not fit the open medium (" +
                    std::to_string(capacity.Bytes()) + " bytes)");
  }
  TransferPlan plan;
  plan.Direction = TransferDirection::ToMedium;
  plan.Fd = in.Get();
  plan.Blocks = static_cast<std::uint32_t>(plainBytes / capacity.BlockSize);
  plan.BlockSize = capacity.BlockSize;
  plan.Progress = ToTerminal(options);
  plan.Label = "import";
  const TransferStats stats = RunTransfer(session, plan);
  Notice(options.Medium, "imported " + Rate(stats));
}

void RunRead(const BlockOptions& options) {
  const std::unique_ptr<OpenMedium> open = OpenExisting(options.Medium, false);
  MediumSession& session = *open->Session;
  const Capacity capacity = OpenView(session, options.Medium);
  CheckRange(options.Lba, options.Count, capacity);
  const bool toStdout = options.File.empty() || options.File == "-";
  const int fd = toStdout ? 1 : ::open(options.File.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  if (fd < 0) throw ToolError("cannot create " + options.File + ": " + std::strerror(errno));
  FileHandle closer(toStdout ? -1 : fd);
  TransferPlan plan;
  plan.Direction = TransferDirection::FromMedium;
  plan.Fd = fd;
  plan.FirstLba = options.Lba;
  plan.Blocks = options.Count;
  plan.BlockSize = capacity.BlockSize;
  if (toStdout) {
    // Standard output may be a pipe, which cannot be written at offsets: go range by range in order.
    constexpr std::uint32_t PER_REQUEST = 2048;
    std::vector<UCHAR> data(std::size_t{PER_REQUEST} * capacity.BlockSize);
    for (std::uint32_t done = 0; done < options.Count;) {
      const std::uint32_t blocks = std::min(PER_REQUEST, options.Count - done);
      const std::span<UCHAR> part(data.data(), std::size_t{blocks} * capacity.BlockSize);
      const sim::ScsiResult result = session.Class().Read(options.Lba + done, blocks, part);
      if (!NT_SUCCESS(result.Status)) {
        throw ToolError("the blocks could not be read: " + StatusText(static_cast<std::uint32_t>(result.Status)));
      }
      if (std::fwrite(part.data(), 1, part.size(), stdout) != part.size()) throw ToolError("cannot write to standard output");
      done += blocks;
    }
    return;
  }
  RunTransfer(session, plan);
}

void RunWrite(const BlockOptions& options) {
  std::vector<UCHAR> data = ReadAllInput(options.File);
  const std::unique_ptr<OpenMedium> open = OpenExisting(options.Medium, true);
  MediumSession& session = *open->Session;
  const Capacity capacity = OpenView(session, options.Medium);
  if (data.empty() || data.size() % capacity.BlockSize != 0) {
    throw ToolError("the input holds " + std::to_string(data.size()) + " bytes, not a whole number of " +
                    std::to_string(capacity.BlockSize) + "-byte blocks");
  }
  const auto count = static_cast<std::uint32_t>(data.size() / capacity.BlockSize);
  CheckRange(options.Lba, count, capacity);
  const std::uint32_t perRequest = 0xFFFF;
  for (std::uint32_t done = 0; done < count;) {
    const std::uint32_t blocks = std::min(perRequest, count - done);
    const std::span<UCHAR> part(data.data() + std::size_t{done} * capacity.BlockSize, std::size_t{blocks} * capacity.BlockSize);
    const sim::ScsiResult result = session.Class().Write(options.Lba + done, blocks, part);
    if (!NT_SUCCESS(result.Status)) throw ToolError("the blocks could not be written: " + StatusText(static_cast<std::uint32_t>(result.Status)));
    done += blocks;
  }
}

}  // namespace tarnwall
