// What the data-path tests share: stacks whose medium is open in one of the three layouts under a
// 128- or 256-bit key, writes and reads sent from the class driver above the filter, and the
// bytes the medium must hold, computed with the sector cipher itself (never through the filter).
#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <memory>
#include <numeric>
#include <string>
#include <vector>

#include "crypto/cipher_context.h"
#include "crypto/sector_cipher.h"
#include "device/filter_extension.h"
#include "driver/driver_entry.h"
#include "scsi/floppy_capacity.h"
#include "system/disk_stack.h"
#include "tests/driver/filter_test_support.h"
#include "tests/support/platform_fixture.h"

namespace datapathtest {

using sim::CdbSize;
using sim::DataDirection;
using sim::Personality;
using Bytes = std::vector<UCHAR>;

inline constexpr std::array<UCHAR, 32> TEST_KEY = {
    0x2b, 0x7e, 0x15, 0x16, 0x28, 0xae, 0xd2, 0xa6, 0xab, 0xf7, 0x15, 0x88, 0x09, 0xcf, 0x4f, 0x3c,
    0x60, 0x3d, 0xeb, 0x10, 0x15, 0xca, 0x71, 0xbe, 0x2b, 0x73, 0xae, 0xf0, 0x85, 0x7d, 0x77, 0x81};

// The byte every block of a fresh test medium holds, so that blocks the filter left alone show.
constexpr UCHAR OLD_CONTENT = 0xA5;

enum class Layout { Disk, Removable, Floppy };

inline const char* LayoutName(Layout layout) {
  switch (layout) {
    case Layout::Disk: return "disk";
    case Layout::Removable: return "removable";
    case Layout::Floppy: return "floppy";
  }
  return "?";
}

// One open medium to build.
struct MediumSetup {
  Personality Kind = Personality::RemovableDisk;
  Layout Shape = Layout::Removable;
  ULONG Blocks = 256;
  ULONG BlockSize = 512;
  ULONG DataStart = 8;  // DataStartSector (disk and removable layouts)
  ULONG KeyBits = 128;  // 128: first whitening scheme; 256: second
  sim::Completion Mode = sim::Completion::Synchronous;
  unsigned CompletionThreads = 1;  // workers of an asynchronous device
};

inline std::string Describe(const MediumSetup& setup) {
  return std::string(LayoutName(setup.Shape)) + " blocks " + std::to_string(setup.Blocks) + "x" +
         std::to_string(setup.BlockSize) + " start " + std::to_string(setup.DataStart) + " key " +
         std::to_string(setup.KeyBits);
}

// A deterministic, position-dependent plain pattern.
inline Bytes Pattern(std::size_t bytes, unsigned seed) {
  Bytes data(bytes);
  for (std::size_t i = 0; i < bytes; ++i) data[i] = static_cast<UCHAR>((i * 131 + seed * 29 + (i >> 9)) & 0xFF);
  return data;
}

// The key context the medium is enciphered with, set up apart from the filter's.
inline CipherContext ReferenceCipher(ULONG keyBits) {
  CipherContext context{};
  CipherInit(&context, keyBits, TEST_KEY.data(), static_cast<int32_t>(keyBits / 8));
  return context;
}

// plain enciphered as sectors from firstSector on, as the medium must hold it.
inline Bytes Enciphered(const Bytes& plain, ULONG firstSector, ULONG blockSize, ULONG keyBits) {
  const CipherContext context = ReferenceCipher(keyBits);
  Bytes out(plain.size());
  SectorEncrypt(&context, out.data(), plain.data(), firstSector, static_cast<ULONG>(plain.size() / blockSize),
                blockSize);
  return out;
}

// A stack whose medium is open in the layout of a setup, built the way the control operations leave
// it after an unlock: capacity known, key loaded, layout data in place, no medium change owed.
class OpenStack {
 public:
  explicit OpenStack(const MediumSetup& setup) : setup_(setup) {
    sim::DiskStackOptions options;
    options.Device.Kind = setup.Kind;
    options.Device.Mode = setup.Mode;
    options.Device.CompletionThreads = setup.CompletionThreads;
    options.Store = std::make_shared<sim::MemoryStore>(
        std::vector<std::uint8_t>(std::size_t{setup.Blocks} * setup.BlockSize, OLD_CONTENT));
    options.Medium.BlockSize = setup.BlockSize;
    options.Filter = DriverEntry;
    stack_ = std::make_unique<sim::DiskStack>(std::move(options));
    Open();
  }

  sim::DiskStack& Stack() { return *stack_; }
  sim::SimulatedDevice& Device() { return stack_->Device(); }
  FilterExtension& Ext() { return drivertest::ExtensionOf(stack_->FilterDevice()); }
  const MediumSetup& Setup() const { return setup_; }
  ULONG BlockSize() const { return setup_.BlockSize; }

  // Physical block that holds logical block n.
  ULONG Physical(ULONG logical) const {
    return setup_.Shape == Layout::Removable ? logical + setup_.DataStart : logical;
  }

  // Plain data for `blocks` blocks.
  Bytes Plain(ULONG blocks, unsigned seed) const { return Pattern(std::size_t{blocks} * setup_.BlockSize, seed); }

