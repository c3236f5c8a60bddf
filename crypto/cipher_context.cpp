// Setting up, publishing and dropping cipher contexts, and reading them without a lock.
//
// Writer (CipherInit, CipherClear), with writers of one context serialised by WriterBusy:
//   1. copy the current key fields into Standby;
//   2. Generation += 1 (odd): the ciphers now take Standby;
//   3. rewrite the key fields with the new key, built completely beforehand;
//   4. Generation += 1 (even): the ciphers take the key fields again;
//   5. wipe Standby, which held the old key.
// Every store that a cipher may read concurrently is an atomic release store, and the ciphers
// read with acquire loads, so a cipher that saw any byte of step 3 or 5 also sees the Generation
// change that preceded it and retries its copy.
#include "crypto/cipher_context.h"

#include <cstring>

#include "crypto/aes.h"
#include "crypto/aes_rounds.h"
#include "crypto/cipher_key_copy.h"

namespace {

template <typename T>
T LoadAcquire(const T* location) {
  return __atomic_load_n(location, __ATOMIC_ACQUIRE);
}

template <typename T>
T LoadRelaxed(const T* location) {
  return __atomic_load_n(location, __ATOMIC_RELAXED);
}

template <typename T>
void StoreRelease(T* location, T value) {
  __atomic_store_n(location, value, __ATOMIC_RELEASE);
}

template <typename T>
void CopyRelease(T* destination, const T* source, uint32_t count) {
  for (uint32_t i = 0; i < count; ++i) {
    StoreRelease(destination + i, source[i]);
  }
}

template <typename T>
void ZeroRelease(T* destination, uint32_t count) {
  for (uint32_t i = 0; i < count; ++i) {
    StoreRelease(destination + i, T{0});
  }
}

// Two schedule words as one eight-byte load or store; may_alias because the schedules are arrays of
// four-byte words.
using ScheduleWordPair = uint64_t __attribute__((may_alias));

// Copies words schedule words (44, 52 or 60: a multiple of four) from a published schedule with
// eight-byte atomic loads, two pairs a step. This copy is on every cipher call: one load per word
// cost more instructions than the copy's bytes warrant. Both schedules are eight-byte aligned (see
// cipher_context.h). The writers store single words; a load that sees half of a rewrite is caught
// by the Generation check like any other overlapped copy.
void CopySchedule(uint32_t* copy, const uint32_t* schedule, uint32_t words) {
  auto* to = reinterpret_cast<ScheduleWordPair*>(copy);
  const auto* from = reinterpret_cast<const ScheduleWordPair*>(schedule);
  for (uint32_t pair = 0; pair < words / 2; pair += 2) {
    to[pair] = LoadAcquire(from + pair);
    to[pair + 1] = LoadAcquire(from + pair + 1);
  }
}

// A complete key as CipherInit builds it aside before publishing it.
struct CipherKeyMaterial {
  uint8_t KeySize;
  int32_t Rounds;
  uint8_t Key[AES_MAX_KEY_BYTES];
  uint32_t EncryptKeys[AES_SCHEDULE_WORDS];
  uint32_t DecryptKeys[AES_SCHEDULE_WORDS];
};

void CpuRelax() {
#if defined(__x86_64__) || defined(__i386__)
  __builtin_ia32_pause();
#endif
}

// Writers hold WriterBusy only for the few hundred stores of a publication; readers never take it.
void LockWriters(CipherContext* context) {
  uint32_t expected = 0;
  while (!__atomic_compare_exchange_n(&context->WriterBusy, &expected, 1U, false, __ATOMIC_ACQUIRE, __ATOMIC_RELAXED)) {
    expected = 0;
    CpuRelax();
  }
}

void UnlockWriters(CipherContext* context) { StoreRelease(&context->WriterBusy, 0U); }

void PublishKey(CipherContext* context, const CipherKeyMaterial& fresh) {
  LockWriters(context);
  const uint32_t generation = LoadRelaxed(&context->Generation);
  CipherStandby& standby = context->Standby;
  StoreRelease(&standby.KeySize, LoadRelaxed(&context->KeySize));
  StoreRelease(&standby.Rounds, LoadRelaxed(&context->Rounds));
  CopyRelease(standby.EncryptKeys, context->EncryptKeys, AES_SCHEDULE_WORDS);
  CopyRelease(standby.DecryptKeys, context->DecryptKeys, AES_SCHEDULE_WORDS);
  StoreRelease(&context->Generation, generation + 1);

  StoreRelease(&context->KeySize, fresh.KeySize);
  StoreRelease(&context->Rounds, fresh.Rounds);
  CopyRelease(context->Key, fresh.Key, AES_MAX_KEY_BYTES);
  CopyRelease(context->EncryptKeys, fresh.EncryptKeys, AES_SCHEDULE_WORDS);
  CopyRelease(context->DecryptKeys, fresh.DecryptKeys, AES_SCHEDULE_WORDS);
  StoreRelease(&context->Generation, generation + 2);

  StoreRelease(&standby.KeySize, uint8_t{0});
  StoreRelease(&standby.Rounds, int32_t{0});
  ZeroRelease(standby.EncryptKeys, AES_SCHEDULE_WORDS);
  ZeroRelease(standby.DecryptKeys, AES_SCHEDULE_WORDS);
  UnlockWriters(context);
}

}  // namespace

