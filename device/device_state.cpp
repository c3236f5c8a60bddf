// UsesDiskLayout, SetDeviceState, RelockDevice and ResetMediumState, and the steps control
// operations take to change the key and state safely. The public routines take StateLock and
// bracket their change in one step of KeyGeneration; the routines in the anonymous namespace expect
// the lock held.
#include "device/device_state.h"

#include "crypto/cipher_context.h"
#include "crypto/secure_wipe.h"

bool UsesDiskLayout(const FilterExtension* extension) {
  switch (extension->State) {
    case STATE_DISK_LOCKED:
    case STATE_DISK_UNLOCKED:
      return true;
    case STATE_REMOVABLE_LOCKED:
    case STATE_REMOVABLE_UNLOCKED:
    case STATE_FLOPPY_LOCKED:
    case STATE_FLOPPY_UNLOCKED:
      return false;
    // Only STATE_DISK_LOCKED and STATE_DISK_UNLOCKED say "disk layout" outright; the removable and
    // floppy pairs never use it whatever the flags say.
    default:
      // States 0 and 1, and any value outside the named ones, have no header to go by, so the
      // device decides: without FLAG_REMOVABLE it is a disk.
      return (extension->Flags & FLAG_REMOVABLE) == 0;
  }
}

namespace {

// The bits that describe the device rather than the medium; ForgetMedium keeps only these, so
// every owed event bit goes with the medium.
constexpr UCHAR DEVICE_FLAGS = FLAG_REMOVABLE | FLAG_FLOPPY | FLAG_OPTICAL | FLAG_MEDIUM_ABSENT;  // 0x0F
// Keeps the low five bits when a medium locks, which clears the owed attention and new-media event
// bits (0x60) before the removal event is set.
constexpr UCHAR FLAGS_KEPT_WHEN_LOCKED = 0x1F;
constexpr UCHAR MEDIUM_CHANGE_OWED = FLAG_UNIT_ATTENTION | FLAG_NEW_MEDIA_EVENT;  // 0x60
// The block size a forgotten medium falls back to until RecordCapacity records a reported one.
constexpr ULONG RESET_BLOCK_SIZE = 512;

void ForgetMedium(FilterExtension* extension) {
  extension->Flags = static_cast<UCHAR>(extension->Flags & DEVICE_FLAGS);
  extension->Flags2 = static_cast<UCHAR>(extension->Flags2 & ~FLAG2_CAPACITY_KNOWN);
  extension->BlankReadCount = 0;
  // The key of the medium that went away must not serve the next one: drop and wipe it (this
  // also zeroes HeaderFormat and KeySize).
  CipherClear(&extension->SectorCipher);
  extension->SectorCount = 0;
  extension->MediaAbsentCountdown = 0;
  extension->BlockSize = RESET_BLOCK_SIZE;
}

void OweMediumChange(FilterExtension* extension) {
  // Sets both owed bits at once and cancels any countdown that AnnounceNewMedium started for a
  // removable device.
  extension->Flags = static_cast<UCHAR>(extension->Flags | MEDIUM_CHANGE_OWED);
  extension->MediaAbsentCountdown = 0;
}

// A new medium appears to the host: a fixed device owes the attention and new-media event at once;
// a removable one first shows one request without a medium; an optical one announces only a change
// out of a locked state.
void AnnounceNewMedium(FilterExtension* extension, UCHAR oldState) {
  // FLAG_OPTICAL is tested first, so an optical drive that also has FLAG_REMOVABLE takes the
  // optical branch: it owes a change only when leaving 2, 4 or 6.
  if ((extension->Flags & FLAG_OPTICAL) == 0) {
    if ((extension->Flags & FLAG_REMOVABLE) == 0) {
      OweMediumChange(extension);
    } else {
      extension->MediaAbsentCountdown = 1;
    }
  } else if (IsLockedState(oldState)) {
    OweMediumChange(extension);
  }
  extension->BlankReadCount = 0;
}

void EnterPlainState(FilterExtension* extension, UCHAR oldState) {
  CipherClear(&extension->SectorCipher);
  // Coming out of any known state, the plain medium is announced as any new medium would be; only
  // from 0 do the device's event capabilities decide.
  if (oldState != STATE_UNDETERMINED) {
    AnnounceNewMedium(extension, oldState);
    return;
  }
  if (extension->Flags & FLAG_EVENTS_SUPPORTED) {
    OweMediumChange(extension);
  }
  extension->BlankReadCount = 0;
}

void ChangeStateHeld(FilterExtension* extension, UCHAR newState) {
  const UCHAR oldState = extension->State;
  // Asking for the current state returns here, so no event bit is owed again and the key is not
  // dropped a second time.
  if (newState == oldState) {
    return;
  }
  // State is written before the branches, which is why the branches are given oldState rather than
  // reading it back.
  extension->State = newState;
  if (newState == STATE_UNDETERMINED) {
    ForgetMedium(extension);
  } else if (newState == STATE_PLAIN) {
    EnterPlainState(extension, oldState);
  } else if (IsLockedState(newState)) {
    // Locking does not touch the key; LockAndDropKey and CarryOutDeferredLock clear it after this
    // returns.
    extension->Flags = static_cast<UCHAR>((extension->Flags & FLAGS_KEPT_WHEN_LOCKED) | FLAG_REMOVAL_EVENT);
    extension->MediaAbsentCountdown = 0;
  } else if (IsUnlockedState(newState)) {
    AnnounceNewMedium(extension, oldState);
  }
}

bool RelockHeld(FilterExtension* extension) {
  const UCHAR state = extension->State;
  if (IsUnlockedState(state)) {
    // Each open state is one above its locked state, so 3, 5 and 7 become 2, 4 and 6; for example,
    // 5 becomes 4.
    ChangeStateHeld(extension, static_cast<UCHAR>(state - 1));
    return true;
  }
  // A medium already locked counts as locked (true); states 0 and 1 give false.
  return IsLockedState(state);
}

// In the disk layout, the plain copy of logical sector 0 goes wherever the key goes, so that nothing
// deciphered outlives it; other layouts keep other data in that place.
void WipeFirstDataSectorHeld(FilterExtension* extension) {
  if (!UsesDiskLayout(extension)) {
    return;
  }
  // Marked invalid before the bytes are wiped, so nothing takes the half-wiped copy as valid.
  extension->FirstDataSectorValid = 0;
  SecureWipe(extension->Layout.Disk.FirstDataSector, sizeof extension->Layout.Disk.FirstDataSector);
  if (extension->FirstDataTail != nullptr) {
    // The whole tail is wiped whatever the current BlockSize, since it is always
    // FIRST_DATA_TAIL_BYTES long.
    SecureWipe(extension->FirstDataTail, FIRST_DATA_TAIL_BYTES);
  }
}

// A change in progress: StateLock held and KeyGeneration odd from construction to destruction.
class StateChange {
 public:
  explicit StateChange(FilterExtension* extension) : extension_(extension) {
    // The lock is taken before the first step, so two changes never interleave their steps and the
    // generation stays odd for exactly one change at a time.
    KeAcquireSpinLock(&extension_->StateLock, &oldIrql_);
    Step();
  }
  ~StateChange() {
    // Even again before the lock is released: a snapshot taken under the lock therefore always
    // reads an even KeyGeneration.
    Step();
    KeReleaseSpinLock(&extension_->StateLock, oldIrql_);
  }
  StateChange(const StateChange&) = delete;
  StateChange& operator=(const StateChange&) = delete;

