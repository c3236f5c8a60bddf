/*
 * Every run goes through Shell: it writes the input to .stdin inside the directory, runs the
 * command line there with std::system, and reads the .stdout and .stderr it left back into an
 * Outcome. Tarnwall and OnTerminal put the fast key-derivation setting and the quoted tool path
 * before the arguments. Read, Write and WriteText work on whole files by name relative to the
 * directory.
 */
#include "tests/tool/tool_workspace.h"

#include <sys/wait.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <stdexcept>

namespace tooltest {
namespace {

// Opening at the end makes tellg give the size; a file that cannot be opened gives an empty
// string, so Read of a missing file gives empty Bytes.
std::string Slurp(const std::string& path) {
  std::ifstream file(path, std::ios::binary | std::ios::ate);
  if (!file) return {};
  std::string content(static_cast<std::size_t>(file.tellg()), '\0');
  file.seekg(0);
  file.read(content.data(), static_cast<std::streamsize>(content.size()));
  return content;
}

}  // namespace

Workspace::Workspace() {
  std::string pattern = (std::filesystem::temp_directory_path() / "tarnwall-tool-XXXXXX").string();
  // mkdtemp fills in the X characters in the string's own buffer, so pattern then names the
  // directory it created.
  if (!mkdtemp(pattern.data())) throw std::runtime_error("cannot create a temporary directory");
  dir_ = pattern;
}

Workspace::~Workspace() {
  std::error_code ignored;
  std::filesystem::remove_all(dir_, ignored);
}

std::string Workspace::Path(const std::string& name) const { return dir_ + "/" + name; }

Outcome Workspace::Shell(const std::string& command, const std::string& input) const {
  WriteText(".stdin", input);
  // The parentheses make the redirections apply to the whole command line, lists and pipes
  // included; .stdout and .stderr are overwritten on each call, so an Outcome holds only its own
  // run.
  const std::string line = "cd '" + dir_ + "' && (MTOOLS_SKIP_CHECK=1 " + command + ") <.stdin >.stdout 2>.stderr";
  const int status = std::system(line.c_str());
  Outcome outcome;
  // std::system returns a wait status; a command ended by a signal gives -1.
  outcome.ExitCode = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  outcome.Out = Slurp(Path(".stdout"));
  outcome.Err = Slurp(Path(".stderr"));
  return outcome;
}

Outcome Workspace::Tarnwall(const std::string& arguments, const std::string& input) const {
  return Shell(std::string("TARNWALL_TEST_KDF=1:8 '") + TARNWALL_TOOL_PATH + "' " + arguments, input);
}

TerminalOutcome Workspace::OnTerminal(const std::string& arguments, const std::vector<Typed>& typing) const {
  return RunOnTerminal(dir_, std::string("TARNWALL_TEST_KDF=1:8 '") + TARNWALL_TOOL_PATH + "' " + arguments, typing);
}

Bytes Workspace::Read(const std::string& name) const {
  const std::string content = Slurp(Path(name));
  return {content.begin(), content.end()};
}

void Workspace::Write(const std::string& name, const Bytes& content) const {
  std::ofstream file(Path(name), std::ios::binary | std::ios::trunc);
  file.write(reinterpret_cast<const char*>(content.data()), static_cast<std::streamsize>(content.size()));
}

void Workspace::WriteText(const std::string& name, const std::string& text) const {
  std::ofstream file(Path(name), std::ios::binary | std::ios::trunc);
  file << text;
}

bool Workspace::Exists(const std::string& name) const { return std::filesystem::exists(Path(name)); }

bool HaveProgram(const std::string& program) {
  const std::string line = "command -v " + program + " >/dev/null 2>&1";
  // command -v exits with 0 only when it finds the program.
  return std::system(line.c_str()) == 0;
}

bool Contains(const Bytes& haystack, const std::string& needle) {
  return std::search(haystack.begin(), haystack.end(), needle.begin(), needle.end()) != haystack.end();
}

std::string Line(const std::string& text) { return text + "\n"; }

}  // namespace tooltest
