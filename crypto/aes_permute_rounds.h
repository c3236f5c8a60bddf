// AES rounds from byte shuffles, in constant time: the same four round operations as the AES
// instructions (AESENC, AESENCLAST, AESDEC, AESDECLAST) on every 16-byte lane of a register, for
// processors without those instructions. No memory address and no branch depends on key or data:
// the S-box is looked up inside registers with the byte-shuffle instruction, 16 entries at a
// time, and the tables are always read whole.
//
// S-box lookup through the tower field (aes_tower_tables.h): each byte is split into nibbles,
// taken to the tower basis by two shuffles, inverted there with five shuffles of 16-entry tables
// of GF(16), and brought back (with the affine map) by two more: nine shuffles in all.
//
// Include inside an instruction-set target region that has SSSE3 (see aes_vector_lanes.h).
#pragma once

#include <cstdint>

#include "crypto/aes_tower_tables.h"
#include "crypto/aes_vector_lanes.h"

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

  // Every byte looked up in the box whose tower tables are given; encryption adds the affine
  // constant afterwards (see aes_tower_tables.h). Index bits 4-6 are ignored by the shuffle, but
  // bit 7 is not, so every nibble index is masked.
  AES_LANES_INLINE static Reg Substitute(Reg x, const aes_tower_detail::TowerTables& t) {
    const Reg nibble = Splat(0x0F);
    const Reg b = L::Xor(L::ByteShuffle(L::LoadRow(t.InLow), L::And(x, nibble)),
                         L::ByteShuffle(L::LoadRow(t.InHigh), L::And(L::WordShiftRight4(x), nibble)));
    const Reg i = L::And(b, nibble);
    const Reg k = L::And(L::WordShiftRight4(b), nibble);
    const Reg j = L::Xor(i, k);
    const Reg inverse = L::LoadRow(t.Inverse);
    const Reg ratio = L::ByteShuffle(L::LoadRow(t.Ratio), k);
    const Reg iak = L::Xor(L::ByteShuffle(inverse, i), ratio);
    const Reg jak = L::Xor(L::ByteShuffle(inverse, j), ratio);
    const Reg io = L::Xor(L::ByteShuffle(inverse, iak), j);
    const Reg jo = L::Xor(L::ByteShuffle(inverse, jak), i);
    return L::Xor(L::ByteShuffle(L::LoadRow(t.OutIo), io), L::ByteShuffle(L::LoadRow(t.OutJo), jo));
  }

  // The round key with the S-box's affine constant, which passes ShiftRows and MixColumns
  // unchanged (a column of equal bytes mixes to itself). The same for every register of a round,
  // so it is computed once per round.
  AES_LANES_INLINE static Reg KeyWithConstant(Reg k) {
    return L::Xor(k, Splat(static_cast<char>(AES_TOWER_ENCRYPT_CONSTANT)));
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
    const Reg boxed = Substitute(s, AES_TOWER_SBOX);
    const Reg mixed = MixColumns(L::ByteShuffle(boxed, ShiftRows()), L::ByteShuffle(boxed, ShiftRowsRotate1()));
    return L::Xor(mixed, KeyWithConstant(k));
  }

  AES_LANES_INLINE static Reg EncryptLast(Reg s, Reg k) {
    return L::Xor(L::ByteShuffle(Substitute(s, AES_TOWER_SBOX), ShiftRows()), KeyWithConstant(k));
  }

  // InvMixColumns as MixColumns after a_r += 4 (a_r + a_r+2): the inverse matrix factors into
  // the forward one times that cheaper one.
  AES_LANES_INLINE static Reg Decrypt(Reg s, Reg k) {
    const Reg boxed = Substitute(s, AES_TOWER_INV_SBOX);
    const Reg a = L::ByteShuffle(boxed, InvShiftRows());
    const Reg opposite = L::Xor(a, L::ByteShuffle(boxed, InvShiftRowsRotate2()));
    const Reg prepared = L::Xor(a, Times2(Times2(opposite)));
    return L::Xor(MixColumns(prepared, L::ByteShuffle(prepared, Rotate1())), k);
  }

  AES_LANES_INLINE static Reg DecryptLast(Reg s, Reg k) {
    return L::Xor(L::ByteShuffle(Substitute(s, AES_TOWER_INV_SBOX), InvShiftRows()), k);
  }
};

struct PermuteXmm : PermuteRounds<XmmLanes> {
  using Narrow = PermuteXmm;
  static constexpr uint32_t WIDE = 4;
};

}  // namespace
