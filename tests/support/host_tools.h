// Running host programs from the tests: iconv to encode and decode texts, and dosfstools
// and mtools to check the FAT images the driver writes. Each helper reports whether the program
// could be run at all, so that a test can skip cleanly on a machine without it.
#pragma once

#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <optional>
#include <span>
#include <string>
#include <vector>

namespace volumetest {

// True when `program` is found on the search path.
inline bool HaveProgram(const std::string& program) {
  const std::string command = "command -v " + program + " >/dev/null 2>&1";
  return std::system(command.c_str()) == 0;
}

// The output and exit code of a shell command.
struct CommandResult {
  int ExitCode = -1;
  std::string Output;  // standard output and standard error together
};

inline CommandResult RunCommand(const std::string& command) {
  CommandResult result;
  const std::string withErrors = command + " 2>&1";
  FILE* pipe = popen(withErrors.c_str(), "r");
  if (pipe == nullptr) return result;
  char chunk[4096];
  std::size_t got = 0;
  while ((got = std::fread(chunk, 1, sizeof chunk, pipe)) > 0) result.Output.append(chunk, got);
  const int status = pclose(pipe);
  result.ExitCode = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  return result;
}

// A file under the temporary directory that is deleted with the object.
class TempFile {
 public:
  explicit TempFile(const std::string& stem) {
    const char* dir = std::getenv("TMPDIR");
    std::string pattern = std::string(dir != nullptr && *dir != '\0' ? dir : "/tmp") + "/" + stem + "-XXXXXX";
    std::vector<char> name(pattern.begin(), pattern.end());
    name.push_back('\0');
    const int fd = mkstemp(name.data());
    if (fd >= 0) close(fd);
    path_ = name.data();
  }
  ~TempFile() { std::remove(path_.c_str()); }
  TempFile(const TempFile&) = delete;
  TempFile& operator=(const TempFile&) = delete;

  const std::string& Path() const { return path_; }
  void Write(std::span<const unsigned char> bytes) const {
    std::ofstream out(path_, std::ios::binary | std::ios::trunc);
    out.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
  }
  std::string Read() const {
    std::ifstream in(path_, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
  }

 private:
  std::string path_;
};

// Converts `text` from one encoding to another with iconv; nothing when iconv fails or is missing.
inline std::optional<std::string> Iconv(const std::string& text, const std::string& from, const std::string& to) {
  TempFile input("tarnwall-iconv");
  input.Write(std::span(reinterpret_cast<const unsigned char*>(text.data()), text.size()));
  TempFile output("tarnwall-iconv-out");
  const CommandResult result =
      RunCommand("iconv -f " + from + " -t " + to + " '" + input.Path() + "' > '" + output.Path() + "'");
  if (result.ExitCode != 0) return std::nullopt;
  return output.Read();
}

// fsck.fat's output less its banner, its summary and its note about a volume label that only the
// boot sector carries (the open view of a fresh floppy names the label in its boot sector while
// its empty root directory has no label entry). Empty when fsck.fat found nothing else.
inline std::string FsckFindingsBeyondBootSectorLabel(const std::string& output) {
  std::string others;
  std::size_t start = 0;
  while (start < output.size()) {
    std::size_t end = output.find('\n', start);
    if (end == std::string::npos) end = output.size();
    const std::string line = output.substr(start, end - start);
    start = end + 1;
    const bool known = line.empty() || line.starts_with("fsck.fat ") || line.find(": 0 files, ") != std::string::npos ||
                       line == "Leaving filesystem unchanged." ||
                       (line.starts_with("Label in boot sector is '") &&
                        line.ends_with("', but there is no volume label in root directory.")) ||
                       line == "  Auto-removing label from boot sector.";
    if (!known) others += line + "\n";
  }
  return others;
}

}  // namespace volumetest
