// The sector cipher: the on-medium format of the data area. Every 16-byte block of a sector is
// XORed with a whitening block made from the sector number and the block's place in the sector,
// then enciphered with AES. Blocks are independent, so any sector can be read or written alone.
//
// Whitening of block j (j = 0, 1, ... within the sector) of sector n:
//   KeySize 1 (128-bit keys): bytes 0-3 n big-endian, 4-7 the byte offset 16 x j big-endian,
//                             8-15 zero.
//   KeySize 2 (other keys):   T = n x sectorSize + j as a full 64-bit value; bytes 0-7 T
//                             little-endian, 8-11 zero, 12-13 "QX", 14-15 zero.
// Encryption is E(plaintext XOR W), decryption D(ciphertext) XOR W.
#pragma once

#include <cstdint>

#include "crypto/cipher_context.h"

// Enciphers sectorCount consecutive sectors.
//   context:     a loaded context; with KeySize 0 nothing at all is read or written.
//   output:      sectorCount x sectorSize bytes; may be the same buffer as input (in place).
//   input:       sectorCount x sectorSize bytes of plain data.
//   firstSector: the sector number n of the first sector; the next ones follow, wrapping at 2^32.
//   sectorCount: number of sectors; 0 does nothing.
//   sectorSize:  bytes per sector, a multiple of 512 (0 leaves every sector untouched). For any
//                other size only the whole 16-byte blocks inside each sector are processed.
// Returns true when the context held a key and the sectors were enciphered, false when it held
// none: then nothing was read or written, and output holds whatever it held before (for an
// in-place call, the plain data), so a caller must never send it on as ciphertext.
// Runs at any IRQL up to DISPATCH_LEVEL; allocates nothing and never modifies the context.
bool SectorEncrypt(const CipherContext* context, uint8_t* output, const uint8_t* input,
                   uint32_t firstSector, uint32_t sectorCount, uint32_t sectorSize);

// Deciphers sectorCount consecutive sectors in place in buffer; the other arguments as for
// SectorEncrypt. Decryption must be given the sector numbers that encryption was given. Returns
// false when the context held no key: the buffer still holds ciphertext and must not be handed
// on as plain data.
bool SectorDecrypt(const CipherContext* context, uint8_t* buffer, uint32_t firstSector,
                   uint32_t sectorCount, uint32_t sectorSize);