  // The stored blocks [lba, lba + count) as they are on the medium.
  Bytes Stored(ULONG lba, ULONG count) const { return stack_->Device().ReadBlocks(lba, count); }

  sim::ScsiResult Write(ULONG lba, ULONG blocks, Bytes& data, CdbSize size = CdbSize::Ten) {
    return stack_->Class().Write(lba, blocks, data, size);
  }
  sim::ScsiResult Read(ULONG lba, ULONG blocks, Bytes& data, CdbSize size = CdbSize::Ten) {
    data.assign(std::size_t{blocks} * setup_.BlockSize, 0x5A);
    return stack_->Class().Read(lba, blocks, data, size);
  }

  // Holds of the remove lock still owned by requests (must be 0 once everything completed). A
  // request's hold is given back just after it completes, on the device's thread when that
  // completed it: the device is let go idle first.
  LONG Holds() {
    stack_->Device().WaitUntilIdle();
    return drivertest::RequestHolds(stack_->FilterDevice());
  }

 private:
  void Open() {
    // The first request fetches the INQUIRY data; READ CAPACITY tells the filter the medium's size.
    std::vector<UCHAR> capacity(8);
    sim::ScsiRequest request;
    request.Command = sim::cdb::TestUnitReady();
    stack_->Class().Execute(request);
    stack_->Class().Command(sim::cdb::ReadCapacity10(), DataDirection::In, capacity);
    FilterExtension& ext = Ext();
    ASSERT_EQ(ext.SectorCount, setup_.Blocks);
    ASSERT_EQ(ext.BlockSize, setup_.BlockSize);
    CipherInit(&ext.SectorCipher, setup_.KeyBits, TEST_KEY.data(), static_cast<int32_t>(setup_.KeyBits / 8));
    ext.SectorCipher.HeaderFormat = 1;
    switch (setup_.Shape) {
      case Layout::Disk:
        ext.Layout.Disk.DataStartSector = setup_.DataStart;
        std::fill(std::begin(ext.Layout.Disk.FirstDataSector), std::end(ext.Layout.Disk.FirstDataSector), UCHAR{0x3C});
        ext.FirstDataSectorValid = 1;
        ext.State = STATE_DISK_UNLOCKED;
        break;
      case Layout::Removable:
        ext.Layout.Disk.DataStartSector = setup_.DataStart;
        ext.State = STATE_REMOVABLE_UNLOCKED;
        break;
      case Layout::Floppy:
        ASSERT_EQ(BuildFloppyBootSector(&ext), STATUS_SUCCESS);
        ext.State = STATE_FLOPPY_UNLOCKED;
        break;
    }
    ext.Flags = static_cast<UCHAR>(ext.Flags & 0x0F);
    ext.MediaAbsentCountdown = 0;
    stack_->Device().ClearLog();
  }

  MediumSetup setup_;
  std::unique_ptr<sim::DiskStack> stack_;
};

// The READ and WRITE commands the device received, as (opcode, LBA, blocks) with 6-byte counts of
// 0 read as 256.
struct Transfer {
  UCHAR Opcode;
  ULONG Lba;
  ULONG Blocks;
  friend bool operator==(const Transfer&, const Transfer&) = default;
};

inline std::vector<Transfer> Transfers(const sim::SimulatedDevice& device) {
  std::vector<Transfer> transfers;
  for (const sim::CommandRecord& command : device.Commands()) {
    if (command.Function != SRB_FUNCTION_EXECUTE_SCSI) continue;
    const auto& b = command.Command.Bytes;
    switch (b[0] >> 5) {
      case 0:
        if (b[0] != SCSIOP_READ6 && b[0] != SCSIOP_WRITE6) continue;
        transfers.push_back({b[0], (ULONG{b[1]} & 0x1F) << 16 | ULONG{b[2]} << 8 | b[3], b[4] ? ULONG{b[4]} : 256U});
        break;
      case 1:
        if (b[0] != SCSIOP_READ && b[0] != SCSIOP_WRITE && b[0] != SCSIOP_WRITE_VERIFY) continue;
        transfers.push_back({b[0], ULONG{b[2]} << 24 | ULONG{b[3]} << 16 | ULONG{b[4]} << 8 | b[5],
                             ULONG{b[7]} << 8 | b[8]});
        break;
      case 5:
        if (b[0] != SCSIOP_READ12 && b[0] != SCSIOP_WRITE12) continue;
        transfers.push_back({b[0], ULONG{b[2]} << 24 | ULONG{b[3]} << 16 | ULONG{b[4]} << 8 | b[5],
                             ULONG{b[6]} << 24 | ULONG{b[7]} << 16 | ULONG{b[8]} << 8 | b[9]});
        break;
      default:
        break;
    }
  }
  return transfers;
}

// Test-name suffix for suites run in every completion mode of the device.
inline std::string CompletionName(const ::testing::TestParamInfo<sim::Completion>& param) {
  return sim::CompletionName(param.param);
}

inline std::ostream& operator<<(std::ostream& out, const Transfer& t) {
  return out << "{op " << std::hex << int(t.Opcode) << std::dec << " lba " << t.Lba << " blocks " << t.Blocks << "}";
}

}  // namespace datapathtest
