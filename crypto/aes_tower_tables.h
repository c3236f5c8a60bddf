// The 16-entry tables of the S-box through the tower field, built at compile time from the
// S-box itself, and proved against it byte by byte (static_assert below).
//
// GF(2^8) is taken as GF(16)[Y] / (Y^2 + Y + 1/c): an element a = kY + i has two nibbles k and
// i of GF(16) (GF(16) is the subfield of the AES field spanned by a root w of w^4 + w + 1;
// nibble bit m stands for w^m). With D = k^2/c + ik + i^2 (never zero unless a is),
// a^-1 = (k Y + (i + k)) / D. With j = i + k, two nibbles each determine a GF(16)-linear part of
// a^-1, and each comes from one-nibble functions and XORs only:
//   io = 1 / (1/i + c/k) + j = cD / (k + ci)
//   jo = 1 / (1/j + c/k) + i = cD / (k + cj)
// so that (k + ci)/D = c/io and (k + cj)/D = c/jo, and a^-1 = (c/io) P + (c/jo) Q for the
// constants P = Y/c + 1/c^2 and Q = P + 1/c. Each 16-entry table is one byte shuffle:
//   InLow, InHigh  the change of basis from the AES byte (low and high nibble) to (k, i)
//                  (for decryption the inverse affine map first);
//   Ratio          c/k;  Inverse  1/n;
//   OutIo, OutJo   the parts of a^-1 back in the AES basis (for encryption with the affine map).
// A zero nibble makes 1/0 and c/0 "infinite": the entry 0x80, whose top bit makes a byte shuffle
// give zero (1/infinity = 0) and survives XOR with a nibble (infinity + n = infinity). Every
// case that meets it (i, k or j zero; a zero) still gives the right result, which the proof
// checks. The affine constant 0x63 of encryption is not in the tables, since both output
// lookups may give zero: the encryption rounds add it with the round key.
#pragma once

#include <cstdint>

#include "crypto/aes_tables.h"

