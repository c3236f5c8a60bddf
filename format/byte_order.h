// Explicit byte-order loads and stores for CDBs, device answers (big-endian) and medium structures
// (little-endian). Medium and wire bytes are always read through these, never through a struct
// laid over a buffer.
#pragma once

#include "platform/wdm.h"

// Any IRQL. Reads the 16-bit big-endian value at bytes[0..1].
inline USHORT LoadBe16(const UCHAR* bytes) {
  return static_cast<USHORT>(static_cast<USHORT>(bytes[0]) << 8 | bytes[1]);
}
// Any IRQL. Reads the 24-bit big-endian value at bytes[0..2].
inline ULONG LoadBe24(const UCHAR* bytes) {
  return static_cast<ULONG>(bytes[0]) << 16 | static_cast<ULONG>(bytes[1]) << 8 | bytes[2];
}
// Any IRQL. Reads the 32-bit big-endian value at bytes[0..3].
inline ULONG LoadBe32(const UCHAR* bytes) {
  return static_cast<ULONG>(bytes[0]) << 24 | static_cast<ULONG>(bytes[1]) << 16 |
         static_cast<ULONG>(bytes[2]) << 8 | bytes[3];
}
// Any IRQL. Writes the low 16 bits of value big-endian at bytes[0..1].
inline void StoreBe16(UCHAR* bytes, ULONG value) {
  bytes[0] = static_cast<UCHAR>(value >> 8);
  bytes[1] = static_cast<UCHAR>(value);
}
// Any IRQL. Writes value big-endian at bytes[0..3].
inline void StoreBe32(UCHAR* bytes, ULONG value) {
  bytes[0] = static_cast<UCHAR>(value >> 24);
  bytes[1] = static_cast<UCHAR>(value >> 16);
  bytes[2] = static_cast<UCHAR>(value >> 8);
  bytes[3] = static_cast<UCHAR>(value);
}
// Any IRQL. Reads the 16-bit little-endian value at bytes[0..1].
inline USHORT LoadLe16(const UCHAR* bytes) {
  return static_cast<USHORT>(bytes[0] | static_cast<USHORT>(bytes[1]) << 8);
}
// Any IRQL. Writes the low 16 bits of value little-endian at bytes[0..1].
inline void StoreLe16(UCHAR* bytes, ULONG value) {
  bytes[0] = static_cast<UCHAR>(value);
  bytes[1] = static_cast<UCHAR>(value >> 8);
}
