// CipherContext: one AES key ready for the sector and buffer ciphers: the key-size selector that
// picks the sector cipher's whitening, the round count, the zero-padded key and both schedules.
// It is plain data: it owns no memory, a zero-filled context is a valid empty one, and it needs
// no release other than CipherClear when its key must go.
//
// Publication. A device's contexts are rewritten by control requests while the read and write
// paths may be enciphering with them on another processor, without a lock. CipherInit therefore
// builds the new key aside and publishes it complete: while it rewrites the key fields, the old
// key stays readable in Standby, and Generation (odd while Standby is the current copy) tells the
// ciphers which copy to take. The ciphers copy the current key, check that Generation did not
// move meanwhile, and retry otherwise, so they never use half of one key and half of another and
// never wait for a writer. Writers of one context are serialised by WriterBusy.
#pragma once

#include <cstddef>
#include <cstdint>

#include "crypto/aes.h"
#include "crypto/secure_wipe.h"

// KeySize values.
constexpr uint8_t CIPHER_KEY_NONE = 0;  // no key loaded: the sector cipher leaves data untouched
constexpr uint8_t CIPHER_KEY_128 = 1;   // set up with 128 key bits: first whitening scheme
constexpr uint8_t CIPHER_KEY_WIDE = 2;  // set up with any other number (256, 192): second scheme

// The copy of the current key that the ciphers use while CipherInit rewrites the key fields.
// Eight-byte aligned, like the context, so that the ciphers can copy its schedules two words at a time.
struct alignas(8) CipherStandby {
  uint8_t KeySize;
  int32_t Rounds;
  uint32_t EncryptKeys[AES_SCHEDULE_WORDS];
  uint32_t DecryptKeys[AES_SCHEDULE_WORDS];
};

// Eight-byte aligned so that the ciphers can copy a schedule with eight-byte atomic loads (two words
// a load); the record is 1016 bytes either way, so a context directly behind another stays so.
struct alignas(8) CipherContext {
  // Belongs to the record that embeds the context (the header format of the medium in a device's
  // sector context). CipherInit neither reads nor writes it; CipherClear zeroes it.
  uint8_t HeaderFormat;
  uint8_t KeySize;  // CIPHER_KEY_NONE, CIPHER_KEY_128 or CIPHER_KEY_WIDE
  int32_t Rounds;   // 10, 12 or 14; 0 after an unsupported key size
  uint8_t Key[AES_MAX_KEY_BYTES];  // the key bytes given, then zero bytes up to 32
  uint32_t EncryptKeys[AES_SCHEDULE_WORDS];
  uint32_t DecryptKeys[AES_SCHEDULE_WORDS];
  // Publication state (see above); zero in a zero-filled context.
  uint32_t Generation;
  uint32_t WriterBusy;
  CipherStandby Standby;
};

// The device record relies on HeaderFormat being the first byte and KeySize the second.
static_assert(offsetof(CipherContext, HeaderFormat) == 0 && offsetof(CipherContext, KeySize) == 1);
static_assert(offsetof(CipherContext, EncryptKeys) % 8 == 0 && offsetof(CipherContext, DecryptKeys) % 8 == 0 &&
              offsetof(CipherContext, Standby) % 8 == 0 && offsetof(CipherStandby, EncryptKeys) % 8 == 0 &&
              offsetof(CipherStandby, DecryptKeys) % 8 == 0);

// Loads a key into a context, replacing whatever it held, and wipes the old key material.
//   context:   the context to set up; HeaderFormat is left as it is.
//   keyBits:   128, 192 or 256 (KeySize becomes 1 for 128, else 2; Rounds 10, 12 or 14).
//   key:       keyLength key bytes; a shorter key than keyBits / 8 is completed with zeros.
//   keyLength: 0 to 32 bytes (a negative count copies nothing; more than 32 copies 32).
// Runs at any IRQL; writers of one context wait briefly for each other, readers never wait.
void CipherInit(CipherContext* context, uint32_t keyBits, const uint8_t* key, int32_t keyLength);

// Drops the key: publishes an empty context (HeaderFormat and KeySize 0) and wipes every byte of
// key material, in a way the compiler cannot leave out. Safe while ciphers run on the context;
// use it rather than zeroing the record by hand, which would race with them and could undo a
// publication in progress.
void CipherClear(CipherContext* context);