void CipherInit(CipherContext* context, uint32_t keyBits, const uint8_t* key, int32_t keyLength) {
  // Zero-initialised, so schedule words a shorter key does not use replace those of an older,
  // longer key instead of leaving them behind.
  CipherKeyMaterial fresh{};
  fresh.KeySize = (keyBits == 128) ? CIPHER_KEY_128 : CIPHER_KEY_WIDE;
  if (keyLength > 0) {
    const uint32_t copied =
        (keyLength > static_cast<int32_t>(AES_MAX_KEY_BYTES)) ? AES_MAX_KEY_BYTES : static_cast<uint32_t>(keyLength);
    std::memcpy(fresh.Key, key, copied);
  }
  fresh.Rounds = AesSetEncryptKey(keyBits, fresh.EncryptKeys, fresh.Key);
  AesSetDecryptKey(keyBits, fresh.DecryptKeys, fresh.Key);
  PublishKey(context, fresh);
  SecureWipe(&fresh, sizeof fresh);
  // The expansions' temporaries (S-box inputs and outputs, schedule words) lie below this frame.
  SecureWipeStack<512>();
}

void CipherClear(CipherContext* context) {
  const CipherKeyMaterial empty{};
  PublishKey(context, empty);
  StoreRelease(&context->HeaderFormat, uint8_t{0});
}

bool CipherTakeKey(const CipherContext* context, CipherDirection direction, CipherKeyCopy* copy) {
  for (;;) {
    const uint32_t generation = LoadAcquire(&context->Generation);
    const bool fromStandby = (generation & 1U) != 0;
    const CipherStandby& standby = context->Standby;
    const uint32_t* schedule = (direction == CipherDirection::Encrypt)
                                   ? (fromStandby ? standby.EncryptKeys : context->EncryptKeys)
                                   : (fromStandby ? standby.DecryptKeys : context->DecryptKeys);
    copy->KeySize = LoadAcquire(fromStandby ? &standby.KeySize : &context->KeySize);
    copy->Rounds = LoadAcquire(fromStandby ? &standby.Rounds : &context->Rounds);
    const bool usable = IsAesRoundCount(copy->Rounds);
    if (usable) {
      CopySchedule(copy->Schedule, schedule, 4U * static_cast<uint32_t>(copy->Rounds + 1));
    }
    // The loads above are acquire loads, so this one cannot be satisfied before them: an
    // unchanged Generation means no publication overlapped the copy.
    if (LoadRelaxed(&context->Generation) == generation) {
      return usable;
    }
  }
}
