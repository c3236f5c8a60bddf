// BuildKeyCheckBlock and TestKey.
#include "device/key_check.h"

#include "device/device_state.h"
#include "device/header_sector.h"

namespace {

// The floppy layout keeps no data start in the block: there the field would overlay the floppy
// boot-sector data of the layout record.
bool IsFloppyLayout(const FilterExtension* extension) {
  return !UsesDiskLayout(extension) && (extension->Flags & FLAG_FLOPPY) != 0;
}

// The key-check block sits at one offset in the header sector for the disk layout and at another
// for the two boot-sector layouts, removable and floppy.
ULONG KeyCheckOffset(const FilterExtension* extension) {
  return UsesDiskLayout(extension) ? DISK_HEADER_KEY_CHECK : BOOT_HEADER_KEY_CHECK;
}

// Fills StampTime with the current local time.
void TakeStampTime(FilterExtension* extension) {
  LARGE_INTEGER systemTime;
  LARGE_INTEGER localTime;
  TIME_FIELDS fields;
  // The stamp records local time: the system time is converted to local time and then split into
  // calendar fields.
  KeQuerySystemTime(&systemTime);
  ExSystemTimeToLocalTime(&systemTime, &localTime);
  RtlTimeToTimeFields(&localTime, &fields);
  KeyStampTime& stamp = extension->StampTime;
  // These narrowing casts lose nothing, since the year fits a USHORT and every other field stays
  // below 256.
  stamp.Year = static_cast<USHORT>(fields.Year);
  stamp.Month = static_cast<UCHAR>(fields.Month);
  stamp.Day = static_cast<UCHAR>(fields.Day);
  stamp.Hour = static_cast<UCHAR>(fields.Hour);
  stamp.Minute = static_cast<UCHAR>(fields.Minute);
  stamp.Second = static_cast<UCHAR>(fields.Second);
  stamp.Weekday = static_cast<UCHAR>(fields.Weekday);
}

}  // namespace

void BuildKeyCheckBlock(FilterExtension* extension, UCHAR* block) {
  TakeStampTime(extension);
  // The third argument is false for the floppy layout, so the sealer does not store
  // Layout.Disk.DataStartSector there, where those bytes are floppy boot-sector data.
  SealKeyCheckBlock(&extension->SectorCipher, extension->StampTime, !IsFloppyLayout(extension),
                    extension->Layout.Disk.DataStartSector, block);
}

bool TestKey(FilterExtension* extension, ULONG keyBits, const UCHAR* key) {
  // This stays 0 unless OpenKeyCheckBlock accepts the key.
  ULONG dataStart = 0;
  const bool accepted =
      OpenKeyCheckBlock(keyBits, key, extension->HeaderSector + KeyCheckOffset(extension), &dataStart);
  // Disk and removable layouts take the data start back from the accepted block. In the disk
  // layout, FirstDataSector no longer counts as logical sector 0 after that.
  if (accepted && !IsFloppyLayout(extension)) {
    extension->Layout.Disk.DataStartSector = dataStart;
    if (UsesDiskLayout(extension)) extension->FirstDataSectorValid = 0;
  }
  return accepted;
}
