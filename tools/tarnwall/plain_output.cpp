/*
 * Chooses and commits the destination of a plaintext output. It refuses the medium itself, a file
 * holding an encrypted medium, and an existing file without force. A regular or new destination is
 * written to a hidden file in the same folder and renamed over the path on Commit. An existing
 * non-regular destination is written in place. The order of use is construct, Open, optionally
 * Reserve, the caller's writes to the returned descriptor, then Commit. If Commit never finishes,
 * the destructor deletes the temporary file.
 */
#include "tools/tarnwall/plain_output.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>

#include "tools/tarnwall/interrupt_cleanup.h"
#include "tools/tarnwall/tool_error.h"

namespace tarnwall {
namespace {

std::string Errno() { return std::strerror(errno); }

// The destination a rename must replace: the file a symbolic link points to, else the path.
std::string ResolvedPath(const std::string& path) {
  char resolved[PATH_MAX];
  // Renaming onto the resolved path replaces the file a link points to instead of the link. If
  // realpath fails, the given path is used unchanged.
  return realpath(path.c_str(), resolved) ? std::string(resolved) : path;
}

// "a/b" gives "a", "/b" gives "/", and a bare "b" gives ".".
std::string FolderOf(const std::string& path) {
  const std::size_t slash = path.rfind('/');
  if (slash == std::string::npos) return ".";
  return slash == 0 ? "/" : path.substr(0, slash);
}

std::string NameOf(const std::string& path) {
  const std::size_t slash = path.rfind('/');
  return slash == std::string::npos ? path : path.substr(slash + 1);
}

}  // namespace

PlainOutput::PlainOutput(const std::string& path, const Target& target, bool force) : path_(path) {
  if (IsSameFile(target, path)) {
    throw ToolError("refusing to write the plaintext of " + target.Path + " over " + path +
                        ": it is the medium itself",
                    EXIT_REFUSED);
  }
  struct stat info{};
  if (stat(path.c_str(), &info) != 0) {
    if (errno != ENOENT) throw ToolError("cannot examine " + path + ": " + Errno(), EXIT_IO);
    // A missing destination is created fresh through a temporary file, and path_ keeps the path as
    // given.
    return;
  }
  if (HoldsMedium(path)) {
    throw ToolError("refusing to overwrite " + path + ": it holds an encrypted medium (erase it first)", EXIT_REFUSED);
  }
  if (!force) {
    throw ToolError(path + " already exists; give --force to replace it", EXIT_REFUSED);
  }
  path_ = ResolvedPath(path);
  // A block device or other non-regular file cannot be swapped by rename, so it is opened and
  // overwritten directly.
  inPlace_ = !S_ISREG(info.st_mode);
}

PlainOutput::~PlainOutput() {
  if (fd_ >= 0) close(fd_);
  if (!temporary_.empty()) {
    unlink(temporary_.c_str());
    ForgetOnInterrupt();
  }
}

int PlainOutput::Open() {
  if (inPlace_) {
    fd_ = open(path_.c_str(), O_WRONLY | O_CLOEXEC);
    if (fd_ < 0) throw ToolError("cannot open " + path_ + ": " + Errno(), EXIT_IO);
    return fd_;
  }
  // Same folder, so the final rename stays on one file system; /out/data.bin becomes
  // /out/.data.bin.tarnwall-XXXXXX.
  std::string pattern = FolderOf(path_) + "/." + NameOf(path_) + ".tarnwall-XXXXXX";
  fd_ = mkostemp(pattern.data(), O_CLOEXEC);  // mode 0600 whatever the umask
  if (fd_ < 0) throw ToolError("cannot create a file in " + FolderOf(path_) + ": " + Errno(), EXIT_IO);
  temporary_ = pattern;
  // The temporary name is registered so that an interrupted run removes it. The destructor and
  // Commit both unregister it.
  RemoveOnInterrupt(temporary_);
  return fd_;
}

void PlainOutput::Reserve(std::uint64_t bytes) {
  // In-place destinations are never preallocated, and neither is an empty output.
  if (inPlace_ || bytes == 0) return;
  if (fallocate(fd_, 0, 0, static_cast<off_t>(bytes)) == 0) return;
  // A file system without preallocation still takes the writes themselves.
  if (errno == EOPNOTSUPP || errno == ENOSYS) return;
  throw ToolError("cannot write the plain file " + path_ + ": " + Errno(), EXIT_IO);
}

void PlainOutput::Commit() {
  // EINVAL, which fsync returns for files that cannot be synchronized, is let through.
  if (fsync(fd_) != 0 && errno != EINVAL) throw ToolError("cannot flush " + path_ + ": " + Errno(), EXIT_IO);
  if (close(fd_) != 0) {
    // fd_ is reset before the throw so the destructor does not close the descriptor a second time.
    fd_ = -1;
    throw ToolError("cannot write " + path_ + ": " + Errno(), EXIT_IO);
  }
  fd_ = -1;
  if (inPlace_) return;
  if (rename(temporary_.c_str(), path_.c_str()) != 0) {
    throw ToolError("cannot put the finished file in place as " + path_ + ": " + Errno(), EXIT_IO);
  }
  // Clearing the name stops the destructor from unlinking the file that now sits at path_.
  temporary_.clear();
  ForgetOnInterrupt();
}

void RefuseTargetAsInput(const std::string& path, const Target& target) {
  if (IsSameFile(target, path)) {
    throw ToolError("refusing to copy " + path + " into itself: the input is the medium", EXIT_REFUSED);
  }
}

void RefuseTargetAsStandardOutput(const Target& target) {
  if (IsSameFile(target, STDOUT_FILENO)) {
    throw ToolError("refusing to write the plaintext of " + target.Path + " into the medium itself (standard output)",
                    EXIT_REFUSED);
  }
}

}  // namespace tarnwall
