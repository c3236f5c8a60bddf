// export, import, read and write: the commands that move the open view's blocks.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <iterator>
#include <optional>
#include <algorithm>
#include <vector>

#include "tools/tarnwall/bulk_transfer.h"
#include "tools/tarnwall/command_support.h"
#include "tools/tarnwall/commands.h"
#include "tools/tarnwall/plain_output.h"
#include "tools/tarnwall/tool_error.h"

namespace tarnwall {
namespace {

// A file descriptor closed on every path.
class FileHandle {
 public:
  // Takes ownership of fd; a negative value from a failed open is held but never closed, so
  // callers test Get() right after construction.
  explicit FileHandle(int fd) : fd_(fd) {}
  ~FileHandle() {
    if (fd_ >= 0) close(fd_);
  }
  // Without copies only one handle can close a given descriptor.
  FileHandle(const FileHandle&) = delete;
  FileHandle& operator=(const FileHandle&) = delete;
  int Get() const { return fd_; }

 private:
  int fd_;
};

// The open view of an unlocked medium: its size and, in the disk layout, the block that holds the
// encrypted copy of block 0. The driver shows that block filled with DD bytes and replaces what is
// written there, so it cannot carry data of its own.
// In the floppy layout the first blocks (the boot sector the driver shows and the locked volume
// behind it) are write-protected; the file system in the open view uses that boot sector's
// geometry.
struct OpenViewInfo {
  // The open view's capacity from ReadCapacity, taken after unlocking.
  Capacity Size;
  // Set only in the disk layout and only when FindReservedBlock finds a block; while empty,
  // BlankReservedBlock and CheckReservedBlock do nothing.
  std::optional<std::uint32_t> ReservedBlock;
  // Zero outside the floppy layout, which turns off both the write refusal in RunWrite and the
  // skip in RunImport.
  std::uint32_t ProtectedBlocks = 0;
  // Left empty outside the floppy layout; CheckFloppyGeometry compares against it.
  std::vector<UCHAR> BootSector;  // floppy layout: block 0 of the open view
};

// The reserved block is looked for only in the first 64 blocks, or in all of them when the view is
// smaller.
constexpr std::uint32_t RESERVED_SEARCH_BLOCKS = 64;
constexpr UCHAR RESERVED_FILL = 0xDD;

bool AllBytes(std::span<const UCHAR> data, UCHAR value) {
  return std::all_of(data.begin(), data.end(), [value](UCHAR b) { return b == value; });
}

// One read covers the searched head; a failed read yields no reserved block rather than an error.
// The search starts at block 1, so block 0 never counts, and the first all-0xDD block wins: with
// blocks 2 and 5 both filled, 2 is returned.
std::optional<std::uint32_t> FindReservedBlock(MediumSession& session, const Capacity& size) {
  const std::uint32_t blocks = static_cast<std::uint32_t>(std::min<std::uint64_t>(RESERVED_SEARCH_BLOCKS, size.Blocks));
  std::vector<UCHAR> head(std::size_t{blocks} * size.BlockSize);
  if (!NT_SUCCESS(session.Class().Read(0, blocks, head).Status)) return std::nullopt;
  for (std::uint32_t block = 1; block < blocks; ++block) {
    const std::span<const UCHAR> sector(head.data() + std::size_t{block} * size.BlockSize, size.BlockSize);
    if (AllBytes(sector, RESERVED_FILL)) return block;
  }
  return std::nullopt;
}

// Unlocks and describes the open view.
OpenViewInfo OpenView(MediumSession& session, const MediumOptions& options) {
  // The plain-medium refusal comes before UnlockWith, so no key is asked for a medium that has no
  // header.
  RequireEncrypted(session, options.Target);
  UnlockWith(session, options.Key);
  OpenViewInfo view;
  view.Size = session.ReadCapacity();
  const DriverInfo info = session.Info();
  // A removable view whose data area starts at sector 0 is taken as an image cut off before that
  // area.
  if (info.State == MediumState::RemovableOpen && info.DataStartSector == 0) {
    throw ToolError("the image is truncated: it ends before the encrypted data area begins", EXIT_NOT_MEDIUM);
  }
  if (info.State == MediumState::DiskOpen) view.ReservedBlock = FindReservedBlock(session, view.Size);
  if (info.State == MediumState::FloppyOpen) {
    view.BootSector.resize(view.Size.BlockSize);
    const sim::ScsiResult result = session.Class().Read(0, 1, view.BootSector);
    if (!NT_SUCCESS(result.Status)) {
      throw ToolError("the floppy's boot sector cannot be read: " + StatusText(static_cast<std::uint32_t>(result.Status)), EXIT_IO);
    }
    // The 16-bit field at offset 14, the one the hint passes to mkfs.fat as -R, gives how many
    // leading blocks the medium keeps.
    view.ProtectedBlocks = LoadLe16(view.BootSector, 14);
  }
  return view;
}

// The file-system geometry fields of a FAT boot sector: bytes per sector to sectors per FAT.
constexpr std::size_t GEOMETRY_FIRST = 11;
// Half-open: bytes 11 through 23 are compared, so boot code, labels and serial numbers may differ.
constexpr std::size_t GEOMETRY_END = 24;

// Fills in mkfs.fat's options from the shown boot sector's fields: sector size, sectors per
// cluster, reserved sectors, FAT count, root entries and media byte.
std::string FloppyGeometryHint(const std::vector<UCHAR>& boot) {
  char text[160];
  std::snprintf(text, sizeof text, "mkfs.fat -S %u -s %u -R %u -f %u -r %u -M 0x%02X (%u sectors per FAT)",
                LoadLe16(boot, 11), boot[13], LoadLe16(boot, 14), boot[16], LoadLe16(boot, 17), boot[21],
                LoadLe16(boot, 22));
  return text;
}

// A plain image fits a floppy medium when its file system has the geometry of the boot sector the
// driver shows; its own first blocks are then left out, as the medium keeps them.
void CheckFloppyGeometry(const OpenViewInfo& view, int fd, const std::string& source) {
  std::vector<UCHAR> boot(view.Size.BlockSize);
  // A file shorter than one block fails this read too, since anything but a full block is an
  // error.
  if (pread(fd, boot.data(), boot.size(), 0) != static_cast<ssize_t>(boot.size())) {
    throw ToolError("cannot read " + source + ": " + std::strerror(errno), EXIT_IO);
  }
  if (!std::equal(boot.begin() + GEOMETRY_FIRST, boot.begin() + GEOMETRY_END, view.BootSector.begin() + GEOMETRY_FIRST)) {
    throw ToolError("the file system in " + source + " does not have the floppy medium's geometry; make it with " +
                    FloppyGeometryHint(view.BootSector) + ", or start from an export of the medium");
  }
}

// Shows the reserved block of the disk layout as zeros, the way it was before preparation.
void BlankReservedBlock(const OpenViewInfo& view, std::uint32_t firstLba, std::span<UCHAR> data) {
  // Only a reserved block inside this chunk is zeroed: with reserved block 9, firstLba 8 and
  // 512-byte blocks, offset is 512 and bytes 512 to 1023 are cleared; chunks that end before block
  // 9 are left alone.
  if (!view.ReservedBlock || *view.ReservedBlock < firstLba) return;
  const std::uint64_t offset = std::uint64_t{*view.ReservedBlock - firstLba} * view.Size.BlockSize;
  if (offset + view.Size.BlockSize > data.size()) return;
  std::fill_n(data.begin() + static_cast<std::ptrdiff_t>(offset), view.Size.BlockSize, UCHAR{0});
}

// Refuses data for the reserved block: it would be silently dropped.
void CheckReservedBlock(const OpenViewInfo& view, std::uint32_t firstLba, std::span<const UCHAR> data,
                        const std::string& source) {
  // Same placement arithmetic as BlankReservedBlock; an all-zero block passes, which is what
  // export writes there, so an exported image imports again.
  if (!view.ReservedBlock || *view.ReservedBlock < firstLba) return;
  const std::uint64_t offset = std::uint64_t{*view.ReservedBlock - firstLba} * view.Size.BlockSize;
  if (offset + view.Size.BlockSize > data.size()) return;
  if (AllBytes(data.subspan(offset, view.Size.BlockSize), 0)) return;
  throw ToolError("block " + std::to_string(*view.ReservedBlock) + " of " + source +
                  " holds data, but the disk layout keeps its encrypted copy of block 0 there; put the file system "
                  "in a partition that starts after block " + std::to_string(*view.ReservedBlock) +
                  " (as partitioning tools do) or use the removable layout");
}

void CheckRange(std::uint64_t lba, std::uint64_t count, const Capacity& capacity) {
  if (count == 0) throw ToolError("the block count must be at least 1", EXIT_USAGE);
  // Summed in 64 bits, so a 32-bit LBA plus count cannot wrap; with 100 blocks, LBA 99 count 1
  // passes and count 2 reports blocks 99 to 100.
  if (lba + count > capacity.Blocks) {
    throw ToolError("blocks " + std::to_string(lba) + " to " + std::to_string(lba + count - 1) +
                    " lie past the end of the open medium (" + std::to_string(capacity.Blocks) + " blocks)");
  }
}

std::string Rate(const TransferStats& stats) {
  char text[96];
  // Decimal megabytes per second, unlike the benchmark's MiB/s.
  std::snprintf(text, sizeof text, "%s in %.2f s (%.1f MB/s)", DescribeSize(stats.Bytes).c_str(), stats.Seconds,
                stats.MegabytesPerSecond());
  return text;
}

// The bar is drawn only when asked for, not quiet, and standard error is a terminal; redirected
// standard error gets none.
bool ToTerminal(const TransferOptions& options) { return options.Progress && !options.Medium.Quiet && isatty(2); }

// Writes all of `data` to a descriptor (a pipe may take it in parts).
void WriteAll(int fd, std::span<const UCHAR> data, const std::string& name) {
  std::size_t done = 0;
  while (done < data.size()) {
    const ssize_t moved = write(fd, data.data() + done, data.size() - done);
    // An interrupted write is retried; a write that moves nothing is treated as failure, so the
    // loop cannot spin.
    if (moved < 0 && errno == EINTR) continue;
    if (moved <= 0) throw ToolError("cannot write the blocks to " + name + ": " + std::strerror(errno), EXIT_IO);
    done += static_cast<std::size_t>(moved);
  }
}

// Empty or "-" reads standard input, which is left open; the whole input is read to end of file in
// 64 KiB chunks and kept in memory.
std::vector<UCHAR> ReadAllInput(const std::string& path) {
  const bool fromStdin = path.empty() || path == "-";
  const int fd = fromStdin ? 0 : open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) throw ToolError("cannot open " + path + ": " + std::strerror(errno), EXIT_IO);
  std::vector<UCHAR> data;
  UCHAR chunk[65536];
  for (;;) {
    const ssize_t got = read(fd, chunk, sizeof chunk);
    if (got < 0 && errno == EINTR) continue;
    if (got < 0) throw ToolError("cannot read the input: " + std::string(std::strerror(errno)), EXIT_IO);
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
  // The output is set up before OpenView asks for the key, and Commit runs only after every step
  // below has succeeded.
  PlainOutput output(options.PlainFile, open->Opened, options.Force);
  const OpenViewInfo view = OpenView(session, options.Medium);
  const int out = output.Open();
  // The plain file is sized to the whole view, blocks times block size.
  output.Reserve(std::uint64_t{view.Size.Blocks} * view.Size.BlockSize);
  TransferPlan plan;
  plan.Direction = TransferDirection::FromMedium;
  plan.Fd = out;
  plan.Blocks = view.Size.Blocks;
  plan.BlockSize = view.Size.BlockSize;
  plan.Progress = ToTerminal(options);
  plan.Label = "export";
  const TransferStats stats = RunTransfer(session, plan);
  // RunTransfer copies the reserved block as the driver shows it, filled with 0xDD; this
  // overwrites it with zeros, as BlankReservedBlock does for read.
  if (view.ReservedBlock) {
    const std::vector<UCHAR> zeros(view.Size.BlockSize, 0);
    const auto offset = static_cast<off_t>(std::uint64_t{*view.ReservedBlock} * view.Size.BlockSize);
    if (pwrite(out, zeros.data(), zeros.size(), offset) != static_cast<ssize_t>(zeros.size())) {
      throw ToolError("cannot write " + options.PlainFile + ": " + std::strerror(errno), EXIT_IO);
    }
  }
  output.Commit();
  Result(options.Medium, "exported " + Rate(stats));
}

void RunImport(const TransferOptions& options) {
  FileHandle in(::open(options.PlainFile.c_str(), O_RDONLY | O_CLOEXEC));
  if (in.Get() < 0) throw ToolError("cannot open " + options.PlainFile + ": " + std::strerror(errno), EXIT_IO);
  struct stat info{};
  fstat(in.Get(), &info);
  // The plain file's size comes from its descriptor before the medium is opened;
  // RefuseTargetAsInput then compares the two once the target is open.
  const auto plainBytes = static_cast<std::uint64_t>(info.st_size);
  const std::unique_ptr<OpenMedium> open = OpenExisting(options.Medium, true);
  RefuseTargetAsInput(options.PlainFile, open->Opened);
  MediumSession& session = *open->Session;
  const OpenViewInfo view = OpenView(session, options.Medium);
  const std::uint32_t blockSize = view.Size.BlockSize;
  // A file smaller than the view is allowed and leaves the remaining blocks untouched: 1 MiB into
  // a 2 MiB view writes blocks 0 to 2047 of 512 bytes.
  if (plainBytes == 0 || plainBytes % blockSize != 0) {
    throw ToolError(options.PlainFile + " holds " + std::to_string(plainBytes) + " bytes, not a whole number of " +
                    std::to_string(blockSize) + "-byte blocks");
  }
  if (plainBytes > view.Size.Bytes()) {
    throw ToolError(options.PlainFile + " (" + std::to_string(plainBytes) + " bytes) does not fit the open medium (" +
                    std::to_string(view.Size.Bytes()) + " bytes)");
  }
  // Checked only when the file reaches past the reserved block: with reserved block 9 and 512-byte
  // blocks, the file must hold at least 5120 bytes.
  if (view.ReservedBlock && std::uint64_t{*view.ReservedBlock + 1} * blockSize <= plainBytes) {
    std::vector<UCHAR> block(blockSize);
    const auto offset = static_cast<off_t>(std::uint64_t{*view.ReservedBlock} * blockSize);
    if (pread(in.Get(), block.data(), block.size(), offset) != static_cast<ssize_t>(block.size())) {
      throw ToolError("cannot read " + options.PlainFile + ": " + std::strerror(errno), EXIT_IO);
    }
    CheckReservedBlock(view, *view.ReservedBlock, block, options.PlainFile);
  }
  TransferPlan plan;
  plan.Direction = TransferDirection::ToMedium;
  plan.Fd = in.Get();
  plan.Blocks = plainBytes / blockSize;
  plan.BlockSize = blockSize;
  // The same blocks are skipped in file and medium: with 4 protected blocks and a 2880-block file,
  // FirstLba 4, FileOffset 2048 and 2876 blocks; min keeps Blocks from going below zero.
  if (view.ProtectedBlocks > 0) {
    CheckFloppyGeometry(view, in.Get(), options.PlainFile);
    const std::uint64_t skipped = std::min<std::uint64_t>(view.ProtectedBlocks, plan.Blocks);
    plan.FirstLba = skipped;
    plan.FileOffset = skipped * blockSize;
    plan.Blocks -= skipped;
  }
  plan.Progress = ToTerminal(options);
  plan.Label = "import";
  const TransferStats stats = RunTransfer(session, plan);
  Result(options.Medium, "imported " + Rate(stats));
}

void RunRead(const BlockOptions& options) {
  const std::unique_ptr<OpenMedium> open = OpenExisting(options.Medium, false);
  MediumSession& session = *open->Session;
  const bool toStdout = options.File.empty() || options.File == "-";
  std::optional<PlainOutput> output;
  // Standard output is refused when it is the target; a named file gets a PlainOutput, with Force
  // deciding about an existing one.
  if (toStdout) RefuseTargetAsStandardOutput(open->Opened);
  else output.emplace(options.File, open->Opened, options.Force);
  const OpenViewInfo view = OpenView(session, options.Medium);
  CheckRange(options.Lba, options.Count, view.Size);
  const int out = toStdout ? STDOUT_FILENO : output->Open();
  constexpr std::uint32_t PER_REQUEST = 2048;
  // One buffer sized for at most 2048 blocks is reused; a 5000-block read makes requests of 2048,
  // 2048 and 904, the last using only the front of it.
  std::vector<UCHAR> data(std::size_t{std::min(PER_REQUEST, options.Count)} * view.Size.BlockSize);
  for (std::uint32_t done = 0; done < options.Count;) {
    const std::uint32_t blocks = std::min(PER_REQUEST, options.Count - done);
    const std::span<UCHAR> part(data.data(), std::size_t{blocks} * view.Size.BlockSize);
    const sim::ScsiResult result = session.Class().Read(options.Lba + done, blocks, part);
    if (!NT_SUCCESS(result.Status)) {
      throw ToolError("the blocks could not be read: " + StatusText(static_cast<std::uint32_t>(result.Status)), EXIT_IO);
    }
    // Each chunk is blanked before writing, so standard output and files both see zeros for the
    // reserved block.
    BlankReservedBlock(view, options.Lba + done, part);
    WriteAll(out, part, toStdout ? "standard output" : options.File);
    done += blocks;
  }
  // Only a named file is committed, and only after every chunk was written.
  if (output) output->Commit();
}

void RunWrite(const BlockOptions& options) {
  // The whole input is read before the medium is opened.
  std::vector<UCHAR> data = ReadAllInput(options.File);
  const std::unique_ptr<OpenMedium> open = OpenExisting(options.Medium, true);
  if (!options.File.empty() && options.File != "-") RefuseTargetAsInput(options.File, open->Opened);
  MediumSession& session = *open->Session;
  const OpenViewInfo view = OpenView(session, options.Medium);
  const std::uint32_t blockSize = view.Size.BlockSize;
  if (data.empty() || data.size() % blockSize != 0) {
    throw ToolError("the input holds " + std::to_string(data.size()) + " bytes, not a whole number of " +
                    std::to_string(blockSize) + "-byte blocks");
  }
  const auto count = static_cast<std::uint32_t>(data.size() / blockSize);
  CheckRange(options.Lba, count, view.Size);
  // Checked before any block is written, so refused input leaves the medium as it was.
  CheckReservedBlock(view, options.Lba, data, "the input");
  // Only the starting LBA is compared, since a write starting at or after ProtectedBlocks lies
  // wholly past them.
  if (options.Lba < view.ProtectedBlocks) {
    throw ToolError("blocks 0 to " + std::to_string(view.ProtectedBlocks - 1) +
                    " of a floppy medium hold its boot sector and locked volume and cannot be written");
  }
  constexpr std::uint32_t PER_REQUEST = 2048;
  for (std::uint32_t done = 0; done < count;) {
    const std::uint32_t blocks = std::min(PER_REQUEST, count - done);
    // Each request writes the next slice of the input itself, with no copy.
    const std::span<UCHAR> part(data.data() + std::size_t{done} * blockSize, std::size_t{blocks} * blockSize);
    const sim::ScsiResult result = session.Class().Write(options.Lba + done, blocks, part);
    if (!NT_SUCCESS(result.Status)) {
      throw ToolError("the blocks could not be written: " + StatusText(static_cast<std::uint32_t>(result.Status)), EXIT_IO);
    }
    done += blocks;
  }
}

}  // namespace tarnwall
