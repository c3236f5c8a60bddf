// Keys as they arrive in control requests: masked with the key-transfer mask, unmasked into a
// buffer that is wiped when the operation is done with it, and accepted by the key test of the
// medium's key-check block.
#pragma once

#include "control/control_codes.h"
#include "device/filter_extension.h"
#include "platform/wdm.h"

// A key in the clear, held only for the duration of one operation. The destructor wipes it, so
// that no return path leaves key material on the stack.
class KeyBuffer {
 public:
  KeyBuffer() { RtlZeroMemory(Bytes, sizeof Bytes); }
  ~KeyBuffer();
  KeyBuffer(const KeyBuffer&) = delete;
  KeyBuffer& operator=(const KeyBuffer&) = delete;

  UCHAR Bytes[KEY_BUFFER_BYTES];
};

// Any IRQL. Unmasks a key: copies keyBytes (at most 32) bytes of maskedKey into key, whose other
// bytes stay zero, then XORs byte i of all 32 with KeyMask[i mod 16], so a mask of zeros (before
// any SET_KEY_MASK) takes the key as sent.
void UnmaskKey(const FilterExtension* extension, const UCHAR* maskedKey, ULONG keyBytes, KeyBuffer& key);

// Any IRQL. Moves the masked key of a key request out of irp's system buffer before anything else
// looks at the request: copies up to 32 bytes from offset (as many as the input holds) into masked
// and wipes them in the buffer, so that no refusal, whatever its reason, leaves the key behind.
void TakeMaskedKey(PIRP irp, ULONG offset, KeyBuffer& masked);

// Any IRQL. Overwrites the masked key a request carried in the system buffer, which together with
// the mask kept in the device record would give the key away once the buffer is freed.
void WipeMaskedKey(PUCHAR maskedKey, ULONG keyBytes);

// Any IRQL. Tests key against the key-check block of the header copy, first as a 128-bit key (its
// first 16 bytes), then as a 256-bit key. Returns the accepted size in bits (the key test then has
// taken DataStartSector back from the block), or 0 when neither size opens the medium.
ULONG AcceptKey(FilterExtension* extension, const KeyBuffer& key);
