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

#include "driver/filter_extension.h"
#include "platform/wdm.h"

constexpr ULONG KEYCHECK_MARKER_BYTES = 32;
inline constexpr char KEYCHECK_MARKER[KEYCHECK_MARKER_BYTES + 1] = "Encrypt Certification Signature1";
constexpr ULONG KEYCHECK_TIME = 32;
constexpr ULONG KEYCHECK_CHECKSUM = 40;
constexpr ULONG KEYCHECK_DATA_START = 44;

// Any IRQL. Writes the enciphered key-check block.
//   extension: SectorCipher already holds the new medium key, DataStartSector the new layout's
//              value; StampTime receives the local time written into the block.
//   block:     the 64 destination bytes, normally inside HeaderSector.
void BuildKeyCheckBlock(FilterExtension* extension, UCHAR* block);

// Any IRQL. Tests a candidate key against the key-check block of HeaderSector; the key is not
// installed and HeaderSector is not changed.
//   keyBits: 128 or 256; key: keyBits / 8 bytes.
// On acceptance takes DataStartSector back from the block (disk layout: also drops the cached
// first data sector; floppy layout: changes nothing). Returns true when the key is accepted.
bool TestKey(FilterExtension* extension, ULONG keyBits, const UCHAR* key);

// Any IRQL. True when dataStart, as a key-check block names it, can be where the data area of the
// disk or removable layout begins on a medium of sectorCount blocks: behind the header at LBA 0
// and before the medium's end. Any other value would send the host's writes onto the header or
// past the end, so a medium that names one is treated as damaged.
inline bool DataStartFitsMedium(ULONG dataStart, ULONG sectorCount) { return dataStart != 0 && dataStart < sectorCount; }