namespace aes_tower_detail {

constexpr uint8_t Multiply(uint8_t a, uint8_t b) {
  uint8_t product = 0;
  for (int bit = 0; bit < 8; ++bit) {
    if ((b >> bit) & 1) product = static_cast<uint8_t>(product ^ a);
    a = static_cast<uint8_t>((a << 1) ^ ((a & 0x80) != 0 ? 0x1B : 0));
  }
  return product;
}

// a^254, so 0 maps to 0.
constexpr uint8_t Invert(uint8_t a) {
  uint8_t result = 1;
  for (int i = 0; i < 254; ++i) result = Multiply(result, a);
  return result;
}

// The tower basis inside the AES field: Embed[n] is nibble n of GF(16), Y the second
// coordinate's element, C the constant c (embedded), ToField the byte 16k + i as kY + i.
struct TowerBasis {
  uint8_t Embed[16];
  uint8_t C;
  uint8_t Y;
  uint8_t ToField[256];
  uint8_t FromField[256];
};

constexpr TowerBasis BuildTowerBasis() {
  TowerBasis basis{};
  uint8_t w = 2;
  while (static_cast<uint8_t>(Multiply(Multiply(w, w), Multiply(w, w)) ^ w ^ 1) != 0) ++w;
  for (uint32_t n = 0; n < 16; ++n) {
    uint8_t power = 1;
    for (uint32_t m = 0; m < 4; ++m) {
      if ((n >> m) & 1) basis.Embed[n] = static_cast<uint8_t>(basis.Embed[n] ^ power);
      power = Multiply(power, w);
    }
  }
  // The first c > 1 for which Y^2 + Y + 1/c has no root in GF(16), so is irreducible over it.
  for (uint32_t c = 2; c < 16 && basis.Y == 0; ++c) {
    const uint8_t nu = Invert(basis.Embed[c]);
    bool reducible = false;
    for (uint32_t n = 0; n < 16; ++n) {
      const uint8_t t = basis.Embed[n];
      reducible = reducible || static_cast<uint8_t>(Multiply(t, t) ^ t) == nu;
    }
    if (reducible) continue;
    basis.C = basis.Embed[c];
    for (uint32_t y = 2; y < 256; ++y) {
      const uint8_t t = static_cast<uint8_t>(y);
      if (static_cast<uint8_t>(Multiply(t, t) ^ t) == nu) {
        basis.Y = t;
        break;
      }
    }
  }
  for (uint32_t b = 0; b < 256; ++b) {
    const uint8_t field = static_cast<uint8_t>(basis.Embed[b & 15] ^ Multiply(basis.Embed[b >> 4], basis.Y));
    basis.ToField[b] = field;
    basis.FromField[field] = static_cast<uint8_t>(b);
  }
  return basis;
}

inline constexpr TowerBasis TOWER_BASIS = BuildTowerBasis();

// The nibble of a subfield element.
constexpr uint8_t NibbleOf(uint8_t element) {
  uint8_t nibble = 0;
  for (uint32_t n = 0; n < 16; ++n) {
    if (TOWER_BASIS.Embed[n] == element) nibble = static_cast<uint8_t>(n);
  }
  return nibble;
}

constexpr uint8_t INFINITE = 0x80;

// The tables up to the inversion (InLow, InHigh, Ratio, Inverse) and the two output tables of
// one direction, each repeated four times so that a register of any width loads its lanes'
// copies with one aligned load. A direction may have several outputs: the S-box times a
// constant, for the rounds' linear step.
struct TowerInput {
  alignas(64) uint8_t InLow[64];
  alignas(64) uint8_t InHigh[64];
  alignas(64) uint8_t Ratio[64];
  alignas(64) uint8_t Inverse[64];
};

struct TowerOutput {
  alignas(64) uint8_t OutIo[64];
  alignas(64) uint8_t OutJo[64];
};

constexpr void SetRow(uint8_t* row, uint32_t index, uint8_t value) {
  for (uint32_t lane = 0; lane < 4; ++lane) row[16 * lane + index] = value;
}

// Encryption: S(x) = A(x^-1) with the linear part of A taken from the S-box (A(z) = S(z^-1)).
// Decryption: InvS(x) = (A^-1(x))^-1 with A^-1(x) = (InvS(x))^-1.
constexpr TowerInput BuildTowerInput(bool encrypt) {
  const TowerBasis& basis = TOWER_BASIS;
  auto input = [&](uint32_t x) -> uint8_t { return basis.FromField[encrypt ? x : Invert(AES_INV_SBOX[x])]; };
  TowerInput tables{};
  for (uint32_t n = 0; n < 16; ++n) {
    SetRow(tables.InLow, n, input(n));
    SetRow(tables.InHigh, n, static_cast<uint8_t>(input(n << 4) ^ input(0)));
    const uint8_t inverse = Invert(basis.Embed[n]);
    SetRow(tables.Ratio, n, n == 0 ? INFINITE : NibbleOf(Multiply(basis.C, inverse)));
    SetRow(tables.Inverse, n, n == 0 ? INFINITE : NibbleOf(inverse));
  }
  return tables;
}

// The output of S (encrypt) or InvS, times factor.
constexpr TowerOutput BuildTowerOutput(bool encrypt, uint8_t factor) {
  const TowerBasis& basis = TOWER_BASIS;
  auto output = [&](uint8_t z) -> uint8_t {
    return Multiply(factor, encrypt ? static_cast<uint8_t>(AES_SBOX[Invert(z)] ^ 0x63) : z);
  };
  const uint8_t inverseC = Invert(basis.C);
  const uint8_t p = static_cast<uint8_t>(Multiply(basis.Y, inverseC) ^ Multiply(inverseC, inverseC));
  const uint8_t q = static_cast<uint8_t>(p ^ inverseC);
  TowerOutput tables{};
  for (uint32_t n = 0; n < 16; ++n) {
    // Index 0 never occurs: io and jo are zero only where D is, and D is zero only for a = 0,
    // which gives them the infinite value.
    const uint8_t part = Multiply(basis.C, Invert(basis.Embed[n]));
    SetRow(tables.OutIo, n, n == 0 ? 0 : output(Multiply(part, p)));
    SetRow(tables.OutJo, n, n == 0 ? 0 : output(Multiply(part, q)));
  }
  return tables;
}

// What a byte shuffle gives for one byte: zero where the index has its top bit set.
constexpr uint8_t Shuffle(const uint8_t* row, uint8_t index) { return (index & 0x80) != 0 ? 0 : row[index & 15]; }

// The lookup, byte by byte, with exactly the steps of the vector code; constant is what the
// rounds add afterwards.
constexpr uint8_t TowerSubstitute(const TowerInput& t, const TowerOutput& out, uint8_t x, uint8_t constant) {
  const uint8_t b = static_cast<uint8_t>(t.InLow[x & 15] ^ t.InHigh[x >> 4]);
  const uint8_t i = b & 15;
  const uint8_t k = b >> 4;
  const uint8_t j = i ^ k;
  const uint8_t ratio = t.Ratio[k];
  const uint8_t iak = static_cast<uint8_t>(t.Inverse[i] ^ ratio);
  const uint8_t jak = static_cast<uint8_t>(t.Inverse[j] ^ ratio);
  const uint8_t io = static_cast<uint8_t>(Shuffle(t.Inverse, iak) ^ j);
  const uint8_t jo = static_cast<uint8_t>(Shuffle(t.Inverse, jak) ^ i);
  return static_cast<uint8_t>(Shuffle(out.OutIo, io) ^ Shuffle(out.OutJo, jo) ^ constant);
}

constexpr bool GivesTheBox(const TowerInput& input, const TowerOutput& output, const aes_tables_detail::ByteTable& box,
                           uint8_t factor, uint8_t constant) {
  for (uint32_t x = 0; x < 256; ++x) {
    if (TowerSubstitute(input, output, static_cast<uint8_t>(x), constant) != Multiply(factor, box[x])) return false;
  }
  return true;
}

}  // namespace aes_tower_detail

