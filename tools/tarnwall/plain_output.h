// Where export and read -o put the medium's plaintext. The destination is checked before any key
// is asked: never the target itself, never another encrypted medium, and no existing file unless
// forced. The plaintext goes to a new file of mode 0600 beside the destination and is renamed into
// place only when complete, so a failure or an interruption leaves no partial copy.
#pragma once

#include <cstdint>
#include <string>

#include "tools/tarnwall/target.h"

namespace tarnwall {

class PlainOutput {
 public:
  // Checks `path` as a destination for the plaintext of `target`. Throws ToolError (refused).
  PlainOutput(const std::string& path, const Target& target, bool force);
  // Removes the unfinished file unless Commit ran.
  ~PlainOutput();
  PlainOutput(const PlainOutput&) = delete;
  PlainOutput& operator=(const PlainOutput&) = delete;

  // Creates the file the plaintext is written to and returns its descriptor.
  int Open();
  // Allocates the new file's `bytes` on the disk before they are written: a full disk is then
  // reported before any work is done, and writes land in allocated space, which lets direct writes
  // run side by side. Throws ToolError when the space cannot be had.
  void Reserve(std::uint64_t bytes);
  // Flushes the file and puts it in place.
  void Commit();

 private:
  std::string path_;         // where the file ends up (symbolic links resolved)
  std::string temporary_;    // the unfinished file, empty when writing in place
  bool inPlace_ = false;     // an existing device or special file, written directly (forced)
  int fd_ = -1;
};

// Refuses an input file that is the target itself (import, write).
void RefuseTargetAsInput(const std::string& path, const Target& target);
// Refuses standard output when it is the target itself (read without -o).
void RefuseTargetAsStandardOutput(const Target& target);

}  // namespace tarnwall
