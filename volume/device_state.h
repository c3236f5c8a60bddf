// The medium state machine: changing State together with the event bits and counters that
// announce the change to the host, relocking an open medium, and forgetting a medium that changed
// or went away.
#pragma once

#include "driver/filter_extension.h"
#include "platform/wdm.h"

// Any IRQL. True for the locked states 2, 4 and 6.
inline bool IsLockedState(UCHAR state) {
  return state == STATE_DISK_LOCKED || state == STATE_REMOVABLE_LOCKED || state == STATE_FLOPPY_LOCKED;
}
// Any IRQL. True for the open states 3, 5 and 7.
inline bool IsUnlockedState(UCHAR state) {
  return state == STATE_DISK_UNLOCKED || state == STATE_REMOVABLE_UNLOCKED || state == STATE_FLOPPY_UNLOCKED;
}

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

// Any IRQL. Forgets the present medium after a medium change or removal was reported: clears the
// header copy, the cached layout data and the known capacity, and resets the state to 0 unless it
// already is 0.
void ResetMediumState(FilterExtension* extension);
