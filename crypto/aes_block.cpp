// Single-block AES, for callers that need one block at a time; the bulk ciphers use the
// backend's runs directly.
#include "crypto/aes.h"
#include "crypto/aes_backend.h"
#include "crypto/aes_rounds.h"

void AesEncryptBlock(const uint32_t* schedule, int32_t rounds, const uint8_t* input, uint8_t* output) {
  if (IsAesRoundCount(rounds)) {
    AesSelectBackend().EcbEncrypt(schedule, rounds, output, input, 1);
  }
}

void AesDecryptBlock(const uint32_t* schedule, int32_t rounds, const uint8_t* input, uint8_t* output) {
  if (IsAesRoundCount(rounds)) {
    AesSelectBackend().EcbDecrypt(schedule, rounds, output, input, 1);
  }
}
