// BufferEncrypt and BufferDecrypt: AES in electronic-codebook mode over whole 16-byte blocks.
#include "crypto/buffer_cipher.h"

#include "crypto/aes_backend.h"
#include "crypto/cipher_key_copy.h"

namespace {

void RunBufferCipher(const CipherContext* context, CipherDirection direction, uint8_t* output,
                     const uint8_t* input, uint32_t length) {
  // Integer division drops a partial block: 40 bytes give 2 blocks and the last 8 bytes stay
  // untouched, while fewer than 16 return before any key is read.
  const uint32_t blockCount = length / AES_BLOCK_BYTES;
  if (blockCount == 0) {
    return;
  }
  CipherKeyCopy key;
  // On false the context holds no usable schedule and output is left as it was.
  if (CipherTakeKey(context, direction, &key)) {
    const AesBackend& backend = AesSelectBackend();
    if (direction == CipherDirection::Encrypt) {
      backend.EcbEncrypt(key.Schedule, key.Rounds, output, input, blockCount);
    } else {
      backend.EcbDecrypt(key.Schedule, key.Rounds, output, input, blockCount);
    }
  }
  // Runs on both paths, so the private key copy never outlives the call on the stack.
  SecureWipe(&key, sizeof key);
}

}  // namespace

void BufferEncrypt(const CipherContext* context, uint8_t* output, const uint8_t* input, uint32_t length) {
  RunBufferCipher(context, CipherDirection::Encrypt, output, input, length);
}

void BufferDecrypt(const CipherContext* context, uint8_t* output, const uint8_t* input, uint32_t length) {
  RunBufferCipher(context, CipherDirection::Decrypt, output, input, length);
}
