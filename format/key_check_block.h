// The key-check block: 64 bytes of known content enciphered under the medium key and kept in the
// header sector. The medium never stores the key itself; a candidate key is accepted when it
// deciphers the block to the marker text with a zero checksum. The block also carries the local
// time of preparation and the first sector of the encrypted data area.
//
// Plain layout (multi-byte values little-endian):
//   0..31  marker "Encrypt Certification Signature1", no terminator
//   32..39 preparation time: u16 year, u8 month, day, hour, minute, second, weekday (0 = Sunday)
//   40..41 checksum: the 32 little-endian words of the block sum to zero modulo 65536
//   42..43 zero
//   44..47 DataStartSector (zero in the floppy layout)
//   48..63 zero
#pragma once

#include "crypto/cipher_context.h"
#include "format/header_layout.h"
#include "format/sector.h"
#include "platform/wdm.h"

constexpr ULONG KEYCHECK_MARKER_BYTES = 32;
inline constexpr char KEYCHECK_MARKER[KEYCHECK_MARKER_BYTES + 1] = "Encrypt Certification Signature1";
constexpr ULONG KEYCHECK_TIME = 32;
constexpr ULONG KEYCHECK_CHECKSUM = 40;
constexpr ULONG KEYCHECK_DATA_START = 44;

// Any IRQL. Writes the block enciphered under cipher into the KEY_CHECK_BLOCK_BYTES at block.
//   stamp:          the preparation time written into the block.
//   keepsDataStart: false in the floppy layout, whose block keeps the data start field zero.
//   dataStart:      the first sector of the encrypted data area.
void SealKeyCheckBlock(const CipherContext* cipher, const KeyStampTime& stamp, bool keepsDataStart, ULONG dataStart,
                       UCHAR* block);

// Any IRQL. Deciphers the KEY_CHECK_BLOCK_BYTES at block under a candidate key (keyBits 128 or 256,
// keyBits / 8 bytes at key) and tests it; nothing of the plain block is left behind. Returns true
// when the key is accepted, and then stores the block's data start field at *dataStart.
bool OpenKeyCheckBlock(ULONG keyBits, const UCHAR* key, const UCHAR* block, ULONG* dataStart);
