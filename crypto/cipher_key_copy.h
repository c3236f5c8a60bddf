// How the ciphers read a context that CipherInit may be rewriting at the same moment: they take a
// private copy of the current key (see the publication note in cipher_context.h), use the copy,
// and wipe it before returning.
#pragma once

#include <cstddef>
#include <cstdint>

#include "crypto/aes.h"
#include "crypto/cipher_context.h"

enum class CipherDirection : uint8_t { Encrypt, Decrypt };

// A cipher's private copy of one schedule of the current key (aligned like the context's schedules,
// which are copied into it eight bytes at a time).
struct alignas(8) CipherKeyCopy {
  uint8_t KeySize;
  int32_t Rounds;
  uint32_t Schedule[AES_SCHEDULE_WORDS];
};
static_assert(offsetof(CipherKeyCopy, Schedule) % 8 == 0);

// Copies KeySize, Rounds and the schedule of direction from the context's current key into copy.
// Returns true when Rounds is 10, 12 or 14 (the schedule was copied), false when the context holds
// no usable schedule (then only KeySize and Rounds are set). The caller wipes the copy after use.
bool CipherTakeKey(const CipherContext* context, CipherDirection direction, CipherKeyCopy* copy);
