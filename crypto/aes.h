// AES (Rijndael with a 128-bit block) for 128-, 192- and 256-bit keys: the two key expansions and
// the single-block operations. Blocks are handled as four big-endian 32-bit words whatever the
// byte order of the processor; schedules are native words that never leave memory.
#pragma once

#include <cstdint>

constexpr uint32_t AES_BLOCK_BYTES = 16;
constexpr uint32_t AES_MAX_KEY_BYTES = 32;
constexpr uint32_t AES_SCHEDULE_WORDS = 60;  // room for 14 rounds: 4 x (14 + 1) words

// Round counts of the three key sizes.
constexpr int32_t AES_ROUNDS_128 = 10;
constexpr int32_t AES_ROUNDS_192 = 12;
constexpr int32_t AES_ROUNDS_256 = 14;

// Expands a key for encryption.
//   keyBits:  128, 192 or 256.
//   schedule: AES_SCHEDULE_WORDS words; 4 x (rounds + 1) of them are written, the rest kept.
//   key:      keyBits / 8 key bytes (32 bytes for an unsupported keyBits).
// Returns the round count 10, 12 or 14. An unsupported keyBits writes the first eight words from
// the first 32 key bytes and returns 0: that schedule is not an AES schedule.
int32_t AesSetEncryptKey(uint32_t keyBits, uint32_t* schedule, const uint8_t* key);

// Expands a key for the equivalent inverse cipher (round keys in reverse order, the inner ones
// passed through InvMixColumns). Arguments as for AesSetEncryptKey; the round count is the one
// AesSetEncryptKey returns for the same keyBits.
void AesSetDecryptKey(uint32_t keyBits, uint32_t* schedule, const uint8_t* key);

// Enciphers one 16-byte block.
//   schedule: an encryption schedule from AesSetEncryptKey.
//   rounds:   its round count (10, 12 or 14; any other count leaves output untouched).
//   input, output: 16 bytes each; they may be the same block.
void AesEncryptBlock(const uint32_t* schedule, int32_t rounds, const uint8_t* input, uint8_t* output);

// Deciphers one 16-byte block with a decryption schedule from AesSetDecryptKey; otherwise as
// AesEncryptBlock.
void AesDecryptBlock(const uint32_t* schedule, int32_t rounds, const uint8_t* input, uint8_t* output);
