// A file the running command made and must not leave behind when it is interrupted (a half-written
// plaintext copy, a half-prepared image): removed when SIGINT, SIGTERM or SIGHUP arrives.
#pragma once

#include <string>

namespace tarnwall {

// Removes `path` if the process is interrupted before ForgetOnInterrupt. One file at a time.
void RemoveOnInterrupt(const std::string& path);
void ForgetOnInterrupt();

}  // namespace tarnwall
