// The constant tables of the table-driven AES, computed at compile time from the field GF(2^8)
// with the AES polynomial x^8 + x^4 + x^3 + x + 1, so no table is typed in by hand. They are
// read-only data that lives in the image: usable at any IRQL.
//
// Words are big-endian views of four state bytes (the first byte is the most significant).
//   AES_TE0[x] = (2*S[x], S[x], S[x], 3*S[x]); AES_TE1..3 are AES_TE0 rotated right by 8, 16, 24.
//   AES_TD0[x] = (14*Si[x], 9*Si[x], 13*Si[x], 11*Si[x]); AES_TD1..3 its right rotations.
//   AES_TE4[x] = S[x] in all four bytes, AES_TD4[x] = Si[x] in all four bytes (last rounds and
//   the key expansion).
#pragma once

#include <array>
#include <cstdint>

namespace aes_tables_detail {

using ByteTable = std::array<uint8_t, 256>;
using WordTable = std::array<uint32_t, 256>;

constexpr uint8_t GfMultiply(uint8_t a, uint8_t b) {
  uint32_t product = 0;
  uint32_t x = a;
  for (uint32_t bits = b; bits != 0; bits >>= 1) {
    if ((bits & 1U) != 0) {
      product ^= x;
    }
    x = (x << 1) ^ (((x & 0x80U) != 0) ? 0x11BU : 0U);
  }
  return static_cast<uint8_t>(product);
}

constexpr uint8_t RotateByteLeft(uint8_t value, uint32_t count) {
  return static_cast<uint8_t>((value << count) | (value >> (8 - count)));
}

// S[x] = affine transform of the multiplicative inverse of x (0 maps to 0 before the transform).
// The inverses come from powers of the generator 3: inverse(3^k) = 3^(255 - k).
constexpr ByteTable BuildSbox() {
  ByteTable power{};
  ByteTable logarithm{};
  uint8_t value = 1;
  for (uint32_t k = 0; k < 255; ++k) {
    power[k] = value;
    logarithm[value] = static_cast<uint8_t>(k);
    value = GfMultiply(value, 3);
  }
  ByteTable sbox{};
  for (uint32_t x = 0; x < 256; ++x) {
    const uint8_t inverse = (x == 0) ? 0 : power[(255U - logarithm[x]) % 255U];
    sbox[x] = static_cast<uint8_t>(inverse ^ RotateByteLeft(inverse, 1) ^ RotateByteLeft(inverse, 2) ^
                                   RotateByteLeft(inverse, 3) ^ RotateByteLeft(inverse, 4) ^ 0x63U);
  }
  return sbox;
}

constexpr ByteTable InvertTable(const ByteTable& table) {
  ByteTable inverse{};
  for (uint32_t x = 0; x < 256; ++x) {
    inverse[table[x]] = static_cast<uint8_t>(x);
  }
  return inverse;
}

constexpr uint32_t PackWord(uint8_t b3, uint8_t b2, uint8_t b1, uint8_t b0) {
  return (uint32_t{b3} << 24) | (uint32_t{b2} << 16) | (uint32_t{b1} << 8) | uint32_t{b0};
}

constexpr uint32_t RotateWordRight(uint32_t word, uint32_t count) {
  return (count == 0) ? word : ((word >> count) | (word << (32 - count)));
}

// One column-mixing table: for each x the four products coefficient[i] * box[x], rotated right.
constexpr WordTable BuildMixTable(const ByteTable& box, std::array<uint8_t, 4> coefficient, uint32_t rotation) {
  WordTable table{};
  for (uint32_t x = 0; x < 256; ++x) {
    const uint8_t s = box[x];
    const uint32_t word = PackWord(GfMultiply(coefficient[0], s), GfMultiply(coefficient[1], s),
                                   GfMultiply(coefficient[2], s), GfMultiply(coefficient[3], s));
    table[x] = RotateWordRight(word, rotation);
  }
  return table;
}

constexpr WordTable BuildReplicatedTable(const ByteTable& box) {
  WordTable table{};
  for (uint32_t x = 0; x < 256; ++x) {
    table[x] = PackWord(box[x], box[x], box[x], box[x]);
  }
  return table;
}

constexpr std::array<uint8_t, 4> ENCRYPT_COEFFICIENTS{2, 1, 1, 3};
constexpr std::array<uint8_t, 4> DECRYPT_COEFFICIENTS{14, 9, 13, 11};

}  // namespace aes_tables_detail

inline constexpr aes_tables_detail::ByteTable AES_SBOX = aes_tables_detail::BuildSbox();
inline constexpr aes_tables_detail::ByteTable AES_INV_SBOX = aes_tables_detail::InvertTable(AES_SBOX);

alignas(64) inline constexpr aes_tables_detail::WordTable AES_TE0 =
    aes_tables_detail::BuildMixTable(AES_SBOX, aes_tables_detail::ENCRYPT_COEFFICIENTS, 0);
alignas(64) inline constexpr aes_tables_detail::WordTable AES_TE1 =
    aes_tables_detail::BuildMixTable(AES_SBOX, aes_tables_detail::ENCRYPT_COEFFICIENTS, 8);
alignas(64) inline constexpr aes_tables_detail::WordTable AES_TE2 =
    aes_tables_detail::BuildMixTable(AES_SBOX, aes_tables_detail::ENCRYPT_COEFFICIENTS, 16);
alignas(64) inline constexpr aes_tables_detail::WordTable AES_TE3 =
    aes_tables_detail::BuildMixTable(AES_SBOX, aes_tables_detail::ENCRYPT_COEFFICIENTS, 24);
alignas(64) inline constexpr aes_tables_detail::WordTable AES_TE4 = aes_tables_detail::BuildReplicatedTable(AES_SBOX);

alignas(64) inline constexpr aes_tables_detail::WordTable AES_TD0 =
    aes_tables_detail::BuildMixTable(AES_INV_SBOX, aes_tables_detail::DECRYPT_COEFFICIENTS, 0);
alignas(64) inline constexpr aes_tables_detail::WordTable AES_TD1 =
    aes_tables_detail::BuildMixTable(AES_INV_SBOX, aes_tables_detail::DECRYPT_COEFFICIENTS, 8);
alignas(64) inline constexpr aes_tables_detail::WordTable AES_TD2 =
    aes_tables_detail::BuildMixTable(AES_INV_SBOX, aes_tables_detail::DECRYPT_COEFFICIENTS, 16);
alignas(64) inline constexpr aes_tables_detail::WordTable AES_TD3 =
    aes_tables_detail::BuildMixTable(AES_INV_SBOX, aes_tables_detail::DECRYPT_COEFFICIENTS, 24);
alignas(64) inline constexpr aes_tables_detail::WordTable AES_TD4 =
    aes_tables_detail::BuildReplicatedTable(AES_INV_SBOX);

// Round constants of the key expansion: the powers x^0 .. x^9 of the field, each in the most
// significant byte of its word (0x01, 0x02, ..., 0x80, 0x1B, 0x36).
inline constexpr std::array<uint32_t, 10> AES_RCON = [] {
  std::array<uint32_t, 10> rcon{};
  uint8_t power = 1;
  for (uint32_t& word : rcon) {
    word = uint32_t{power} << 24;
    power = aes_tables_detail::GfMultiply(power, 2);
  }
  return rcon;
}();
