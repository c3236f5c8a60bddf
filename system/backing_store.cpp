// Memory and file stores of simulated media.
#include "system/backing_store.h"

#include <fcntl.h>
#include <linux/fs.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace sim {
namespace {

// Compares offset with size first so that size - offset cannot wrap: with size 100, offset 90 and
// length 20 the test becomes 20 <= 10 and fails, while a zero length at offset 100 passes.
bool InRange(std::uint64_t offset, std::size_t length, std::uint64_t size) {
  return offset <= size && length <= size - offset;
}

void SetError(std::string* error, const std::string& text) {
  if (error) *error = text;
}

// Reads errno at the moment it is called, so each failure path builds its text before ::close,
// which could overwrite errno.
std::string ErrnoText(const std::string& what, const std::string& path) {
  return what + " " + path + ": " + std::strerror(errno);
}

}  // namespace

MemoryStore::MemoryStore(std::uint64_t sizeBytes) : bytes_(static_cast<std::size_t>(sizeBytes)) {}

MemoryStore::MemoryStore(std::vector<std::uint8_t> content) : bytes_(std::move(content)) {}

std::uint64_t MemoryStore::Size() const { return bytes_.size(); }

// The whole range is checked before anything is copied: a range that runs past the end copies
// nothing and fails.
bool MemoryStore::Read(std::uint64_t offset, std::span<std::uint8_t> out) {
  if (!InRange(offset, out.size(), bytes_.size())) return false;
  std::memcpy(out.data(), bytes_.data() + offset, out.size());
  return true;
}

bool MemoryStore::Write(std::uint64_t offset, std::span<const std::uint8_t> data) {
  if (!InRange(offset, data.size(), bytes_.size())) return false;
  std::memcpy(bytes_.data() + offset, data.data(), data.size());
  return true;
}

std::unique_ptr<FileStore> FileStore::Open(const std::string& path, bool readOnly, std::string* error) {
  // With readOnly the descriptor cannot write, and Write refuses through readOnly_ before it
  // reaches the descriptor.
  const int fd = ::open(path.c_str(), (readOnly ? O_RDONLY : O_RDWR) | O_CLOEXEC);
  if (fd < 0) {
    SetError(error, ErrnoText("cannot open", path));
    return nullptr;
  }
  struct stat info {};
  if (::fstat(fd, &info) != 0) {
    SetError(error, ErrnoText("cannot examine", path));
    ::close(fd);
    return nullptr;
  }
  // A regular file's size comes from fstat; for a block device it is replaced by the BLKGETSIZE64
  // answer.
  std::uint64_t size = static_cast<std::uint64_t>(info.st_size);
  if (S_ISBLK(info.st_mode)) {
    if (::ioctl(fd, BLKGETSIZE64, &size) != 0) {
      SetError(error, ErrnoText("cannot read the size of", path));
      ::close(fd);
      return nullptr;
    }
  } else if (!S_ISREG(info.st_mode)) {
    SetError(error, path + " is neither a regular file nor a block device");
    ::close(fd);
    return nullptr;
  }
  return std::unique_ptr<FileStore>(new FileStore(fd, size, readOnly));
}

std::unique_ptr<FileStore> FileStore::Create(const std::string& path, std::uint64_t sizeBytes, std::string* error) {
  // O_TRUNC drops any previous content; ftruncate then grows the empty file to sizeBytes, and
  // those bytes read back as zero.
  const int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (fd < 0) {
    SetError(error, ErrnoText("cannot create", path));
    return nullptr;
  }
  if (::ftruncate(fd, static_cast<off_t>(sizeBytes)) != 0) {
    SetError(error, ErrnoText("cannot size", path));
    ::close(fd);
    return nullptr;
  }
  return std::unique_ptr<FileStore>(new FileStore(fd, sizeBytes, false));
}

FileStore::~FileStore() { ::close(fd_); }

// pread may move fewer bytes than asked, so the loop resumes at done: a 4096-byte read answered
// with 1024 and then 3072 bytes succeeds. A zero return (end of file) or an error other than EINTR
// fails, with out partly filled.
bool FileStore::Read(std::uint64_t offset, std::span<std::uint8_t> out) {
  if (!InRange(offset, out.size(), size_)) return false;
  std::size_t done = 0;
  while (done < out.size()) {
    // pread carries its own offset and leaves the file position alone, which lets several threads
    // read through one descriptor.
    const ssize_t got = ::pread(fd_, out.data() + done, out.size() - done, static_cast<off_t>(offset + done));
    if (got < 0 && errno == EINTR) continue;
    if (got <= 0) return false;
    done += static_cast<std::size_t>(got);
  }
  return true;
}

bool FileStore::Write(std::uint64_t offset, std::span<const std::uint8_t> data) {
  if (readOnly_ || !InRange(offset, data.size(), size_)) return false;
  std::size_t done = 0;
  while (done < data.size()) {
    const ssize_t put = ::pwrite(fd_, data.data() + done, data.size() - done, static_cast<off_t>(offset + done));
    if (put < 0 && errno == EINTR) continue;
    if (put <= 0) return false;
    done += static_cast<std::size_t>(put);
  }
  return true;
}

// A read-only store has nothing to push and succeeds without a call.
bool FileStore::Flush() { return readOnly_ || ::fdatasync(fd_) == 0; }

}  // namespace sim
