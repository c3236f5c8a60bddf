// Where a simulated medium keeps its bytes: in memory, or in a file or block device.
#pragma once

#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <vector>

namespace sim {

// A flat byte store. Offsets and lengths are in bytes; the device maps blocks onto it.
// Implementations are safe to call from several threads at once.
class BackingStore {
 public:
  virtual ~BackingStore() = default;
  // Size of the store in bytes.
  virtual std::uint64_t Size() const = 0;
  // Fills `out` from `offset`; false on an I/O error or a range outside the store.
  virtual bool Read(std::uint64_t offset, std::span<std::uint8_t> out) = 0;
  // Writes `data` at `offset`; false on an I/O error, a range outside the store or a read-only store.
  virtual bool Write(std::uint64_t offset, std::span<const std::uint8_t> data) = 0;
  // Pushes written data to stable storage; false on an I/O error.
  virtual bool Flush() = 0;
  // True when reads of any ranges may run at the same time as each other and as a write, with no
  // lock around them; the device then reads without holding its own lock, so that requests of
  // several threads overlap their I/O. Writes stay under the device's lock: parallel writes to
  // one file only contend for the file's own lock in the kernel. A device asks once, when the
  // store becomes its medium: the answer must not change.
  virtual bool ParallelTransfers() const { return false; }
};

// A store in host memory, zero-filled at creation.
class MemoryStore final : public BackingStore {
 public:
  // sizeBytes: the size of the store.
  explicit MemoryStore(std::uint64_t sizeBytes);
  // A store holding a copy of `content`.
  explicit MemoryStore(std::vector<std::uint8_t> content);

  std::uint64_t Size() const override;
  bool Read(std::uint64_t offset, std::span<std::uint8_t> out) override;
  bool Write(std::uint64_t offset, std::span<const std::uint8_t> data) override;
  bool Flush() override { return true; }

  // Direct view of the bytes, for tests that inspect or prepare a medium. Not synchronised with
  // concurrent device I/O.
  std::span<std::uint8_t> Bytes() { return bytes_; }

 private:
  std::vector<std::uint8_t> bytes_;
};

// A store over a regular file or a block device, accessed with pread/pwrite. The size is the
// file's size, or the block device's size (BLKGETSIZE64).
class FileStore final : public BackingStore {
 public:
  // Opens an existing file or block device. Returns null and sets *error (when given) on failure.
  static std::unique_ptr<FileStore> Open(const std::string& path, bool readOnly, std::string* error = nullptr);
  // Creates (or truncates) a regular file of sizeBytes zero bytes and opens it read-write.
  static std::unique_ptr<FileStore> Create(const std::string& path, std::uint64_t sizeBytes,
                                           std::string* error = nullptr);
  ~FileStore() override;
  FileStore(const FileStore&) = delete;
  FileStore& operator=(const FileStore&) = delete;

  std::uint64_t Size() const override { return size_; }
  bool Read(std::uint64_t offset, std::span<std::uint8_t> out) override;
  bool Write(std::uint64_t offset, std::span<const std::uint8_t> data) override;
  bool Flush() override;
  // Reads are pread calls, which the kernel runs side by side.
  bool ParallelTransfers() const override { return true; }
  bool ReadOnly() const { return readOnly_; }

 private:
  FileStore(int fd, std::uint64_t size, bool readOnly) : fd_(fd), size_(size), readOnly_(readOnly) {}
  int fd_;
  std::uint64_t size_;
  bool readOnly_;
};

}  // namespace sim
