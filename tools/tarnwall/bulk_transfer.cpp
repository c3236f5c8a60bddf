/*
 * Moves a planned run of blocks between the medium's class driver and a plain file descriptor
 * using several worker threads. RunTransfer builds one TransferRun, starts the workers and joins
 * them. It then throws ToolError with EXIT_IO for the first recorded error or for a byte count
 * short of the plan. Workers claim chunks from a shared atomic counter, so each chunk goes to
 * exactly one worker; each chunk uses its own file offset, so completion order does not matter.
 * Towards the medium, plaintext comes from plan.Fd, or as zeros when Fd is negative; from the
 * medium it goes out through PlainFileWriter.
 */
#include "tools/tarnwall/bulk_transfer.h"

#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

#include "tools/tarnwall/plain_file_writer.h"
#include "tools/tarnwall/tool_error.h"

namespace tarnwall {
namespace {

constexpr std::uint32_t CHUNK_BYTES = 1024 * 1024;  // per request; READ(10)/WRITE(10) carry up to 65535 blocks
constexpr unsigned MAX_THREADS = 4;
// Workers when the plaintext goes to the disk with direct writes: each waits for its write most of
// the time, so more of them keep the disk busy while the others read and decipher.
constexpr unsigned DIRECT_WRITE_THREADS = 8;

// Shared state of one transfer's workers.
class TransferRun {
 public:
  TransferRun(MediumSession& session, const TransferPlan& plan, PlainFileWriter* output)
      : session_(session), plan_(plan), output_(output),
        chunkBlocks_(std::max<std::uint32_t>(1, CHUNK_BYTES / plan.BlockSize)) {
    chunks_ = (plan.Blocks + chunkBlocks_ - 1) / chunkBlocks_;  // 64 bits: a view may hold 2^32 - 1 blocks
  }

  void Work() {
    // Each worker owns one buffer sized for a full chunk and reuses it for every chunk it claims;
    // a shorter last chunk uses only the front of it.
    AlignedBuffer buffer(std::size_t{chunkBlocks_} * plan_.BlockSize);
    for (;;) {
      const std::uint64_t chunk = next_.fetch_add(1);
      // After any failure, workers stop claiming new chunks while chunks already in progress
      // finish. Claims past chunks_ are harmless, because the counter is only compared.
      if (chunk >= chunks_ || Failed()) return;
      const std::uint64_t first = chunk * chunkBlocks_;
      const auto count = static_cast<std::uint32_t>(std::min<std::uint64_t>(chunkBlocks_, plan_.Blocks - first));
      const std::uint64_t lba = plan_.FirstLba + first;
      // Computed in 64 bits before the cast: the last block must fit the 32-bit address of
      // READ(10) and WRITE(10).
      if (lba + count > 0x100000000ULL) {
        Fail("block " + std::to_string(lba + count - 1) + " lies beyond what 10-byte SCSI commands address");
        return;
      }
      const std::span<UCHAR> data = buffer.Span().first(std::size_t{count} * plan_.BlockSize);
      const off_t offset = static_cast<off_t>(plan_.FileOffset + std::uint64_t{first} * plan_.BlockSize);
      if (!MoveChunk(static_cast<std::uint32_t>(lba), count, data, offset)) return;
      Advance(data.size());
    }
  }

  std::optional<std::string> Error() {
    std::lock_guard lock(mutex_);
    return error_;
  }
  std::uint64_t BytesMoved() const { return done_.load(); }

 private:
  bool MoveChunk(std::uint32_t lba, std::uint32_t count, std::span<UCHAR> data, off_t offset) {
    if (plan_.Direction == TransferDirection::ToMedium) {
      // A negative Fd means the medium is filled with zeros instead of file content.
      if (plan_.Fd < 0) std::fill(data.begin(), data.end(), UCHAR{0});
      else if (!ReadPlain(data, offset)) return false;
      return CheckScsi(session_.Class().Write(lba, count, data), lba, count, "written");
    }
    if (!CheckScsi(session_.Class().Read(lba, count, data), lba, count, "read")) return false;
    if (const std::optional<std::string> error = output_->WriteAt(data, offset)) {
      Fail("cannot write the plain file: " + *error);
      return false;
    }
    return true;
  }

