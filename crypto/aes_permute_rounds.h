// AES rounds from byte shuffles, in constant time: the same four round operations as the AES
// instructions (AESENC, AESENCLAST, AESDEC, AESDECLAST) on every 16-byte lane of a register, for
// processors without those instructions. No memory address and no branch depends on key or data:
// the S-box is looked up inside registers with the byte-shuffle instruction, 16 entries at a
// time, and the tables are always read whole.
//
// S-box lookup. Byte x = 16 hi + lo. For the bytes below 0x80 (hi 0..7), the shuffle index
// AddSaturate8(x, 0x70 - 16 h) keeps lo in its low four bits and has its top bit clear exactly
// when hi <= h; a shuffle returns zero for an index with the top bit set. XORing the shuffles of
// rows D_h = T_h ^ T_(h+1) (D_7 = T_7, T_h the 16 S-box entries of high nibble h) over h = 0..7
// therefore telescopes to T_hi[lo]. The bytes from 0x80 up take the same steps on x ^ 0x80 with
// the rows of the upper half, and each half yields zero for the other half's bytes.
//
// Include inside an instruction-set target region that has SSSE3 (see aes_vector_lanes.h).
#pragma once

#include <cstdint>

#include "crypto/aes_tables.h"
#include "crypto/aes_vector_lanes.h"

namespace aes_permute_detail {

// 16 telescoped rows, each 16 bytes repeated four times so that a register of any width loads
// its lanes' copies with one aligned load: rows 0-7 for the bytes below 0x80, 8-15 for the rest.
struct PermuteRows {
  alignas(64) uint8_t Row[16][64];
};

constexpr PermuteRows BuildPermuteRows(const aes_tables_detail::ByteTable& box) {
  PermuteRows rows{};
  for (uint32_t half = 0; half < 2; ++half) {
    for (uint32_t h = 0; h < 8; ++h) {
      for (uint32_t lo = 0; lo < 16; ++lo) {
        const uint32_t high = 8 * half + h;
        uint8_t entry = box[16 * high + lo];
        if (h < 7) {
          entry = static_cast<uint8_t>(entry ^ box[16 * (high + 1) + lo]);
        }
        for (uint32_t lane = 0; lane < 4; ++lane) {
          rows.Row[8 * half + h][16 * lane + lo] = entry;
        }
      }
    }
  }
  return rows;
}

}  // namespace aes_permute_detail

inline constexpr aes_permute_detail::PermuteRows AES_PERMUTE_SBOX_ROWS = aes_permute_detail::BuildPermuteRows(AES_SBOX);
inline constexpr aes_permute_detail::PermuteRows AES_PERMUTE_INV_SBOX_ROWS =
    aes_permute_detail::BuildPermuteRows(AES_INV_SBOX);

namespace {

// The rounds over the register operations of lanes L. State byte 4c + r holds row r of column c,
// as in the block's memory order.
template <typename L>
struct PermuteRounds : L {
  using Reg = typename L::Reg;

  AES_LANES_INLINE static Reg Splat(char byte) { return L::Broadcast(_mm_set1_epi8(byte)); }

  // Byte-shuffle patterns. ShiftRows: out(r, c) = in(r, c + r); its inverse: in(r, c - r).
  // RotateRows1/2: out(r, c) = in(r + 1, c) / in(r + 2, c) inside each column. The combined ones
  // apply the row rotation to the result of the (inverse) ShiftRows in one shuffle.
  AES_LANES_INLINE static Reg ShiftRows() {
    return L::Broadcast(_mm_setr_epi8(0, 5, 10, 15, 4, 9, 14, 3, 8, 13, 2, 7, 12, 1, 6, 11));
  }
  AES_LANES_INLINE static Reg ShiftRowsRotate1() {
    return L::Broadcast(_mm_setr_epi8(5, 10, 15, 0, 9, 14, 3, 4, 13, 2, 7, 8, 1, 6, 11, 12));
  }
  AES_LANES_INLINE static Reg InvShiftRows() {
    return L::Broadcast(_mm_setr_epi8(0, 13, 10, 7, 4, 1, 14, 11, 8, 5, 2, 15, 12, 9, 6, 3));
  }
  AES_LANES_INLINE static Reg InvShiftRowsRotate2() {
    return L::Broadcast(_mm_setr_epi8(10, 7, 0, 13, 14, 11, 4, 1, 2, 15, 8, 5, 6, 3, 12, 9));
  }
  AES_LANES_INLINE static Reg Rotate1() {
    return L::Broadcast(_mm_setr_epi8(1, 2, 3, 0, 5, 6, 7, 4, 9, 10, 11, 8, 13, 14, 15, 12));
  }
  AES_LANES_INLINE static Reg Rotate2() {
    return L::Broadcast(_mm_setr_epi8(2, 3, 0, 1, 6, 7, 4, 5, 10, 11, 8, 9, 14, 15, 12, 13));
  }

