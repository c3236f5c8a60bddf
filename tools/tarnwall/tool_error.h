// Errors the tool reports to the person running it: a plain message and the exit code.
#pragma once

#include <cstdint>
#include <stdexcept>
#include <string>

namespace tarnwall {

constexpr int EXIT_OK = 0;
constexpr int EXIT_FAILED = 1;
constexpr int EXIT_USAGE = 2;

// A failure with a message a person can act on. exitCode is EXIT_FAILED or EXIT_USAGE.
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
