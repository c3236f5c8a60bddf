// SectorEncrypt and SectorDecrypt: choose the whitening scheme once per call from the context's
// KeySize and hand the whole run of sectors to the AES backend.
#include "crypto/sector_cipher.h"

#include "crypto/aes_backend.h"
#include "crypto/cipher_key_copy.h"

namespace {

// Takes the context's current key for a sector operation. False when the context holds no key
// (KeySize other than 1 or 2) or no usable schedule: then the operation touches nothing.
bool TakeSectorKey(const CipherContext* context, CipherDirection direction, CipherKeyCopy* copy,
                   WhiteningScheme* scheme) {
  const bool usable = CipherTakeKey(context, direction, copy);
  if (copy->KeySize == CIPHER_KEY_128) {
    *scheme = WhiteningScheme::SectorOffset;
  } else if (copy->KeySize == CIPHER_KEY_WIDE) {
    *scheme = WhiteningScheme::ByteAddress;
  } else {
    return false;
  }
  return usable;
}

}  // namespace

bool SectorEncrypt(const CipherContext* context, uint8_t* output, const uint8_t* input, uint32_t firstSector,
                   uint32_t sectorCount, uint32_t sectorSize) {
  CipherKeyCopy key;
  WhiteningScheme scheme{};
  const bool keyed = TakeSectorKey(context, CipherDirection::Encrypt, &key, &scheme);
  if (keyed && sectorCount != 0 && sectorSize != 0) {
    AesSelectBackend().SectorEncrypt(key.Schedule, key.Rounds, scheme, output, input, firstSector, sectorCount,
                                     sectorSize);
  }
  SecureWipe(&key, sizeof key);
  return keyed;
}

bool SectorDecrypt(const CipherContext* context, uint8_t* buffer, uint32_t firstSector, uint32_t sectorCount,
                   uint32_t sectorSize) {
  CipherKeyCopy key;
  WhiteningScheme scheme{};
  const bool keyed = TakeSectorKey(context, CipherDirection::Decrypt, &key, &scheme);
  if (keyed && sectorCount != 0 && sectorSize != 0) {
    AesSelectBackend().SectorDecrypt(key.Schedule, key.Rounds, scheme, buffer, firstSector, sectorCount,
                                     sectorSize);
  }
  SecureWipe(&key, sizeof key);
  return keyed;
}
