// The medium state machine: the layout rule every routine shares, changing State together with the event bits and counters that
// announce the change to the host, relocking an open medium, and forgetting a medium that changed
// or went away.
//
// Every change of State, of the sector key or of the medium's header copy and layout data is made
// under StateLock and inside one step of KeyGeneration (odd while the change is made, even again
// after it). A request records the generation it was dispatched under; a data path that finds it
// changed (or odd) when its cipher is done answers as the locked view does instead of using data
// ciphered with another key or for another medium. Readers never take the lock.
#pragma once

#include "device/filter_extension.h"
#include "platform/wdm.h"

// Any IRQL. True for the locked states 2, 4 and 6.
inline bool IsLockedState(UCHAR state) {
  return state == STATE_DISK_LOCKED || state == STATE_REMOVABLE_LOCKED || state == STATE_FLOPPY_LOCKED;
}
// Any IRQL. True for the open states 3, 5 and 7.
inline bool IsUnlockedState(UCHAR state) {
  return state == STATE_DISK_UNLOCKED || state == STATE_REMOVABLE_UNLOCKED || state == STATE_FLOPPY_UNLOCKED;
}

// Any IRQL. True when the medium uses (or, with no header known yet, would use) the disk layout:
// states 2 and 3, and states 0 and 1 on a device without a removable medium.
bool UsesDiskLayout(const FilterExtension* extension);

// Any IRQL. The key generation now; an odd value means a change is being made.
inline ULONG ReadKeyGeneration(const FilterExtension* extension) {
  return __atomic_load_n(&extension->KeyGeneration, __ATOMIC_ACQUIRE);
}

// Any IRQL. True when generation was read while no change was being made and none has begun
// since: the key and state it was read under still hold. Call it after the cipher call it covers.
inline bool KeyGenerationHolds(const FilterExtension* extension, ULONG generation) {
  return (generation & 1U) == 0 && ReadKeyGeneration(extension) == generation;
}

// What a control operation saw of the device when it began, to judge at its end whether the
// device is still the one it worked on.
struct StateSnapshot {
  UCHAR State;
  ULONG KeyGeneration;
  ULONG MediumGeneration;
};

// Any IRQL. The state and generations, read together.
StateSnapshot TakeStateSnapshot(FilterExtension* extension);

// Any IRQL. What changed since seen was taken: STATUS_SUCCESS when nothing did,
// STATUS_VERIFY_REQUIRED when the medium was forgotten (changed or removed),
// STATUS_INVALID_DEVICE_STATE when the state or the key changed (a deferred lock was carried out).
NTSTATUS ChangeSince(FilterExtension* extension, const StateSnapshot& seen);

// Any IRQL. Loads the sector key (keyBits 128 or 256, keyBits / 8 bytes of key) provided nothing
// changed since seen was taken; seen then describes the device with the new key. Otherwise
// nothing is loaded and the result says what changed, as ChangeSince does.
NTSTATUS LoadSectorKey(FilterExtension* extension, StateSnapshot* seen, ULONG keyBits, const UCHAR* key);

// Any IRQL. Ends a control operation that began at seen by moving to newState, provided nothing
// changed since (else nothing is changed, and the result says what changed, as ChangeSince does).
// Entering an open state also drops a deferred lock asked for before the medium was opened;
// entering STATE_PLAIN drops the key whatever state it comes from.
NTSTATUS CommitDeviceState(FilterExtension* extension, const StateSnapshot& seen, UCHAR newState);

// Any IRQL. A medium erased by an operation that began at seen: drops the key and enters
// STATE_PLAIN, also when a deferred lock was carried out meanwhile. STATUS_VERIFY_REQUIRED (nothing
// changed) when the medium was forgotten meanwhile, since the erased medium may be another one.
NTSTATUS CommitErasedMedium(FilterExtension* extension, const StateSnapshot& seen);

// Any IRQL. Asks for a deferred lock of a fixed disk: marks it pending when the medium is open,
// does nothing for a medium that is locked already. False for the states without a header (0, 1).
bool DeferLock(FilterExtension* extension);

// Any IRQL. Replaces length bytes at offset of the header copy with bytes and copies the whole
// header copy to headerCopy (512 bytes), provided the medium seen is still present in a state of
// the same layout. Otherwise nothing is changed and the result is STATUS_VERIFY_REQUIRED (the
// medium was forgotten) or STATUS_INVALID_DEVICE_STATE.
NTSTATUS UpdateHeaderSector(FilterExtension* extension, const StateSnapshot& seen, ULONG offset, const UCHAR* bytes,
                            ULONG length, UCHAR* headerCopy);

