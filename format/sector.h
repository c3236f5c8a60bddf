// Units every medium structure shares: the 512-byte sector the header and locked volumes are laid
// out in, and the local time stamp written into them when a medium is prepared.
#pragma once

#include "platform/wdm.h"

constexpr ULONG SECTOR_BYTES = 512;

// Local time of a key-check block (and of the README on the locked volume).
struct KeyStampTime {
  USHORT Year;
  UCHAR Month;
  UCHAR Day;
  UCHAR Hour;
  UCHAR Minute;
  UCHAR Second;
  UCHAR Weekday;
};
static_assert(sizeof(KeyStampTime) == 8);
