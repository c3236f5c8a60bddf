// VerifyHeaderSector and SetupFixedCipher. A header is judged first, from the
// bytes given, and then adopted with the state it selects in one change of the state machine.
#include "device/header_sector.h"

#include "device/device_state.h"

namespace {

constexpr UCHAR DIRECT_ACCESS_DEVICE = 0x00;

// What a header sector selects: the header format to record and the state to enter.
struct HeaderVerdict {
  UCHAR Format;
  UCHAR State;
};

// Judges sector without changing anything. A layout whose digest holds records the format its
// magic gives (none when the magic is wrong); with no digest holding the format stays as it was.
HeaderVerdict JudgeHeader(const FilterExtension* extension, const UCHAR* sector) {
  HeaderVerdict verdict{extension->SectorCipher.HeaderFormat, STATE_PLAIN};
  const bool fixedDisk =
      extension->InquiryData[0] == DIRECT_ACCESS_DEVICE && (extension->Flags & FLAG_REMOVABLE) == 0;
  if ((extension->Flags & FLAG_FLOPPY) == 0) {
    const HeaderCheck disk = CheckDiskHeader(sector);
    if (disk.DigestHolds) {
      verdict.Format = disk.HeaderFormat;
      if (verdict.Format == HEADER_FORMAT_1) {
        verdict.State = STATE_DISK_LOCKED;
        return verdict;
      }
    }
  }
  // A fixed disk carries only the disk layout; a header found in the boot-sector place of its MBR
  // does not count.
  if (fixedDisk) {
    return verdict;
  }
  const HeaderCheck boot = CheckBootSectorHeader(sector);
  if (!boot.DigestHolds) {
    return verdict;
  }
  verdict.Format = boot.HeaderFormat;
  if (verdict.Format == HEADER_FORMAT_1) {
    verdict.State = (extension->Flags & FLAG_FLOPPY) ? STATE_FLOPPY_LOCKED : STATE_REMOVABLE_LOCKED;
  }
  return verdict;
}

}  // namespace

void VerifyHeaderSector(FilterExtension* extension, const UCHAR* sector) {
  const HeaderVerdict verdict = JudgeHeader(extension, sector != nullptr ? sector : extension->HeaderSector);
  AdoptHeaderSector(extension, sector, verdict.Format, verdict.State, nullptr);
}

bool VerifyHeaderSectorOf(FilterExtension* extension, const UCHAR* sector, ULONG generation) {
  const HeaderVerdict verdict = JudgeHeader(extension, sector);
  return AdoptHeaderSector(extension, sector, verdict.Format, verdict.State, &generation);
}

void SetupFixedCipher(FilterExtension* extension) {
  if (extension->SectorCipher.HeaderFormat == HEADER_FORMAT_1) {
    CipherInit(&extension->FixedCipher, 128, HEADER_MAGIC, static_cast<int32_t>(HEADER_MAGIC_BYTES));
  }
}
