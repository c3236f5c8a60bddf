/*
 * Turns byte-addressed reads, writes, zeroing and flushes on an unlocked medium into whole-block
 * requests of the session's class driver. Open builds the stack through OpenExisting and unlocks
 * it, then DescribeView records capacity, layout state and the fixed block runs; every later
 * operation relies on capacity_ and fixed_ staying as DescribeView left them. Reads and unaligned
 * writes work on a span of whole covering blocks. Fixed runs are laid over the data on reads, and
 * on writes they are skipped once WriteAroundFixed has checked that their content stays unchanged.
 * Failures come back as errno values, with the message kept per thread.
 */
#include "tools/nbdkit_plugin/served_medium.h"

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "tools/tarnwall/tool_error.h"

namespace tarnwall {
namespace {

// Status that Unlock returns for a key that does not match; Open turns it into EXIT_WRONG_KEY, and
// any other nonzero status into a general unlock failure.
constexpr std::uint32_t STATUS_WRONG_PASSWORD = 0xC000006A;
// Per SCSI request: READ(10) and WRITE(10) carry at most 65535 blocks, and a client may ask for
// 32 MiB at once.
constexpr std::size_t CHUNK_BYTES = 1024 * 1024;
// The disk layout keeps the encrypted copy of block 0 in one of the first blocks, which the
// driver shows filled with this byte.
constexpr std::uint32_t RESERVED_SEARCH_BLOCKS = 64;
constexpr std::uint8_t RESERVED_FILL = 0xDD;

// thread_local, so each server thread reads back the message of its own last failure and never one
// from a concurrent request on another thread.
thread_local std::string lastError;

// Stores the message for LastError and passes the errno value through unchanged, so callers can
// write `return Fail(...)`.
int Fail(int error, std::string message) {
  lastError = std::move(message);
  return error;
}

// Used for block reads and writes; Flush checks only NT_SUCCESS and does not exclude
// STATUS_BUFFER_OVERFLOW.
bool Succeeded(const sim::ScsiResult& result) {
  return NT_SUCCESS(result.Status) && result.Status != STATUS_BUFFER_OVERFLOW;
}

// Example: lba 10 with count 3 gives "blocks 10 to 12", and count 1 gives "block 10".
std::string BlockRange(std::uint32_t lba, std::uint32_t count) {
  return count == 1 ? "block " + std::to_string(lba)
                    : "blocks " + std::to_string(lba) + " to " + std::to_string(lba + count - 1);
}

// One shared buffer of CHUNK_BYTES zeros, built on first use and never modified; Zero writes
// slices of it, so no zeroing request allocates.
const std::vector<std::uint8_t>& ZeroChunk() {
  static const std::vector<std::uint8_t> zeros(CHUNK_BYTES, 0);
  return zeros;
}

}  // namespace

// The order matters: the stack opens writable unless ReadOnly, RequireEncrypted refuses a plain
// medium before any key is tried, and DescribeView runs only after Unlock because it reads blocks
// through the class driver. The wrong-key message depends on whether the key carries raw bits.
std::unique_ptr<ServedMedium> ServedMedium::Open(const ServeOptions& options, const MediumKey& key) {
  MediumOptions medium;
  medium.Target = options.Target;
  medium.As = options.As;
  std::unique_ptr<OpenMedium> open = OpenExisting(medium, !options.ReadOnly);
  MediumSession& session = *open->Session;
  RequireEncrypted(session, options.Target);
  const std::uint32_t status = session.Unlock(key);
  if (status == STATUS_WRONG_PASSWORD) throw ToolError(key.RawBits ? "wrong key" : "wrong passphrase", EXIT_WRONG_KEY);
  if (status != 0) throw ToolError("the medium could not be unlocked: " + StatusText(status));
  // The constructor is private, so make_unique cannot reach it; the new object owns open, and
  // session_ refers into it.
  std::unique_ptr<ServedMedium> served(new ServedMedium(std::move(open), !options.ReadOnly));
  served->DescribeView();
  return served;
}

// open_ is declared before session_, so it is initialised first and *open_ is valid when session_
// is bound.
ServedMedium::ServedMedium(std::unique_ptr<OpenMedium> open, bool writable)
    : open_(std::move(open)), session_(*open_->Session), writable_(writable) {}

ServedMedium::~ServedMedium() = default;

std::string ServedMedium::LayoutName() const { return tarnwall::LayoutName(state_); }

std::string ServedMedium::LastError() { return lastError; }

// Size, layout and the blocks whose content the layout fixes.
void ServedMedium::DescribeView() {
  // Capacity is read only here; SizeBytes, CheckRange and all block arithmetic use this copy, so
  // the served size stays fixed while serving.
  capacity_ = session_.ReadCapacity();
  // Requests go down as READ(10) and WRITE(10), whose block addresses have 32 bits.
  if (capacity_.Blocks > 0xFFFFFFFFULL) {
    throw ToolError("the open medium has " + std::to_string(capacity_.Blocks) +
                    " blocks, more than the 4294967295 that the served view can address", EXIT_NOT_MEDIUM);
  }
  const auto blockCount = static_cast<std::uint32_t>(capacity_.Blocks);
  const DriverInfo info = session_.Info();
  state_ = info.State;
  // A removable layout that reports DataStartSector 0 is refused as a truncated image instead of
  // being served.
  if (state_ == MediumState::RemovableOpen && info.DataStartSector == 0) {
    throw ToolError("the image is truncated: it ends before the encrypted data area begins");
  }
  const std::uint32_t blockSize = capacity_.BlockSize;
  if (state_ == MediumState::DiskOpen) {
    // Searches only the first 64 blocks, or fewer on a smaller medium, and skips block 0. The
    // first block filled entirely with RESERVED_FILL becomes a one-block fixed run shown as zeros.
    // Example: with 512-byte blocks, 32 KiB is read; if block 3 matches, fixed_ gets {3, 1, 512
    // zeros}. If no block matches, no run is added.
    const std::uint32_t blocks = std::min(RESERVED_SEARCH_BLOCKS, blockCount);
    std::vector<std::uint8_t> head(std::size_t{blocks} * blockSize);
    if (ReadBlocks(0, blocks, head) != 0) throw ToolError("the open medium cannot be read: " + LastError());
    for (std::uint32_t block = 1; block < blocks; ++block) {
      const auto first = head.begin() + static_cast<std::ptrdiff_t>(std::size_t{block} * blockSize);
      if (std::all_of(first, first + blockSize, [](std::uint8_t b) { return b == RESERVED_FILL; })) {
        fixed_.push_back({block, 1, std::vector<std::uint8_t>(blockSize, 0)});
        break;
      }
    }
  }
  if (state_ == MediumState::FloppyOpen) {
    std::vector<std::uint8_t> boot(blockSize);
    if (ReadBlocks(0, 1, boot) != 0) throw ToolError("the floppy's boot sector cannot be read: " + LastError());
    // Reads the 16-bit little-endian field at byte 14 of the boot sector as the reserved count,
    // capped at the medium size; block 0 is fixed in every case. Example: 4 fixes blocks 0 to 3,
    // and 0 still fixes block 0.
    const std::uint32_t reserved = std::min<std::uint32_t>(LoadLe16(boot, 14), blockCount);
    FixedBlocks protectedBlocks{0, std::max<std::uint32_t>(reserved, 1), {}};
    // Content holds the current bytes of the view, so later writes there are accepted only if they
    // repeat these bytes exactly.
    protectedBlocks.Content.resize(std::size_t{protectedBlocks.Count} * blockSize);
    if (ReadBlocks(0, protectedBlocks.Count, protectedBlocks.Content) != 0) {
      throw ToolError("the floppy's reserved blocks cannot be read: " + LastError());
    }
    fixed_.push_back(std::move(protectedBlocks));
  }
}

// Checking offset first and comparing length with SizeBytes() - offset keeps the test free of
// overflow. Example: with size 1000, offset 900 and length 200 fail; offset 1000 with length 0
// passes.
int ServedMedium::CheckRange(std::uint64_t length, std::uint64_t offset) const {
  if (offset > SizeBytes() || length > SizeBytes() - offset) {
    return Fail(EINVAL, "bytes " + std::to_string(offset) + " to " + std::to_string(offset + length) +
                            " lie past the end of the open medium (" + std::to_string(SizeBytes()) + " bytes)");
  }
  return 0;
}

// perRequest is the number of blocks that fit in CHUNK_BYTES: 2048 for 512-byte blocks. Example:
// 5000 such blocks go down as 2048, 2048 and 904. out must hold count blocks. The first failed
// request stops the loop, and blocks before it are already in out.
int ServedMedium::ReadBlocks(std::uint32_t lba, std::uint32_t count, std::span<std::uint8_t> out) {
  const std::uint32_t perRequest = static_cast<std::uint32_t>(CHUNK_BYTES / capacity_.BlockSize);
  for (std::uint32_t done = 0; done < count;) {
    const std::uint32_t blocks = std::min(perRequest, count - done);
    const std::span<std::uint8_t> part = out.subspan(std::size_t{done} * capacity_.BlockSize,
                                                     std::size_t{blocks} * capacity_.BlockSize);
    const sim::ScsiResult result = session_.Class().Read(lba + done, blocks, part);
    if (!Succeeded(result)) {
      return Fail(EIO, BlockRange(lba + done, blocks) + " could not be read: " +
                           StatusText(static_cast<std::uint32_t>(result.Status)));
    }
    done += blocks;
  }
  return 0;
}

// Splits requests the same way as ReadBlocks. A failure returns at once, so the earlier requests
// of the same call stay written.
int ServedMedium::WriteBlocks(std::uint32_t lba, std::uint32_t count, std::span<const std::uint8_t> data) {
  const std::uint32_t perRequest = static_cast<std::uint32_t>(CHUNK_BYTES / capacity_.BlockSize);
  for (std::uint32_t done = 0; done < count;) {
    const std::uint32_t blocks = std::min(perRequest, count - done);
    // The class driver's write takes a mutable buffer (as the kernel's does) but only reads it.
    const std::span<const std::uint8_t> part = data.subspan(std::size_t{done} * capacity_.BlockSize,
                                                            std::size_t{blocks} * capacity_.BlockSize);
    const std::span<UCHAR> buffer(const_cast<UCHAR*>(part.data()), part.size());
    const sim::ScsiResult result = session_.Class().Write(lba + done, blocks, buffer);
    if (!Succeeded(result)) {
      return Fail(EIO, BlockRange(lba + done, blocks) + " could not be written: " +
                           StatusText(static_cast<std::uint32_t>(result.Status)));
    }
    done += blocks;
  }
  return 0;
}

// data must be whole blocks; end is the first block past it. The first pass refuses with EPERM if
// any overlap with a fixed run differs from its Content; the second pass writes only the gaps.
// fixed_ holds at most one run, because the disk and floppy states exclude each other, so the
// cursor logic never meets runs out of order.
int ServedMedium::WriteAroundFixed(std::uint32_t lba, std::span<const std::uint8_t> data) {
  const std::uint32_t blockSize = capacity_.BlockSize;
  const std::uint32_t end = lba + static_cast<std::uint32_t>(data.size() / blockSize);
  // Checked before anything is written, so a refused request changes nothing.
  for (const FixedBlocks& fixed : fixed_) {
    const std::uint32_t first = std::max(fixed.First, lba);
    const std::uint32_t last = std::min(fixed.First + fixed.Count, end);
    if (first >= last) continue;
    const auto wanted = data.begin() + static_cast<std::ptrdiff_t>(std::size_t{first - lba} * blockSize);
    const auto shown = fixed.Content.begin() + static_cast<std::ptrdiff_t>(std::size_t{first - fixed.First} * blockSize);
    if (!std::equal(wanted, wanted + static_cast<std::ptrdiff_t>(std::size_t{last - first} * blockSize), shown)) {
      return Fail(EPERM, BlockRange(first, last - first) + " of the " + LayoutName() +
                             " layout belong to the medium's own structures and cannot be changed");
    }
  }
  // Example: writing blocks 0 to 9 with a fixed run at block 3 writes blocks 0 to 2, moves the
  // cursor to 4, and the final call writes blocks 4 to 9.
  std::uint32_t cursor = lba;
  for (const FixedBlocks& fixed : fixed_) {
    const std::uint32_t first = std::max(fixed.First, cursor);
    const std::uint32_t last = std::min(fixed.First + fixed.Count, end);
    if (first >= last) continue;
    if (first > cursor) {
      const int error = WriteBlocks(cursor, first - cursor, data.subspan(std::size_t{cursor - lba} * blockSize));
      if (error) return error;
    }
    cursor = last;
  }
  // The cursor reaches end when the request stops inside or at the end of a fixed run, and then
  // nothing is left to write.
  if (cursor >= end) return 0;
  return WriteBlocks(cursor, end - cursor, data.subspan(std::size_t{cursor - lba} * blockSize));
}

// Reads the covering whole blocks, lays the fixed runs over them, then hands back the wanted
// bytes. Aligned requests land directly in out; other requests go through a temporary buffer.
// Example: with 512-byte blocks, offset 700 and 100 bytes give lba 1, end 2 and skip 188, so one
// block is read and its bytes 188 to 287 are copied.
int ServedMedium::Read(std::span<std::uint8_t> out, std::uint64_t offset) {
  if (const int error = CheckRange(out.size(), offset)) return error;
  if (out.empty()) return 0;
  const std::uint32_t blockSize = capacity_.BlockSize;
  const auto lba = static_cast<std::uint32_t>(offset / blockSize);
  const auto end = static_cast<std::uint32_t>((offset + out.size() + blockSize - 1) / blockSize);
  const std::uint64_t skip = offset - std::uint64_t{lba} * blockSize;
  const bool aligned = skip == 0 && out.size() % blockSize == 0;
  std::vector<std::uint8_t> covering;
  if (!aligned) covering.resize(std::size_t{end - lba} * blockSize);
  const std::span<std::uint8_t> blocks = aligned ? out : std::span<std::uint8_t>(covering);
  if (const int error = ReadBlocks(lba, end - lba, blocks)) return error;
  // The overlay makes fixed blocks read as the view defines them, for example zeros for the disk's
  // reserved block, whatever the driver returned.
  for (const FixedBlocks& fixed : fixed_) {
    const std::uint32_t first = std::max(fixed.First, lba);
    const std::uint32_t last = std::min(fixed.First + fixed.Count, end);
    if (first >= last) continue;
    std::copy_n(fixed.Content.begin() + static_cast<std::ptrdiff_t>(std::size_t{first - fixed.First} * blockSize),
                std::size_t{last - first} * blockSize,
                blocks.begin() + static_cast<std::ptrdiff_t>(std::size_t{first - lba} * blockSize));
  }
  if (!aligned) std::copy_n(covering.begin() + static_cast<std::ptrdiff_t>(skip), out.size(), out.begin());
  return 0;
}

// Reads the covering blocks through Read, so fixed runs come back as their Content. It then
// patches in the new bytes and writes whole blocks, so untouched bytes of a fixed block already
// match and only a real change is refused. The lock spans the read and the write, so two partial
// writes to one block cannot each write back the other's old bytes. Aligned writes do not take the
// lock.
int ServedMedium::ReadModifyWrite(std::span<const std::uint8_t> data, std::uint64_t offset) {
  const std::uint32_t blockSize = capacity_.BlockSize;
  const auto lba = static_cast<std::uint32_t>(offset / blockSize);
  const auto end = static_cast<std::uint32_t>((offset + data.size() + blockSize - 1) / blockSize);
  std::vector<std::uint8_t> covering(std::size_t{end - lba} * blockSize);
  std::lock_guard lock(partialBlocks_);
  if (const int error = Read(covering, std::uint64_t{lba} * blockSize)) return error;
  std::copy(data.begin(), data.end(), covering.begin() + static_cast<std::ptrdiff_t>(offset - std::uint64_t{lba} * blockSize));
  return WriteAroundFixed(lba, covering);
}

// Checks run in order: read-only, then range, then empty. Aligned writes go straight to
// WriteAroundFixed and all others to ReadModifyWrite; FUA is met by a Flush after a successful
// write.
int ServedMedium::Write(std::span<const std::uint8_t> data, std::uint64_t offset, bool fua) {
  if (!writable_) return Fail(EPERM, "the medium is served read-only");
  if (const int error = CheckRange(data.size(), offset)) return error;
  if (data.empty()) return 0;
  const std::uint32_t blockSize = capacity_.BlockSize;
  const bool aligned = offset % blockSize == 0 && data.size() % blockSize == 0;
  const int error = aligned ? WriteAroundFixed(static_cast<std::uint32_t>(offset / blockSize), data)
                            : ReadModifyWrite(data, offset);
  if (error) return error;
  return fua ? Flush() : 0;
}

// Writes zeros in slices of at most CHUNK_BYTES through Write, with FUA off per slice and one
// Flush at the end. Example: 2.5 MiB becomes writes of 1, 1 and 0.5 MiB, and an unaligned slice
// takes the read-modify-write path. A failure stops the loop and leaves earlier slices written.
int ServedMedium::Zero(std::uint64_t length, std::uint64_t offset, bool fua) {
  if (!writable_) return Fail(EPERM, "the medium is served read-only");
  if (const int error = CheckRange(length, offset)) return error;
  const std::vector<std::uint8_t>& zeros = ZeroChunk();
  for (std::uint64_t done = 0; done < length;) {
    const std::size_t part = static_cast<std::size_t>(std::min<std::uint64_t>(zeros.size(), length - done));
    if (const int error = Write(std::span(zeros.data(), part), offset + done, false)) return error;
    done += part;
  }
  return fua ? Flush() : 0;
}

// On a read-only view this reports success without sending a command. The 10-byte SYNCHRONIZE
// CACHE has zero address and count fields, which cover the whole medium, and no data phase.
int ServedMedium::Flush() {
  if (!writable_) return 0;
  const sim::ScsiResult result =
      session_.Class().Command(sim::cdb::Raw({SCSIOP_SYNCHRONIZE_CACHE, 0, 0, 0, 0, 0, 0, 0, 0, 0}), sim::DataDirection::None);
  if (!NT_SUCCESS(result.Status)) {
    return Fail(EIO, "the medium could not be flushed: " + StatusText(static_cast<std::uint32_t>(result.Status)));
  }
  return 0;
}

}  // namespace tarnwall
