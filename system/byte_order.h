// Big- and little-endian loads and stores for CDBs, sense data and device answers. SCSI fields are
// big-endian; the few little-endian helpers serve records of the 32-bit platform.
#pragma once

#include <bit>
#include <cstddef>
#include <cstdint>
#include <cstring>

namespace sim {

// Reads `bytes` (1..4) big-endian bytes at p.
inline std::uint32_t LoadBe(const std::uint8_t* p, std::size_t bytes) {
  std::uint32_t value = 0;
  for (std::size_t i = 0; i < bytes; ++i) value = (value << 8) | p[i];
  return value;
}
// The fixed widths as one load and a byte swap: every block command decodes its address and count
// with them.
inline std::uint16_t LoadBe16(const std::uint8_t* p) {
  std::uint16_t value;
  std::memcpy(&value, p, sizeof value);
  if constexpr (std::endian::native == std::endian::little) value = __builtin_bswap16(value);
  return value;
}
inline std::uint32_t LoadBe32(const std::uint8_t* p) {
  std::uint32_t value;
  std::memcpy(&value, p, sizeof value);
  if constexpr (std::endian::native == std::endian::little) value = __builtin_bswap32(value);
  return value;
}

// Writes the low `bytes` (1..4) bytes of value big-endian at p.
inline void StoreBe(std::uint8_t* p, std::uint32_t value, std::size_t bytes) {
  for (std::size_t i = 0; i < bytes; ++i) {
    p[bytes - 1 - i] = static_cast<std::uint8_t>(value >> (8 * i));
  }
}
inline void StoreBe16(std::uint8_t* p, std::uint32_t value) { StoreBe(p, value, 2); }
inline void StoreBe32(std::uint8_t* p, std::uint32_t value) { StoreBe(p, value, 4); }

inline std::uint32_t LoadLe32(const std::uint8_t* p) {
  return static_cast<std::uint32_t>(p[0]) | static_cast<std::uint32_t>(p[1]) << 8 |
         static_cast<std::uint32_t>(p[2]) << 16 | static_cast<std::uint32_t>(p[3]) << 24;
}
inline void StoreLe32(std::uint8_t* p, std::uint32_t value) {
  for (std::size_t i = 0; i < 4; ++i) p[i] = static_cast<std::uint8_t>(value >> (8 * i));
}

}  // namespace sim
