// Runs a command on a new pseudo-terminal, the way a person at a terminal runs it: it waits for
// each prompt the command shows and types the answer, and keeps everything the terminal showed.
#pragma once

#include <string>
#include <vector>

namespace tooltest {

struct Typed {
  std::string Prompt;  // text to wait for on the terminal
  std::string Answer;  // typed after it, followed by Enter
};

struct TerminalOutcome {
  int ExitCode = -1;    // -1 when the command did not exit normally or timed out
  std::string Screen;   // all the terminal showed, standard output and error together
};

// Runs `command` with /bin/sh in `directory` on a pseudo-terminal that is its controlling terminal
// and its standard input, output and error.
TerminalOutcome RunOnTerminal(const std::string& directory, const std::string& command,
                              const std::vector<Typed>& typing);

}  // namespace tooltest
