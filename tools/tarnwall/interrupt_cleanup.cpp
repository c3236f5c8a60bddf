#include "tools/tarnwall/interrupt_cleanup.h"

#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <cstring>

namespace tarnwall {
namespace {

// The handler may only use what is safe in a signal handler: a fixed buffer and unlink.
char pendingPath[4096];
std::atomic<bool> armed{false};

void OnInterrupt(int signal) {
  if (armed.exchange(false)) unlink(pendingPath);
  struct sigaction fallback{};
  fallback.sa_handler = SIG_DFL;
  sigaction(signal, &fallback, nullptr);
  raise(signal);
}

void InstallHandlers() {
  static bool installed = false;
  if (installed) return;
  installed = true;
  struct sigaction action{};
  action.sa_handler = OnInterrupt;
  sigemptyset(&action.sa_mask);
  for (int signal : {SIGINT, SIGTERM, SIGHUP}) sigaction(signal, &action, nullptr);
}

}  // namespace

void RemoveOnInterrupt(const std::string& path) {
  if (path.size() >= sizeof pendingPath) return;
  armed = false;
  std::memcpy(pendingPath, path.c_str(), path.size() + 1);
  InstallHandlers();
  armed = true;
}

void ForgetOnInterrupt() { armed = false; }

}  // namespace tarnwall
