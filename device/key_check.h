// The key-check block of the present medium's header copy: building it under the device's medium
// key with the current local time, and testing a candidate key against it. The block's bytes are
// format/key_check_block.h; this adds the device's layout rule and the data start it keeps.
#pragma once

#include "device/filter_extension.h"
#include "format/key_check_block.h"
#include "platform/wdm.h"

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
