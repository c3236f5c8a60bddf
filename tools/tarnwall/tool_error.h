// Errors the tool reports to the person running it: a plain message and the exit code.
#pragma once

#include <cstdint>
#include <stdexcept>
#include <string>

namespace tarnwall {

// Exit codes, one per cause, so that scripts can tell them apart (listed in the manual).
constexpr int EXIT_OK = 0;
constexpr int EXIT_FAILED = 1;     // any other failure
constexpr int EXIT_USAGE = 2;      // the command line is wrong
constexpr int EXIT_WRONG_KEY = 3;  // the passphrase or key does not open the medium
constexpr int EXIT_NOT_MEDIUM = 4; // the target holds no (usable) encrypted medium
constexpr int EXIT_IO = 5;         // reading or writing the target or a file failed
constexpr int EXIT_REFUSED = 6;    // refused for safety, or not confirmed

// A failure with a message a person can act on, and the exit code of its cause.
class ToolError : public std::runtime_error {
 public:
  explicit ToolError(const std::string& message, int exitCode = EXIT_FAILED)
      : std::runtime_error(message), exitCode_(exitCode) {}
  int ExitCode() const { return exitCode_; }

 private:
  int exitCode_;
};

// Plain words for a status the driver or the device returned; `status` is the NTSTATUS as an
// unsigned 32-bit value.
std::string StatusText(std::uint32_t status);
// "0xC000006A" for a status.
std::string StatusHex(std::uint32_t status);

}  // namespace tarnwall
