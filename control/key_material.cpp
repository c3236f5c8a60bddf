// Unmasking, wiping and accepting keys.
#include "control/key_material.h"

#include "control/control_request.h"
#include "crypto/secure_wipe.h"
#include "device/key_check.h"

KeyBuffer::~KeyBuffer() { SecureWipe(Bytes, sizeof Bytes); }

void UnmaskKey(const FilterExtension* extension, const UCHAR* maskedKey, ULONG keyBytes, KeyBuffer& key) {
  // Clamped to 32 so that copying never runs past key.Bytes.
  const ULONG copied = keyBytes < KEY_BUFFER_BYTES ? keyBytes : KEY_BUFFER_BYTES;
  RtlZeroMemory(key.Bytes, sizeof key.Bytes);
  RtlCopyMemory(key.Bytes, maskedKey, copied);
  // All 32 bytes are XORed, zero padding included, so bytes past keyBytes take mask bytes; byte
  // 20, for example, takes KeyMask[4].
  for (ULONG i = 0; i < KEY_BUFFER_BYTES; ++i) {
    key.Bytes[i] = static_cast<UCHAR>(key.Bytes[i] ^ extension->KeyMask[i % KEY_MASK_BYTES]);
  }
}

void WipeMaskedKey(PUCHAR maskedKey, ULONG keyBytes) { SecureWipe(maskedKey, keyBytes); }

void TakeMaskedKey(PIRP irp, ULONG offset, KeyBuffer& masked) {
  const ControlBuffer buffer = GetControlBuffer(irp);
  RtlZeroMemory(masked.Bytes, sizeof masked.Bytes);
  // Asks for at least one key byte; without it masked stays all zero.
  if (!InputHolds(buffer, offset + 1)) {
    return;
  }
  // InputHolds has made InputLength exceed offset, so this cannot wrap; a 40-byte key request at
  // offset 8 gives 32.
  const ULONG available = buffer.InputLength - offset;
  const ULONG bytes = available < KEY_BUFFER_BYTES ? available : KEY_BUFFER_BYTES;
  RtlCopyMemory(masked.Bytes, buffer.Data + offset, bytes);
  WipeMaskedKey(buffer.Data + offset, bytes);
}

ULONG AcceptKey(FilterExtension* extension, const KeyBuffer& key) {
  // 128 bits is tried first, so a key that passes both tests counts as 128-bit.
  if (TestKey(extension, 128, key.Bytes)) {
    return 128;
  }
  if (TestKey(extension, 256, key.Bytes)) {
    return 256;
  }
  return 0;
}
