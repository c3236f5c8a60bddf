// The keys a model-checked run creates and opens media with, and how its messages show a status.
#pragma once

#include <cstdint>
#include <sstream>
#include <string>

#include "tests/control/control_test_support.h"

namespace model {

inline const controltest::Key& KeyOf(std::uint32_t index) {
  static const controltest::Key keyC = {0x10, 0x32, 0x54, 0x76, 0x98, 0xba, 0xdc, 0xfe, 0x01, 0x23, 0x45,
                                        0x67, 0x89, 0xab, 0xcd, 0xef, 0xf0, 0xe1, 0xd2, 0xc3, 0xb4, 0xa5,
                                        0x96, 0x87, 0x78, 0x69, 0x5a, 0x4b, 0x3c, 0x2d, 0x1e, 0x0f};
  switch (index % 3) {
    case 0: return controltest::KEY_A;
    case 1: return controltest::KEY_B;
    default: return keyC;
  }
}

// The key as the tool sends it for a size: a 128-bit key is its first 16 bytes, the rest zero.
inline controltest::Key KeyForSize(std::uint32_t index, std::uint32_t bits) {
  return bits == 128 ? controltest::Key128(KeyOf(index)) : KeyOf(index);
}

inline std::uint32_t BitsOf(std::uint32_t random) { return (random & 1) ? 256 : 128; }

inline std::string Hex(NTSTATUS status) {
  std::ostringstream out;
  out << "0x" << std::hex << static_cast<std::uint32_t>(status);
  return out.str();
}

}  // namespace model
