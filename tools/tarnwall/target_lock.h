// The lock that keeps two programs from writing one medium at once: the tarnwall tool and the
// nbdkit plugin (behind `tarnwall serve`) both take it when they open a target, exclusive to
// write, shared to read, and hold it until they let the target go.
#pragma once

#include <memory>
#include <string>

namespace tarnwall {

class TargetLock {
 public:
  // Locks `path` (exclusive when `writable`, else shared) without waiting. Throws ToolError
  // naming the conflict when another program holds it.
  static std::shared_ptr<TargetLock> Take(const std::string& path, bool writable);
  ~TargetLock();
  TargetLock(const TargetLock&) = delete;
  TargetLock& operator=(const TargetLock&) = delete;

 private:
  explicit TargetLock(int fd) : fd_(fd) {}
  int fd_;
};

}  // namespace tarnwall
