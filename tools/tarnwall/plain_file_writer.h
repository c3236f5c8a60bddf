// Writes the plaintext a transfer reads from the medium into its output file, from several
// threads at once. Whole 4096-byte pages go with direct I/O where the file system takes it: from
// the transfer's buffer straight to the disk, without first being copied into the page cache (the
// output is flushed to the disk before it is put in place anyway, so nothing is gained by caching
// it). A part that is not page-aligned, such as the tail of a file that does not end on a page, and
// every write once the file system has refused direct I/O, goes through the page cache instead, and
// is started for the disk as soon as it is written.
#pragma once

#include <sys/types.h>

#include <atomic>
#include <cstddef>
#include <memory>
#include <optional>
#include <span>
#include <cstdint>
#include <string>

namespace tarnwall {

// The alignment direct I/O needs of buffers, file offsets and lengths on the usual disks.
constexpr std::size_t DIRECT_IO_ALIGNMENT = 4096;

// A buffer whose start is aligned for direct I/O.
class AlignedBuffer {
 public:
  explicit AlignedBuffer(std::size_t size);
  std::span<std::uint8_t> Span() { return {data_.get(), size_}; }

 private:
  struct Release {
    void operator()(std::uint8_t* data) const;
  };
  std::unique_ptr<std::uint8_t, Release> data_;
  std::size_t size_;
};

class PlainFileWriter {
 public:
  // `fd` stays the caller's; a second, direct descriptor of the same file is opened when the file is
  // a regular file or a block device and the system allows it.
  explicit PlainFileWriter(int fd);
  ~PlainFileWriter();
  PlainFileWriter(const PlainFileWriter&) = delete;
  PlainFileWriter& operator=(const PlainFileWriter&) = delete;

  // Writes all of `data` at `offset`. Returns the system's reason when it cannot.
  std::optional<std::string> WriteAt(std::span<const std::uint8_t> data, off_t offset);
  // Whether whole pages still go with direct I/O (false once the file system refused it).
  bool WritesDirectly() const { return direct_.load(); }

 private:
  // Writes one piece, directly when it is aligned and direct I/O is still on. Returns the bytes
  // written, or -1 with errno set.
  ssize_t WriteOnce(const std::uint8_t* data, std::size_t size, off_t offset);

  int fd_;
  int directFd_ = -1;
  std::atomic<bool> direct_{false};
};

}  // namespace tarnwall