 private:
  // Release order: a reader that sees anything written after the odd step also sees that step.
  void Step() { __atomic_add_fetch(&extension_->KeyGeneration, 1U, __ATOMIC_SEQ_CST); }

  FilterExtension* extension_;
  KIRQL oldIrql_ = PASSIVE_LEVEL;
};

// Under StateLock (inChange: inside a StateChange): what changed since seen.
NTSTATUS ChangeSinceHeld(const FilterExtension* extension, const StateSnapshot& seen, bool inChange) {
  // Tested before the key generation, so a forgotten medium answers STATUS_VERIFY_REQUIRED even
  // when its key also changed.
  if (extension->MediumGeneration != seen.MediumGeneration) {
    return STATUS_VERIFY_REQUIRED;
  }
  // Inside a StateChange the caller's own step has already run: a snapshot taken at 6 must read 7
  // here.
  const ULONG expected = seen.KeyGeneration + (inChange ? 1U : 0U);
  if (extension->KeyGeneration != expected || extension->State != seen.State) {
    return STATUS_INVALID_DEVICE_STATE;
  }
  return STATUS_SUCCESS;
}

}  // namespace

void SetDeviceState(FilterExtension* extension, UCHAR newState) {
  StateChange change(extension);
  ChangeStateHeld(extension, newState);
}

bool RelockDevice(FilterExtension* extension) {
  StateChange change(extension);
  return RelockHeld(extension);
}

bool RecordCapacity(FilterExtension* extension, ULONG sectorCount, ULONG blockSize) {
  // A record that has no capacity yet (SectorCount 0) has nothing to compare with.
  const bool changed = extension->SectorCount != 0 &&
                       (extension->SectorCount != sectorCount || extension->BlockSize != blockSize);
  // The comparison uses the capacity the medium was opened with, and the reset comes before the
  // block-size check, so an open medium reporting an unusable size is still forgotten.
  if (IsUnlockedState(extension->State) && changed) {
    ResetMediumState(extension);
  }
  if (!IsUsableBlockSize(blockSize)) {
    return false;
  }
  extension->Flags2 = static_cast<UCHAR>(extension->Flags2 | FLAG2_CAPACITY_KNOWN);
  // ResetMediumState has just set SectorCount to 0 and BlockSize to 512; these writes replace them
  // with the reported values.
  extension->SectorCount = sectorCount;
  extension->BlockSize = blockSize;
  return true;
}

