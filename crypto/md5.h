// MD5 (RFC 1321) for the check values of the header sector and the key-transfer mask. A context
// lives on the caller's stack or in its record for one digest; nothing is allocated.
#pragma once

#include <cstdint>

constexpr uint32_t MD5_DIGEST_BYTES = 16;
constexpr uint32_t MD5_BLOCK_BYTES = 64;

struct Md5Context {
  uint32_t ChainState[4];               // chaining values A, B, C, D
  uint32_t BitCount[2];                 // message bits absorbed, modulo 2^64: low word first
  uint8_t BlockBuffer[MD5_BLOCK_BYTES]; // bytes of the current incomplete block
};

// Starts a digest: sets the initial chaining values and a zero bit count.
void Md5Init(Md5Context* context);

// Absorbs length bytes from input (at most 65535 per call; longer data takes several calls).
void Md5Update(Md5Context* context, const uint8_t* input, uint16_t length);

// Pads the message, writes the 16-byte digest to digest and then wipes every byte of context.
void Md5Final(uint8_t* digest, Md5Context* context);
