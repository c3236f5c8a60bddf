// Helpers shared by the tests of system/: a fixture over PlatformTest and small data builders.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "system/disk_stack.h"
#include "tests/support/platform_fixture.h"

namespace sim::testing {

// Bytes that differ per block and per seed, so a misplaced block is caught.
inline std::vector<UCHAR> Pattern(std::size_t size, UCHAR seed) {
  std::vector<UCHAR> bytes(size);
  for (std::size_t i = 0; i < size; ++i) bytes[i] = static_cast<UCHAR>(seed + i * 7 + i / 512);
  return bytes;
}

inline DiskStackOptions Options(Personality kind, Completion mode = Completion::Synchronous) {
  DiskStackOptions options;
  options.Device.Kind = kind;
  options.Device.Mode = mode;
  return options;
}

// A stack without filter over an in-memory medium of the personality's default size.
class StackTest : public PlatformTest {
 protected:
  std::unique_ptr<DiskStack> Build(DiskStackOptions options) { return std::make_unique<DiskStack>(std::move(options)); }
  std::unique_ptr<DiskStack> Build(Personality kind, Completion mode = Completion::Synchronous) {
    return Build(Options(kind, mode));
  }
};

}  // namespace sim::testing

namespace sim::testing {

// Sends `command` down the stack with a data-in buffer of `length` bytes; the class driver's
// automatic queue release stays as configured.
inline ScsiResult DataInCommand(DiskStack& stack, const Cdb& command, std::vector<UCHAR>& buffer) {
  return stack.Class().Command(command, DataDirection::In, buffer);
}

inline ScsiResult NoDataCommand(DiskStack& stack, const Cdb& command) {
  return stack.Class().Command(command, DataDirection::None);
}

// Big-endian numbers in a byte vector or a result's sense bytes (bounds checked).
template <class Bytes>
std::uint32_t Be32(const Bytes& bytes, std::size_t at) {
  return static_cast<std::uint32_t>(bytes.at(at)) << 24 | static_cast<std::uint32_t>(bytes.at(at + 1)) << 16 |
         static_cast<std::uint32_t>(bytes.at(at + 2)) << 8 | bytes.at(at + 3);
}

template <class Bytes>
std::uint16_t Be16(const Bytes& bytes, std::size_t at) {
  return static_cast<std::uint16_t>(bytes.at(at) << 8 | bytes.at(at + 1));
}

}  // namespace sim::testing

namespace sim::testing {

// Names parameterised cases after their Name field.
struct CaseName {
  template <class Case>
  std::string operator()(const ::testing::TestParamInfo<Case>& param) const {
    return param.param.Name;
  }
};

}  // namespace sim::testing
