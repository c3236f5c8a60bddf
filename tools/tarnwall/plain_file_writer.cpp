#include "tools/tarnwall/plain_file_writer.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <new>

#include "tools/tarnwall/build_hooks.h"

namespace tarnwall {
namespace {

bool IsAligned(std::uintptr_t value) { return value % DIRECT_IO_ALIGNMENT == 0; }

// A direct descriptor of the file behind `fd`, or -1. It is opened through the process's own
// descriptor, so it is the same file even if its name has been replaced meanwhile.
int OpenDirect(int fd) {
  struct stat info{};
  if (fstat(fd, &info) != 0 || !(S_ISREG(info.st_mode) || S_ISBLK(info.st_mode))) return -1;
  char path[64];
  std::snprintf(path, sizeof path, "/proc/self/fd/%d", fd);
  const int direct = open(path, O_WRONLY | O_DIRECT | O_CLOEXEC);
  if (direct < 0) return -1;
  struct stat same{};
  if (fstat(direct, &same) != 0 || same.st_dev != info.st_dev || same.st_ino != info.st_ino) {
    close(direct);
    return -1;
  }
  return direct;
}

}  // namespace

AlignedBuffer::AlignedBuffer(std::size_t size)
    : data_(static_cast<std::uint8_t*>(::operator new(size, std::align_val_t{DIRECT_IO_ALIGNMENT}))), size_(size) {}

void AlignedBuffer::Release::operator()(std::uint8_t* data) const {
  ::operator delete(data, std::align_val_t{DIRECT_IO_ALIGNMENT});
}

PlainFileWriter::PlainFileWriter(int fd) : fd_(fd), directFd_(OpenDirect(fd)) { direct_ = directFd_ >= 0; }

PlainFileWriter::~PlainFileWriter() {
  if (directFd_ >= 0) close(directFd_);
}

ssize_t PlainFileWriter::WriteOnce(const std::uint8_t* data, std::size_t size, off_t offset) {
  const std::size_t pages = size - size % DIRECT_IO_ALIGNMENT;
  if (direct_.load() && pages > 0 && IsAligned(reinterpret_cast<std::uintptr_t>(data)) &&
      IsAligned(static_cast<std::uintptr_t>(offset))) {
    const ssize_t written = DirectWriteRefused() ? (errno = EINVAL, -1) : pwrite(directFd_, data, pages, offset);
    // EINVAL: this file system (or this disk's block size) does not take these direct writes.
    if (written >= 0 || errno != EINVAL) return written;
    direct_ = false;
  }
  return pwrite(fd_, data, size, offset);
}

std::optional<std::string> PlainFileWriter::WriteAt(std::span<const std::uint8_t> data, off_t offset) {
  std::size_t done = 0;
  while (done < data.size()) {
    const ssize_t moved = WriteOnce(data.data() + done, data.size() - done, offset + static_cast<off_t>(done));
    if (moved < 0 && errno == EINTR) continue;
    if (moved < 0) return std::string(std::strerror(errno));
    if (moved == 0) return std::string("the file takes no more bytes");
    done += static_cast<std::size_t>(moved);
  }
  // Bytes that went through the page cache start for the disk now, while the transfer goes on,
  // instead of all at the final flush. Only a hint: a write error still shows at that flush.
  if (!direct_.load()) sync_file_range(fd_, offset, static_cast<off_t>(data.size()), SYNC_FILE_RANGE_WRITE);
  return std::nullopt;
}

}  // namespace tarnwall
