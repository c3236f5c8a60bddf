// Header verification from real sector-0 contents, on the filter device of a real stack of each
// personality (the device flags come from the filter's own INQUIRY capture).
#include <gtest/gtest.h>

#include "device/device_state.h"
#include "tests/scsi/scsi_test_support.h"

namespace {

using namespace scsitest;
using sim::Personality;

// Each value names one sector-0 content that Build makes: the two valid headers, one that holds
// both, and variants where one byte, the magic or the digest is made wrong so that verification
// must refuse them.
enum class Content { DiskHeader, BootHeader, BothHeaders, DiskDigestWrongMagicAndBootHeader,
                     DiskChangedPartitionByte, DiskWrongMagic, BootChangedParameterByte, BootWrongMagic, Zero };

// Starts from an all-zero sector, so Zero and the return after the switch both give a sector with
// no header at all.
Sector Build(Content content) {
  Sector sector{};
  switch (content) {
    case Content::DiskHeader:
      return DiskHeaderSector();
    case Content::BootHeader:
      return BootHeaderSector();
    case Content::BothHeaders: {
      // A boot-sector header whose partition-table area also carries a valid disk header.
      sector = BootHeaderSector();
      const Sector disk = DiskHeaderSector();
      // The 64 bytes from offset 446 up to the last two bytes of the sector, and bytes 16 to 47,
      // come from the disk header. The boot digest is written only after both copies, so any
      // copied byte that falls inside the boot header's digested range is covered and the boot
      // header still verifies.
      std::copy(disk.begin() + 446, disk.begin() + 510, sector.begin() + 446);
      std::copy(disk.begin() + 16, disk.begin() + 48, sector.begin() + 16);
      WriteDigest(sector, BOOT_HEADER_DIGESTED, BOOT_HEADER_DIGESTED_BYTES, BOOT_HEADER_DIGEST);
      return sector;
    }
    case Content::DiskDigestWrongMagicAndBootHeader:
      sector = BootHeaderSector();
      // The disk digest goes over a boot header's partition-table area, but no disk magic is
      // written, so the disk check must fail on the magic. The boot digest comes last so that it
      // covers the bytes the disk digest just changed.
      WriteDigest(sector, DISK_PARTITION_TABLE, DISK_PARTITION_TABLE_BYTES, DISK_HEADER_DIGEST);
      WriteDigest(sector, BOOT_HEADER_DIGESTED, BOOT_HEADER_DIGESTED_BYTES, BOOT_HEADER_DIGEST);
      return sector;
    case Content::DiskChangedPartitionByte:
      sector = DiskHeaderSector();
      // The digest is not rewritten, so flipping one bit of the partition table leaves the stored
      // disk digest not matching.
      sector[DISK_PARTITION_TABLE + 4] ^= 0x01;
      return sector;
    case Content::DiskWrongMagic:
      sector = DiskHeaderSector();
      // Only the sixteenth magic byte changes; the digest is left as it was.
      sector[DISK_HEADER_MAGIC + 15] = '9';
      return sector;
    case Content::BootChangedParameterByte:
      sector = BootHeaderSector();
      // Flips the top bit of the byte at the end of the digested range, which checks that the
      // range is covered up to its last byte.
      sector[BOOT_HEADER_DIGESTED + 84] ^= 0x80;  // last digested byte
      return sector;
    case Content::BootWrongMagic:
      sector = BootHeaderSector();
      sector[BOOT_HEADER_MAGIC] = 'd';
      // The digest is rewritten after the magic byte changes, so the magic is the only thing
      // wrong.
      WriteDigest(sector, BOOT_HEADER_DIGESTED, BOOT_HEADER_DIGESTED_BYTES, BOOT_HEADER_DIGEST);
      return sector;
    case Content::Zero:
      return sector;
  }
  return sector;
}

// One verification: the personality of the stack, the sector-0 content fed in, and the state it
// must end in.
struct VerifyCase {
  const char* Name;
  Personality Kind;
  Content Sector0;
  UCHAR State;
};

// The fixed disk ignores a boot header. The floppy never takes the disk layout, even when a valid
// disk header is also present. On a removable disk a failed disk check falls through to the boot
// header. The optical device ends in the removable locked state.
const VerifyCase VERIFY_CASES[] = {
    {"fixed_disk_header", Personality::FixedDisk, Content::DiskHeader, STATE_DISK_LOCKED},
    {"fixed_boot_header_ignored", Personality::FixedDisk, Content::BootHeader, STATE_PLAIN},
    {"fixed_changed_partition_byte", Personality::FixedDisk, Content::DiskChangedPartitionByte, STATE_PLAIN},
    {"fixed_wrong_magic", Personality::FixedDisk, Content::DiskWrongMagic, STATE_PLAIN},
    {"fixed_wrong_disk_magic_with_boot_header", Personality::FixedDisk, Content::DiskDigestWrongMagicAndBootHeader,
     STATE_PLAIN},
    {"fixed_zero", Personality::FixedDisk, Content::Zero, STATE_PLAIN},
    {"removable_boot_header", Personality::RemovableDisk, Content::BootHeader, STATE_REMOVABLE_LOCKED},
    {"removable_disk_header", Personality::RemovableDisk, Content::DiskHeader, STATE_DISK_LOCKED},
    {"removable_wrong_disk_magic_falls_through", Personality::RemovableDisk,
     Content::DiskDigestWrongMagicAndBootHeader, STATE_REMOVABLE_LOCKED},
    {"removable_changed_parameter_byte", Personality::RemovableDisk, Content::BootChangedParameterByte, STATE_PLAIN},
    {"removable_wrong_boot_magic", Personality::RemovableDisk, Content::BootWrongMagic, STATE_PLAIN},
    {"removable_zero", Personality::RemovableDisk, Content::Zero, STATE_PLAIN},
    {"floppy_boot_header", Personality::UsbFloppy, Content::BootHeader, STATE_FLOPPY_LOCKED},
    {"floppy_never_disk_layout", Personality::UsbFloppy, Content::DiskHeader, STATE_PLAIN},
    {"floppy_both_headers", Personality::UsbFloppy, Content::BothHeaders, STATE_FLOPPY_LOCKED},
    {"dvd_boot_header", Personality::DvdRam, Content::BootHeader, STATE_REMOVABLE_LOCKED},
};

class HeaderSectorTest : public PlatformTest {};

// Each case gets a fresh stack, so no state carries over from one case to the next. The assert
// shows that priming leaves the state undetermined before verification.
TEST_F(HeaderSectorTest, SectorZeroSelectsTheStateOfItsLayout) {
  for (const VerifyCase& c : VERIFY_CASES) {
    SCOPED_TRACE(c.Name);
    auto stack = MakeStack(c.Kind);
    Prime(*stack);
    FilterExtension& ext = Ext(*stack);
    ASSERT_EQ(ext.State, STATE_UNDETERMINED);
    const Sector sector = Build(c.Sector0);
    // The sector is copied into the extension's held header (checked below) whether or not it
    // verifies.
    VerifyHeaderSector(&ext, sector.data());
    EXPECT_EQ(ext.State, c.State);
    EXPECT_TRUE(std::equal(sector.begin(), sector.end(), ext.HeaderSector));
    const bool locked = IsLockedState(c.State);
    // Header format 1 is set only when a locked state is reached; otherwise the format stays 0.
    EXPECT_EQ(ext.SectorCipher.HeaderFormat, locked ? HEADER_FORMAT_1 : 0);
    if (locked) {
      // Among the top three flag bits (mask 0xE0), a locked medium must have exactly the removal
      // event set.
      EXPECT_EQ(ext.Flags & 0xE0, FLAG_REMOVAL_EVENT) << "a locked medium owes only a removal event";
    }
  }
}

// The low three flag bits are set from the INQUIRY data that Prime captures, with nothing in the
// header sector involved.
TEST_F(HeaderSectorTest, DeviceFlagsComeFromTheInquiryCapture) {
  const struct {
    Personality Kind;
    UCHAR Flags;
  } cases[] = {{Personality::FixedDisk, 0},
               {Personality::RemovableDisk, FLAG_REMOVABLE},
               {Personality::UsbFloppy, FLAG_REMOVABLE | FLAG_FLOPPY},
               {Personality::DvdRam, FLAG_REMOVABLE | FLAG_OPTICAL}};
  for (const auto& c : cases) {
    auto stack = MakeStack(c.Kind);
    Prime(*stack);
    EXPECT_EQ(Ext(*stack).Flags & 0x07, c.Flags) << PersonalityName(c.Kind);
  }
}

// With a null sector, the copy already held in the extension is verified in its place.
TEST_F(HeaderSectorTest, NullSectorVerifiesTheHeldCopy) {
  auto stack = MakeStack(Personality::RemovableDisk);
  Prime(*stack);
  FilterExtension& ext = Ext(*stack);
  const Sector sector = BootHeaderSector();
  std::copy(sector.begin(), sector.end(), ext.HeaderSector);
  VerifyHeaderSector(&ext, nullptr);
  EXPECT_EQ(ext.State, STATE_REMOVABLE_LOCKED);
}

// Verifying the same disk header again must leave a locked disk as it is: the cleared removal
// event stays cleared and the countdown stays untouched.
TEST_F(HeaderSectorTest, SecondVerificationOfALockedDiskLeavesItsFlags) {
  auto stack = MakeStack(Personality::FixedDisk);
  LockWithHeader(*stack, DiskHeaderSector());
  FilterExtension& ext = Ext(*stack);
  ASSERT_EQ(ext.State, STATE_DISK_LOCKED);
  ext.Flags = static_cast<UCHAR>(ext.Flags & ~FLAG_REMOVAL_EVENT);  // the removal event was reported
  ext.MediaAbsentCountdown = 2;
  VerifyHeaderSector(&ext, DiskHeaderSector().data());
  EXPECT_EQ(ext.State, STATE_DISK_LOCKED);
  EXPECT_EQ(ext.Flags & FLAG_REMOVAL_EVENT, 0);
  EXPECT_EQ(ext.MediaAbsentCountdown, 2);
}

}  // namespace