void ResetMediumState(FilterExtension* extension) {
  StateChange change(extension);
  // Any snapshot taken before this report now gets STATUS_VERIFY_REQUIRED from ChangeSince and the
  // commit routines.
  ++extension->MediumGeneration;
  RtlZeroMemory(extension->HeaderSector, SECTOR_BYTES);
  // The layout is judged from the state before the reset to 0, which is the layout the cached data
  // belongs to.
  if (UsesDiskLayout(extension)) {
    WipeFirstDataSectorHeld(extension);
  } else if (extension->Flags & FLAG_FLOPPY) {
    extension->Layout.Floppy.BootSectorReady = 0;
    extension->Layout.Floppy.FloppyFormat = 0;
  }
  // Cleared here as well because, when the state already is 0, ChangeStateHeld is not called and
  // ForgetMedium would not clear it.
  extension->Flags2 = static_cast<UCHAR>(extension->Flags2 & ~FLAG2_CAPACITY_KNOWN);
  if (extension->State != STATE_UNDETERMINED) {
    ChangeStateHeld(extension, STATE_UNDETERMINED);
  }
}

bool AdoptHeaderSector(FilterExtension* extension, const UCHAR* sector, UCHAR headerFormat, UCHAR newState,
                       const ULONG* dispatchGeneration) {
  StateChange change(extension);
  if (dispatchGeneration != nullptr &&
      (extension->State != STATE_UNDETERMINED || extension->KeyGeneration != *dispatchGeneration + 1)) {
    return false;
  }
  if (sector != nullptr) {
    RtlCopyMemory(extension->HeaderSector, sector, SECTOR_BYTES);
  }
  extension->SectorCipher.HeaderFormat = headerFormat;
  ChangeStateHeld(extension, newState);
  return true;
}

StateSnapshot TakeStateSnapshot(FilterExtension* extension) {
  KIRQL oldIrql = PASSIVE_LEVEL;
  KeAcquireSpinLock(&extension->StateLock, &oldIrql);
  // Read under the lock, so the three values belong to one moment, and the key generation read is
  // always even.
  const StateSnapshot seen{extension->State, extension->KeyGeneration, extension->MediumGeneration};
  KeReleaseSpinLock(&extension->StateLock, oldIrql);
  return seen;
}

NTSTATUS ChangeSince(FilterExtension* extension, const StateSnapshot& seen) {
  KIRQL oldIrql = PASSIVE_LEVEL;
  KeAcquireSpinLock(&extension->StateLock, &oldIrql);
  const NTSTATUS status = ChangeSinceHeld(extension, seen, false);
  KeReleaseSpinLock(&extension->StateLock, oldIrql);
  return status;
}

NTSTATUS LoadSectorKey(FilterExtension* extension, StateSnapshot* seen, ULONG keyBits, const UCHAR* key) {
  StateChange change(extension);
  const NTSTATUS status = ChangeSinceHeld(extension, *seen, true);
  if (!NT_SUCCESS(status)) {
    return status;
  }
  // keyBits / 8 gives the key length: 128 bits take 16 bytes, 256 take 32.
  CipherInit(&extension->SectorCipher, keyBits, key, static_cast<int32_t>(keyBits / 8));
  // The generation this change leaves behind: any other change from now on moves it further.
  seen->KeyGeneration += 2;
  return STATUS_SUCCESS;
}

NTSTATUS CommitDeviceState(FilterExtension* extension, const StateSnapshot& seen, UCHAR newState) {
  StateChange change(extension);
  const NTSTATUS status = ChangeSinceHeld(extension, seen, true);
  if (!NT_SUCCESS(status)) {
    return status;
  }
  if (IsUnlockedState(newState)) {
    extension->Flags2 = static_cast<UCHAR>(extension->Flags2 & ~FLAG2_LOCK_PENDING);
  }
  ChangeStateHeld(extension, newState);
  // Covers a commit to STATE_PLAIN from STATE_PLAIN, where ChangeStateHeld returns early and
  // EnterPlainState does not run.
  if (newState == STATE_PLAIN) {
    CipherClear(&extension->SectorCipher);
  }
  return STATUS_SUCCESS;
}

