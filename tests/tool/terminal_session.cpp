/*
 * Forks the command onto a new pseudo-terminal with forkpty, and in the parent loops reading the
 * master side into Screen while typing each answer once its prompt appears after the previous one.
 * The loop ends when the terminal closes, a read or write fails, or 60 seconds pass. Afterwards it
 * closes the master and reaps the child; on a timeout it kills the child first and reports exit
 * code -1.
 */
#include "tests/tool/terminal_session.h"

#include <poll.h>
#include <pty.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>

namespace tooltest {

TerminalOutcome RunOnTerminal(const std::string& directory, const std::string& command,
                              const std::vector<Typed>& typing) {
  int master = -1;
  const pid_t child = forkpty(&master, nullptr, nullptr, nullptr);
  if (child < 0) return {};
  if (child == 0) {
    // 127 is the shell's exit code for a command that could not be run, so a failed chdir or exec
    // looks like that to the caller.
    if (chdir(directory.c_str()) != 0) _exit(127);
    execl("/bin/sh", "sh", "-c", command.c_str(), static_cast<char*>(nullptr));
    _exit(127);
  }
  TerminalOutcome outcome;
  std::size_t next = 0;          // the next answer to type
  std::size_t searchFrom = 0;    // where its prompt may start on the screen
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  bool timedOut = false;
  for (;;) {
    if (std::chrono::steady_clock::now() > deadline) {
      timedOut = true;
      break;
    }
    pollfd ready{master, POLLIN, 0};
    // The 200 ms limit lets the deadline be checked even while the command prints nothing; on a
    // poll timeout revents stays 0 and nothing is read.
    if (poll(&ready, 1, 200) < 0 && errno != EINTR) break;
    if (ready.revents & (POLLIN | POLLHUP | POLLERR)) {
      char buffer[4096];
      const ssize_t got = read(master, buffer, sizeof buffer);
      if (got < 0 && errno == EINTR) continue;
      if (got <= 0) break;  // EIO: the command and all it started closed the terminal
      outcome.Screen.append(buffer, static_cast<std::size_t>(got));
    }
    if (next < typing.size()) {
      const std::size_t at = outcome.Screen.find(typing[next].Prompt, searchFrom);
      if (at != std::string::npos) {
        const std::string line = typing[next].Answer + "\n";
        if (write(master, line.data(), line.size()) != static_cast<ssize_t>(line.size())) break;
        // The next prompt is searched for only past this one, so a prompt text that repeats is
        // answered only after it shows again.
        searchFrom = at + typing[next].Prompt.size();
        ++next;
      }
    }
  }
  if (timedOut) kill(child, SIGKILL);
  close(master);
  int status = 0;
  waitpid(child, &status, 0);
  outcome.ExitCode = !timedOut && WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  return outcome;
}

}  // namespace tooltest