  // Every byte looked up in the 256-entry box whose telescoped rows are given (see above).
  AES_LANES_INLINE static Reg Substitute(Reg x, const aes_permute_detail::PermuteRows& rows) {
    const Reg upper = L::Xor(x, Splat(static_cast<char>(0x80)));
    Reg result = L::Xor(L::ByteShuffle(L::LoadRow(rows.Row[0]), L::AddSaturate8(x, Splat(0x70))),
                        L::ByteShuffle(L::LoadRow(rows.Row[8]), L::AddSaturate8(upper, Splat(0x70))));
#pragma GCC unroll 8
    for (int h = 1; h < 8; ++h) {
      const Reg offset = Splat(static_cast<char>(0x70 - 16 * h));
      result = L::Xor(result, L::ByteShuffle(L::LoadRow(rows.Row[h]), L::AddSaturate8(x, offset)));
      result = L::Xor(result, L::ByteShuffle(L::LoadRow(rows.Row[8 + h]), L::AddSaturate8(upper, offset)));
    }
    return result;
  }

  // Multiplication by x in GF(2^8), every byte.
  AES_LANES_INLINE static Reg Times2(Reg v) { return L::Xor(L::Add8(v, v), L::And(L::SignMask(v), Splat(0x1B))); }

  // MixColumns of a, given a1 = a with its rows rotated by one: out_r = 2 a_r + 3 a_r+1 +
  // a_r+2 + a_r+3 = 2 (a_r + a_r+1) + a_r+1 + (a_r+2 + a_r+3).
  AES_LANES_INLINE static Reg MixColumns(Reg a, Reg a1) {
    const Reg pairs = L::Xor(a, a1);
    return L::Xor(L::Xor(Times2(pairs), a1), L::ByteShuffle(pairs, Rotate2()));
  }

  AES_LANES_INLINE static Reg Encrypt(Reg s, Reg k) {
    const Reg boxed = Substitute(s, AES_PERMUTE_SBOX_ROWS);
    const Reg mixed = MixColumns(L::ByteShuffle(boxed, ShiftRows()), L::ByteShuffle(boxed, ShiftRowsRotate1()));
    return L::Xor(mixed, k);
  }

  AES_LANES_INLINE static Reg EncryptLast(Reg s, Reg k) {
    return L::Xor(L::ByteShuffle(Substitute(s, AES_PERMUTE_SBOX_ROWS), ShiftRows()), k);
  }

  // InvMixColumns as MixColumns after a_r += 4 (a_r + a_r+2): the inverse matrix factors into
  // the forward one times that cheaper one.
  AES_LANES_INLINE static Reg Decrypt(Reg s, Reg k) {
    const Reg boxed = Substitute(s, AES_PERMUTE_INV_SBOX_ROWS);
    const Reg a = L::ByteShuffle(boxed, InvShiftRows());
    const Reg opposite = L::Xor(a, L::ByteShuffle(boxed, InvShiftRowsRotate2()));
    const Reg prepared = L::Xor(a, Times2(Times2(opposite)));
    return L::Xor(MixColumns(prepared, L::ByteShuffle(prepared, Rotate1())), k);
  }

  AES_LANES_INLINE static Reg DecryptLast(Reg s, Reg k) {
    return L::Xor(L::ByteShuffle(Substitute(s, AES_PERMUTE_INV_SBOX_ROWS), InvShiftRows()), k);
  }
};

struct PermuteXmm : PermuteRounds<XmmLanes> {
  using Narrow = PermuteXmm;
  static constexpr uint32_t WIDE = 4;
};

}  // namespace
