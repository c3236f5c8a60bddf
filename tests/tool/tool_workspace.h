// A temporary directory in which the tests run the built tarnwall binary and the third-party
// programs that check its results (mtools, dosfstools), with the files they work on.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "tests/tool/terminal_session.h"

namespace tooltest {

using Bytes = std::vector<std::uint8_t>;

// What a program run left: its exit code (-1 when it did not exit normally), standard output and
// standard error.
struct Outcome {
  int ExitCode = -1;
  std::string Out;
  std::string Err;
};

// The passphrase the tests prepare media with, and a wrong one.
inline constexpr const char* PASSPHRASE = "correct horse battery staple";
inline constexpr const char* WRONG_PASSPHRASE = "correct horse battery stapler";

class Workspace {
 public:
  Workspace();   // creates a fresh directory
  ~Workspace();  // removes it with everything in it
  Workspace(const Workspace&) = delete;
  Workspace& operator=(const Workspace&) = delete;

  // The absolute path of `name` inside the directory.
  std::string Path(const std::string& name) const;

  // Runs "tarnwall <arguments>" in the directory with `input` on standard input. The fast key
  // derivation parameters for tests are set in its environment.
  Outcome Tarnwall(const std::string& arguments, const std::string& input = "") const;
  // Runs "tarnwall <arguments>" on a pseudo-terminal, typing the answers to its prompts.
  TerminalOutcome OnTerminal(const std::string& arguments, const std::vector<Typed>& typing) const;
  // Runs a shell command line in the directory (mtools told to skip their size check).
  Outcome Shell(const std::string& command, const std::string& input = "") const;

  Bytes Read(const std::string& name) const;
  void Write(const std::string& name, const Bytes& content) const;
  void WriteText(const std::string& name, const std::string& text) const;
  bool Exists(const std::string& name) const;

 private:
  std::string dir_;
};

// True when `program` can be found on PATH.
bool HaveProgram(const std::string& program);
// True when `needle` occurs anywhere in `haystack`.
bool Contains(const Bytes& haystack, const std::string& needle);
// The passphrase followed by a newline, as a pipe gives it to --passphrase-fd 0.
std::string Line(const std::string& text);

}  // namespace tooltest
