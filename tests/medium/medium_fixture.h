// A disk stack with the filter over a small simulated medium, for the tests of the filter's own
// medium commands and preparations, with helpers to look at the medium as the preparations left it.
#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <memory>
#include <vector>

#include "crypto/cipher_context.h"
#include "crypto/sector_cipher.h"
#include "device/filter_extension.h"
#include "driver/driver_entry.h"
#include "format/locale.h"
#include "medium/medium_io.h"
#include "system/disk_stack.h"
#include "tests/support/platform_fixture.h"

namespace volumetest {

using Key = std::array<UCHAR, 32>;
inline constexpr Key TEST_KEY = {0x60, 0x3d, 0xeb, 0x10, 0x15, 0xca, 0x71, 0xbe, 0x2b, 0x73, 0xae,
                                 0xf0, 0x85, 0x7d, 0x77, 0x81, 0x1f, 0x35, 0x2c, 0x07, 0x3b, 0x61,
                                 0x08, 0xd7, 0x2d, 0x98, 0x10, 0xa3, 0x09, 0x14, 0xdf, 0xf4};

// The byte every block of a fresh test medium is filled with, so that untouched blocks show.
constexpr UCHAR OLD_CONTENT = 0xA5;

class MediumTest : public PlatformTest {
 protected:
  void TearDown() override {
    stack_.reset();
    SelectLocaleForLanguage(0);
    PlatformTest::TearDown();
  }

  // A started stack over a medium of `blocks` blocks of `blockSize` bytes, filled with OLD_CONTENT.
  void Build(sim::Personality kind, ULONG blocks, ULONG blockSize = 512) {
    sim::DiskStackOptions options;
    options.Device.Kind = kind;
    options.Store = std::make_shared<sim::MemoryStore>(
        std::vector<std::uint8_t>(std::size_t{blocks} * blockSize, OLD_CONTENT));
    options.Medium.BlockSize = blockSize;
    options.Filter = DriverEntry;
    stack_ = std::make_unique<sim::DiskStack>(std::move(options));
    ASSERT_NE(stack_->FilterDevice(), nullptr);
    Device().ClearLog();
  }

  FilterExtension& Ext() { return *GetFilterExtension(stack_->FilterDevice()); }
  sim::SimulatedDevice& Device() { return stack_->Device(); }
  sim::DiskStack& Stack() { return *stack_; }

  // Puts the device where the create operation leaves it before it prepares a medium: the device
  // flags of its kind, a plain medium, the new key loaded and the capacity known.
  void ReadyForCreate(ULONG keyBits = 128) {
    const sim::Personality kind = Device().Config().Kind;
    if (kind == sim::Personality::RemovableDisk) Ext().Flags |= FLAG_REMOVABLE;
    if (kind == sim::Personality::UsbFloppy) Ext().Flags |= FLAG_REMOVABLE | FLAG_FLOPPY;
    Ext().State = STATE_PLAIN;
    LoadKey(keyBits);
    if ((Ext().Flags2 & FLAG2_CAPACITY_KNOWN) == 0) {
      ASSERT_EQ(ReadCapacity10(&Ext()), STATUS_SUCCESS);
    }
    Device().ClearLog();
  }

  // Loads the medium key as the create operation does before it prepares a medium.
  void LoadKey(ULONG keyBits = 128) {
    CipherInit(&Ext().SectorCipher, keyBits, TEST_KEY.data(), static_cast<int32_t>(keyBits / 8));
  }

  // Blocks of the medium as they are stored.
  std::vector<UCHAR> Stored(ULONG lba, ULONG count) const { return stack_->Device().ReadBlocks(lba, count); }

  // Blocks of the medium deciphered under TEST_KEY, the first one at `position`.
  std::vector<UCHAR> Deciphered(ULONG lba, ULONG count, ULONG position, ULONG keyBits = 128) const {
    std::vector<UCHAR> blocks = Stored(lba, count);
    CipherContext context{};
    CipherInit(&context, keyBits, TEST_KEY.data(), static_cast<int32_t>(keyBits / 8));
    SectorDecrypt(&context, blocks.data(), position, count, static_cast<ULONG>(blocks.size() / count));
    return blocks;
  }

  // The WRITE(10) commands the device received since the stack was built, as (LBA, count).
  std::vector<std::pair<ULONG, ULONG>> Writes() const {
    std::vector<std::pair<ULONG, ULONG>> writes;
    for (const sim::CommandRecord& command : stack_->Device().Commands()) {
      const auto& cdb = command.Command.Bytes;
      if (command.Function != SRB_FUNCTION_EXECUTE_SCSI || cdb[0] != SCSIOP_WRITE) continue;
      const ULONG lba = static_cast<ULONG>(cdb[2]) << 24 | static_cast<ULONG>(cdb[3]) << 16 |
                        static_cast<ULONG>(cdb[4]) << 8 | cdb[5];
      writes.emplace_back(lba, static_cast<ULONG>(cdb[7] << 8 | cdb[8]));
    }
    return writes;
  }

 private:
  std::unique_ptr<sim::DiskStack> stack_;
};

inline bool AllBytesAre(const std::vector<UCHAR>& bytes, UCHAR value) {
  return std::all_of(bytes.begin(), bytes.end(), [value](UCHAR b) { return b == value; });
}

}  // namespace volumetest
