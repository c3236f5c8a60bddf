// The buffer cipher: AES in electronic-codebook mode for small metadata blocks (the key-check
// block and the note block of the header sector). Each 16-byte block is enciphered by itself with
// the context's key and round count; there is no whitening, IV or chaining, and KeySize is ignored.
#pragma once

#include <cstdint>

#include "crypto/cipher_context.h"

// Enciphers length bytes.
//   context: a context set up by CipherInit (one that never was leaves output untouched).
//   output:  length bytes; either the same buffer as input or not overlapping it.
//   input:   length bytes.
//   length:  a multiple of 16; a trailing part shorter than 16 bytes is left untouched.
void BufferEncrypt(const CipherContext* context, uint8_t* output, const uint8_t* input, uint32_t length);

// Deciphers length bytes; arguments as for BufferEncrypt.
void BufferDecrypt(const CipherContext* context, uint8_t* output, const uint8_t* input, uint32_t length);
