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

  // The two indices io and jo of the tower-field inversion (see aes_tower_tables.h) of every
  // byte, which the output tables turn into the S-box (times a constant).
  struct Inverted {
    Reg Io;
    Reg Jo;
  };

  // Index bits 4-6 are ignored by the shuffle, but bit 7 is not, so every nibble index is masked.
  AES_LANES_INLINE static Inverted Invert(Reg x, const aes_tower_detail::TowerInput& t) {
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
    return {L::Xor(L::ByteShuffle(inverse, iak), j), L::Xor(L::ByteShuffle(inverse, jak), i)};
  }

  AES_LANES_INLINE static Reg Output(Inverted v, const aes_tower_detail::TowerOutput& t) {
    return L::Xor(L::ByteShuffle(L::LoadRow(t.OutIo), v.Io), L::ByteShuffle(L::LoadRow(t.OutJo), v.Jo));
  }

  AES_LANES_INLINE static Reg Substitute(Reg x, const aes_tower_detail::TowerInput& in,
                                         const aes_tower_detail::TowerOutput& out) {
    return Output(Invert(x, in), out);
  }

  // Multiplication by x in GF(2^8), every byte, plus the constant 0x1B: the shuffle of a row of
  // 0x1B by v gives 0x1B where v's top bit is clear and zero where it is set. Sparing the
  // comparison and mask this way leaves a constant in every byte, which the rounds cancel with
  // the round key (see RoundKey).
  AES_LANES_INLINE static Reg Times2Plus1B(Reg v) {
    return L::Xor(L::Add8(v, v), L::ByteShuffle(Splat(TIMES2_OFFSET), v));
  }

  // MixColumns of a, given a1 = a with its rows rotated by one: out_r = 2 a_r + 3 a_r+1 +
  // a_r+2 + a_r+3 = 2 (a_r + a_r+1) + a_r+1 + (a_r+2 + a_r+3). Adding a constant c to every
  // byte of a (and a1) adds c to every byte of the result; the doubling adds 0x1B.
  AES_LANES_INLINE static Reg MixColumns(Reg a, Reg a1) {
    const Reg pairs = L::Xor(a, a1);
    return L::Xor(L::Xor(Times2Plus1B(pairs), a1), L::ByteShuffle(pairs, Rotate2()));
  }

  // Constants the rounds leave in every byte, cancelled through the round key: a column of equal
  // bytes passes ShiftRows and MixColumns unchanged, so each stays a constant to the round's end.
  // Encryption: the S-box's affine constant, and the doubling's. Decryption: the doubling's.
  static constexpr char TIMES2_OFFSET = 0x1B;
  static constexpr char ENCRYPT_OFFSET = static_cast<char>(AES_TOWER_ENCRYPT_CONSTANT ^ 0x1B);
  static constexpr char ENCRYPT_LAST_OFFSET = static_cast<char>(AES_TOWER_ENCRYPT_CONSTANT);
  static constexpr char DECRYPT_OFFSET = 0x1B;

  // The same for every register of a round, so computed once per round.
  AES_LANES_INLINE static Reg RoundKey(Reg k, char offset) { return L::Xor(k, Splat(offset)); }

  AES_LANES_INLINE static Reg Encrypt(Reg s, Reg k) {
    const Reg boxed = Substitute(s, AES_TOWER_SBOX_IN, AES_TOWER_SBOX_OUT);
    const Reg mixed = MixColumns(L::ByteShuffle(boxed, ShiftRows()), L::ByteShuffle(boxed, ShiftRowsRotate1()));
    return L::Xor(mixed, RoundKey(k, ENCRYPT_OFFSET));
  }

  AES_LANES_INLINE static Reg EncryptLast(Reg s, Reg k) {
    const Reg boxed = Substitute(s, AES_TOWER_SBOX_IN, AES_TOWER_SBOX_OUT);
    return L::Xor(L::ByteShuffle(boxed, ShiftRows()), RoundKey(k, ENCRYPT_LAST_OFFSET));
  }

  // InvMixColumns as MixColumns after a_r += 4 (a_r + a_r+2): the inverse matrix factors into
  // the forward one times that cheaper one. Its input 5 a_r + 4 a_r+2 comes from the output
  // tables for 5 and 4 times the inverse S-box.
  AES_LANES_INLINE static Reg Decrypt(Reg s, Reg k) {
    const Inverted inverted = Invert(s, AES_TOWER_INV_SBOX_IN);
    const Reg prepared = L::Xor(L::ByteShuffle(Output(inverted, AES_TOWER_INV_SBOX_OUT_5), InvShiftRows()),
                                L::ByteShuffle(Output(inverted, AES_TOWER_INV_SBOX_OUT_4), InvShiftRowsRotate2()));
    return L::Xor(MixColumns(prepared, L::ByteShuffle(prepared, Rotate1())), RoundKey(k, DECRYPT_OFFSET));
  }

  AES_LANES_INLINE static Reg DecryptLast(Reg s, Reg k) {
    return L::Xor(L::ByteShuffle(Substitute(s, AES_TOWER_INV_SBOX_IN, AES_TOWER_INV_SBOX_OUT), InvShiftRows()), k);
  }
};

// Eight blocks in flight: one block's round is a long chain of dependent steps, and more
// independent chains keep the shuffle and logic units busy. Measured against four: encryption
// with 128-bit keys about 14% faster, with 256-bit keys about 7% slower, decryption the same.
struct PermuteXmm : PermuteRounds<XmmLanes> {
  using Narrow = PermuteXmm;
  static constexpr uint32_t WIDE = 8;
};

}  // namespace