// Any IRQL. Locks an open medium and drops its key, in one step. True when the medium is locked
// now (also when it already was); false for states 0 and 1.
bool LockAndDropKey(FilterExtension* extension);

// Any IRQL. Carries out a deferred lock of a fixed disk: from STATE_DISK_UNLOCKED with the lock
// pending, locks, drops the key, owes blankReads zeroed reads and clears the pending lock. False
// (nothing changed) when the medium is not open in the disk layout or no lock is pending.
bool CarryOutDeferredLock(FilterExtension* extension, ULONG blankReads);

// Any IRQL. Takes a judged header sector: copies sector (when not null) to HeaderSector, records
// headerFormat and enters newState, in one change. With dispatchGeneration given, only while the
// state is STATE_UNDETERMINED and that generation still holds; false (nothing changed) otherwise.
bool AdoptHeaderSector(FilterExtension* extension, const UCHAR* sector, UCHAR headerFormat, UCHAR newState,
                       const ULONG* dispatchGeneration);

// Any IRQL. Moves extension to newState (STATE_* value) with its side effects; a request for the
// current state changes nothing:
//   0: forget the medium (event bits, capacity, counters, key; BlockSize 512);
//   1: drop the key; owe a medium-change announcement when coming from an open state, or from 0
//      on a device that reports media events;
//   2, 4, 6: owe a removal event, drop owed attention and new-media event;
//   3, 5, 7: announce the new medium as a removable drive would.
void SetDeviceState(FilterExtension* extension, UCHAR newState);

// Any IRQL. Locks an open medium (3, 5, 7 become 2, 4, 6 as SetDeviceState enters them). True when
// the medium is now locked (also when it already was); false for states 0 and 1.
bool RelockDevice(FilterExtension* extension);

// The largest block the ciphers and their work buffers serve.
constexpr ULONG MAX_MEDIUM_BLOCK_BYTES = 65536;

// Any IRQL. True for a block size the ciphers can work in: a non-zero multiple of 512 bytes, at
// most MAX_MEDIUM_BLOCK_BYTES. Any other size would leave part of every block unenciphered.
inline bool IsUsableBlockSize(ULONG blockSize) {
  return blockSize != 0 && blockSize % SECTOR_BYTES == 0 && blockSize <= MAX_MEDIUM_BLOCK_BYTES;
}

// Bytes FirstDataTail holds: the largest block less the sector FirstDataSector holds.
constexpr ULONG FIRST_DATA_TAIL_BYTES = MAX_MEDIUM_BLOCK_BYTES - SECTOR_BYTES;

// Any IRQL. How many bytes of logical block 0 follow the 512 of FirstDataSector in the disk
// layout: BlockSize - 512 when the blocks are larger and FirstDataTail is there, else 0.
inline ULONG FirstDataTailBytes(const FilterExtension* extension) {
  const ULONG blockSize = extension->BlockSize;
  if (extension->FirstDataTail == nullptr || blockSize <= SECTOR_BYTES || blockSize > MAX_MEDIUM_BLOCK_BYTES) {
    return 0;
  }
  return blockSize - SECTOR_BYTES;
}

// PASSIVE_LEVEL. Makes sure FirstDataTail exists when the medium's blocks are larger than 512
// bytes, before a disk-layout medium opens or is created. STATUS_SUCCESS, or
// STATUS_INSUFFICIENT_RESOURCES.
NTSTATUS EnsureFirstDataTail(FilterExtension* extension);

// PASSIVE_LEVEL, once no request holds the device any more (removal). Wipes and frees
// FirstDataTail.
void FreeFirstDataTail(FilterExtension* extension);

// Any IRQL. Takes a capacity the device reported (sectorCount blocks of blockSize bytes). An open
// medium whose reported block size or block count differs from the one it was opened with is not
// the same medium any more: it is forgotten (its key goes) and the next access probes it. A usable
// block size is then recorded with FLAG2_CAPACITY_KNOWN; an unusable one is not recorded, and the
// return is false.
bool RecordCapacity(FilterExtension* extension, ULONG sectorCount, ULONG blockSize);

// Any IRQL. Forgets the present medium after a medium change or removal was reported: clears the
// header copy, the cached layout data and the known capacity, and resets the state to 0 unless it
// already is 0.
void ResetMediumState(FilterExtension* extension);
