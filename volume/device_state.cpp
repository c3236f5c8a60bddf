// SetDeviceState, RelockDevice and ResetMediumState.
#include "volume/device_state.h"

#include "volume/header_sector.h"

namespace {

constexpr UCHAR DEVICE_FLAGS = FLAG_REMOVABLE | FLAG_FLOPPY | FLAG_OPTICAL | FLAG_MEDIUM_ABSENT;  // 0x0F
constexpr UCHAR FLAGS_KEPT_WHEN_LOCKED = 0x1F;
constexpr UCHAR MEDIUM_CHANGE_OWED = FLAG_UNIT_ATTENTION | FLAG_NEW_MEDIA_EVENT;  // 0x60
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
  extension->Flags = static_cast<UCHAR>(extension->Flags | MEDIUM_CHANGE_OWED);
  extension->MediaAbsentCountdown = 0;
}

// A new medium appears to the host: a fixed device owes the attention and new-media event at once;
// a removable one first shows one request without a medium; an optical one announces only a change
// out of a locked state.
void AnnounceNewMedium(FilterExtension* extension, UCHAR oldState) {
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
  if (oldState != STATE_UNDETERMINED) {
    AnnounceNewMedium(extension, oldState);
    return;
  }
  if (extension->Flags & FLAG_EVENTS_SUPPORTED) {
    OweMediumChange(extension);
  }
  extension->BlankReadCount = 0;
}

}  // namespace

void SetDeviceState(FilterExtension* extension, UCHAR newState) {
  const UCHAR oldState = extension->State;
  if (newState == oldState) {
    return;
  }
  extension->State = newState;
  if (newState == STATE_UNDETERMINED) {
    ForgetMedium(extension);
  } else if (newState == STATE_PLAIN) {
    EnterPlainState(extension, oldState);
  } else if (IsLockedState(newState)) {
    extension->Flags = static_cast<UCHAR>((extension->Flags & FLAGS_KEPT_WHEN_LOCKED) | FLAG_REMOVAL_EVENT);
    extension->MediaAbsentCountdown = 0;
  } else if (IsUnlockedState(newState)) {
    AnnounceNewMedium(extension, oldState);
  }
}

bool RelockDevice(FilterExtension* extension) {
  const UCHAR state = extension->State;
  if (IsUnlockedState(state)) {
    SetDeviceState(extension, static_cast<UCHAR>(state - 1));
    return true;
  }
  return IsLockedState(state);
}

void ResetMediumState(FilterExtension* extension) {
  RtlZeroMemory(extension->HeaderSector, SECTOR_BYTES);
  if (UsesDiskLayout(extension)) {
    extension->FirstDataSectorValid = 0;
  } else if (extension->Flags & FLAG_FLOPPY) {
    extension->Layout.Floppy.BootSectorReady = 0;
    extension->Layout.Floppy.FloppyFormat = 0;
  }
  extension->Flags2 = static_cast<UCHAR>(extension->Flags2 & ~FLAG2_CAPACITY_KNOWN);
  if (extension->State != STATE_UNDETERMINED) {
    SetDeviceState(extension, STATE_UNDETERMINED);
  }
}