  // Loops because pread may return fewer bytes than asked. EINTR retries, and a return of 0 before
  // the chunk is full means the file is shorter than the plan.
  bool ReadPlain(std::span<UCHAR> data, off_t offset) {
    std::size_t done = 0;
    while (done < data.size()) {
      const ssize_t moved = pread(plan_.Fd, data.data() + done, data.size() - done, offset + static_cast<off_t>(done));
      if (moved < 0 && errno == EINTR) continue;
      if (moved <= 0) {
        Fail(std::string("cannot read the plain file: ") + (moved < 0 ? std::strerror(errno) : "it ended early"));
        return false;
      }
      done += static_cast<std::size_t>(moved);
    }
    return true;
  }

  bool CheckScsi(const sim::ScsiResult& result, std::uint32_t lba, std::uint32_t count, const char* verb) {
    if (NT_SUCCESS(result.Status) && result.Status != STATUS_BUFFER_OVERFLOW) return true;
    Fail("blocks " + std::to_string(lba) + " to " + std::to_string(lba + count - 1) + " could not be " + verb + ": " +
         StatusText(static_cast<std::uint32_t>(result.Status)));
    return false;
  }

  // Keeps only the first message; later failures only set the flag that stops the other workers.
  void Fail(const std::string& message) {
    std::lock_guard lock(mutex_);
    if (!error_) error_ = message;
    failed_ = true;
  }
  bool Failed() const { return failed_.load(); }

  // The total comes from the atomic before the lock is taken; the mutex keeps progress lines from
  // interleaving and protects shownPercent_. Its starting value of 101 makes the first call print.
  // Example: at 50% the 30-character bar shows 15 '#'.
  void Advance(std::size_t bytes) {
    const std::uint64_t total = done_.fetch_add(bytes) + bytes;
    if (!plan_.Progress) return;
    std::lock_guard lock(mutex_);
    const std::uint64_t all = std::uint64_t{plan_.Blocks} * plan_.BlockSize;
    const unsigned percent = static_cast<unsigned>(total * 100 / std::max<std::uint64_t>(all, 1));
    if (percent == shownPercent_) return;
    shownPercent_ = percent;
    const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start_).count();
    const double rate = seconds > 0 ? static_cast<double>(total) / 1e6 / seconds : 0;
    const unsigned filled = percent * 30 / 100;
    std::fprintf(stderr, "\r%s [%s%s] %3u%% %8.1f MB/s", plan_.Label.c_str(), std::string(filled, '#').c_str(),
                 std::string(30 - filled, '.').c_str(), percent, rate);
    std::fflush(stderr);
  }

  MediumSession& session_;
  const TransferPlan& plan_;
  PlainFileWriter* output_;  // FromMedium only
  const std::uint32_t chunkBlocks_;
  std::uint64_t chunks_ = 0;
  std::atomic<std::uint64_t> next_{0};
  std::atomic<std::uint64_t> done_{0};
  std::atomic<bool> failed_{false};
  std::mutex mutex_;
  std::optional<std::string> error_;
  unsigned shownPercent_ = 101;
  std::chrono::steady_clock::time_point start_ = std::chrono::steady_clock::now();
};

}  // namespace

TransferStats RunTransfer(MediumSession& session, const TransferPlan& plan) {
  const auto start = std::chrono::steady_clock::now();
  std::optional<PlainFileWriter> output;
  if (plan.Direction == TransferDirection::FromMedium) output.emplace(plan.Fd);
  TransferRun run(session, plan, output ? &*output : nullptr);
  // Eight workers when output goes to disk with direct writes; otherwise the hardware thread count
  // clamped to 2 to 4, so a reported count of 0 gives 2.
  const unsigned threads = output && output->WritesDirectly()
                               ? DIRECT_WRITE_THREADS
                               : std::clamp(std::thread::hardware_concurrency(), 2u, MAX_THREADS);
  std::vector<std::thread> workers;
  for (unsigned i = 0; i < threads; ++i) workers.emplace_back([&run] { run.Work(); });
  for (std::thread& worker : workers) worker.join();
  // Ends the progress line, so any later message starts on a fresh line.
  if (plan.Progress) std::fputc('\n', stderr);
  if (const std::optional<std::string> error = run.Error()) throw ToolError(*error, EXIT_IO);
  // Success is only claimed for what really moved.
  const std::uint64_t planned = plan.Blocks * plan.BlockSize;
  if (run.BytesMoved() != planned) {
    throw ToolError("only " + std::to_string(run.BytesMoved()) + " of " + std::to_string(planned) + " bytes were moved",
                    EXIT_IO);
  }
  TransferStats stats;
  stats.Bytes = planned;
  stats.Seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  return stats;
}

}  // namespace tarnwall