NTSTATUS CommitErasedMedium(FilterExtension* extension, const StateSnapshot& seen) {
  StateChange change(extension);
  // Only the medium generation is compared, so a deferred lock carried out since seen does not
  // stop the erase from being committed.
  if (extension->MediumGeneration != seen.MediumGeneration) {
    return STATUS_VERIFY_REQUIRED;
  }
  // Wiped while the old state still names the layout; after the move to STATE_PLAIN,
  // UsesDiskLayout goes by the device flags instead.
  WipeFirstDataSectorHeld(extension);
  ChangeStateHeld(extension, STATE_PLAIN);
  CipherClear(&extension->SectorCipher);
  return STATUS_SUCCESS;
}

bool DeferLock(FilterExtension* extension) {
  KIRQL oldIrql = PASSIVE_LEVEL;
  KeAcquireSpinLock(&extension->StateLock, &oldIrql);
  const UCHAR state = extension->State;
  // Only Flags2 changes here, not State or the key, so no generation step is taken.
  if (IsUnlockedState(state)) {
    extension->Flags2 = static_cast<UCHAR>(extension->Flags2 | FLAG2_LOCK_PENDING);
  }
  KeReleaseSpinLock(&extension->StateLock, oldIrql);
  return IsUnlockedState(state) || IsLockedState(state);
}

NTSTATUS UpdateHeaderSector(FilterExtension* extension, const StateSnapshot& seen, ULONG offset, const UCHAR* bytes,
                            ULONG length, UCHAR* headerCopy) {
  KIRQL oldIrql = PASSIVE_LEVEL;
  KeAcquireSpinLock(&extension->StateLock, &oldIrql);
  NTSTATUS status = STATUS_SUCCESS;
  const UCHAR state = extension->State;
  if (extension->MediumGeneration != seen.MediumGeneration) {
    status = STATUS_VERIFY_REQUIRED;
  } else if (!(IsLockedState(state) || IsUnlockedState(state)) || (state | 1U) != (seen.State | 1U) ||
             offset > SECTOR_BYTES || length > SECTOR_BYTES - offset) {
    status = STATUS_INVALID_DEVICE_STATE;
  } else {
    RtlCopyMemory(extension->HeaderSector + offset, bytes, length);
    // Copied out under the lock, so headerCopy never mixes this update with another.
    RtlCopyMemory(headerCopy, extension->HeaderSector, SECTOR_BYTES);
  }
  KeReleaseSpinLock(&extension->StateLock, oldIrql);
  return status;
}

bool LockAndDropKey(FilterExtension* extension) {
  StateChange change(extension);
  // RelockHeld is also true for a medium already locked, so its key and first data sector are
  // dropped then as well.
  if (!RelockHeld(extension)) {
    return false;
  }
  CipherClear(&extension->SectorCipher);
  WipeFirstDataSectorHeld(extension);
  return true;
}

bool CarryOutDeferredLock(FilterExtension* extension, ULONG blankReads) {
  StateChange change(extension);
  // Only a fixed disk open in the disk layout can carry out a deferred lock; RelockHeld then
  // always moves it from 3 to 2.
  if (extension->State != STATE_DISK_UNLOCKED || (extension->Flags2 & FLAG2_LOCK_PENDING) == 0) {
    return false;
  }
  RelockHeld(extension);
  CipherClear(&extension->SectorCipher);
  WipeFirstDataSectorHeld(extension);
  extension->BlankReadCount = blankReads;
  extension->Flags2 = static_cast<UCHAR>(extension->Flags2 & ~FLAG2_LOCK_PENDING);
  return true;
}

NTSTATUS EnsureFirstDataTail(FilterExtension* extension) {
  // Blocks of 512 bytes or less keep all of block 0 in FirstDataSector; an existing tail is kept
  // as it is.
  if (extension->BlockSize <= SECTOR_BYTES || extension->FirstDataTail != nullptr) {
    return STATUS_SUCCESS;
  }
  // Always the largest size, so a later change of block size up to MAX_MEDIUM_BLOCK_BYTES needs no
  // new allocation.
  auto* tail = static_cast<PUCHAR>(ExAllocatePoolWithTag(NonPagedPool, FIRST_DATA_TAIL_BYTES, EncP));
  if (tail == nullptr) {
    return STATUS_INSUFFICIENT_RESOURCES;
  }
  RtlZeroMemory(tail, FIRST_DATA_TAIL_BYTES);
  extension->FirstDataTail = tail;
  return STATUS_SUCCESS;
}

void FreeFirstDataTail(FilterExtension* extension) {
  if (extension->FirstDataTail == nullptr) {
    return;
  }
  // Wiped before the pool is freed, so plain data of block 0 is not left in freed memory.
  SecureWipe(extension->FirstDataTail, FIRST_DATA_TAIL_BYTES);
  ExFreePoolWithTag(extension->FirstDataTail, EncP);
  // Set to null so a second call returns early and FirstDataTailBytes reports 0.
  extension->FirstDataTail = nullptr;
}