inline constexpr uint8_t AES_TOWER_ENCRYPT_CONSTANT = 0x63;
inline constexpr aes_tower_detail::TowerInput AES_TOWER_SBOX_IN = aes_tower_detail::BuildTowerInput(true);
inline constexpr aes_tower_detail::TowerOutput AES_TOWER_SBOX_OUT = aes_tower_detail::BuildTowerOutput(true, 1);
inline constexpr aes_tower_detail::TowerInput AES_TOWER_INV_SBOX_IN = aes_tower_detail::BuildTowerInput(false);
inline constexpr aes_tower_detail::TowerOutput AES_TOWER_INV_SBOX_OUT = aes_tower_detail::BuildTowerOutput(false, 1);
// The inverse S-box times 4 and times 5, for InvMixColumns (see aes_permute_rounds.h).
inline constexpr aes_tower_detail::TowerOutput AES_TOWER_INV_SBOX_OUT_4 = aes_tower_detail::BuildTowerOutput(false, 4);
inline constexpr aes_tower_detail::TowerOutput AES_TOWER_INV_SBOX_OUT_5 = aes_tower_detail::BuildTowerOutput(false, 5);

static_assert(aes_tower_detail::GivesTheBox(AES_TOWER_SBOX_IN, AES_TOWER_SBOX_OUT, AES_SBOX, 1,
                                            AES_TOWER_ENCRYPT_CONSTANT),
              "the tower-field tables must give the S-box");
static_assert(aes_tower_detail::GivesTheBox(AES_TOWER_INV_SBOX_IN, AES_TOWER_INV_SBOX_OUT, AES_INV_SBOX, 1, 0),
              "the tower-field tables must give the inverse S-box");
static_assert(aes_tower_detail::GivesTheBox(AES_TOWER_INV_SBOX_IN, AES_TOWER_INV_SBOX_OUT_4, AES_INV_SBOX, 4, 0),
              "the tower-field tables must give 4 times the inverse S-box");
static_assert(aes_tower_detail::GivesTheBox(AES_TOWER_INV_SBOX_IN, AES_TOWER_INV_SBOX_OUT_5, AES_INV_SBOX, 5, 0),
              "the tower-field tables must give 5 times the inverse S-box");
