#include "tools/tarnwall/target_lock.h"

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "tools/tarnwall/tool_error.h"

namespace tarnwall {

// An flock on a descriptor of its own: it belongs to this open file, so it lasts as long as the
// lock object (and passes to a server's background process with the descriptor), and it is the
// same lock whichever program, the tool or the server, takes it.
std::shared_ptr<TargetLock> TargetLock::Take(const std::string& path, bool writable) {
  const int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) throw ToolError("cannot open " + path + ": " + std::strerror(errno), EXIT_IO);
  int result = 0;
  do {
    result = flock(fd, (writable ? LOCK_EX : LOCK_SH) | LOCK_NB);
  } while (result != 0 && errno == EINTR);
  if (result != 0) {
    const int error = errno;
    close(fd);
    if (error == EWOULDBLOCK) {
      throw ToolError(path + " is in use by another tarnwall command or server (tarnwall serve, nbdkit tarnwall)" +
                      std::string(writable ? "" : " that writes to it") + "; stop that first",
                      EXIT_REFUSED);
    }
    throw ToolError("cannot lock " + path + ": " + std::strerror(error), EXIT_IO);
  }
  return std::shared_ptr<TargetLock>(new TargetLock(fd));
}

TargetLock::~TargetLock() { close(fd_); }

}  // namespace tarnwall
