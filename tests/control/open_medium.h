// A medium created by the management tool in each of the three layouts and left open, with the
// host's medium-change announcement consumed: the starting point of the tests that drive an open
// medium from outside as a hostile caller would.
#pragma once

#include <string>

#include "crypto/buffer_cipher.h"
#include "crypto/cipher_context.h"
#include "device/header_sector.h"
#include "device/key_check.h"
#include "tests/control/control_test_support.h"

namespace controltest {

struct LayoutCase {
  const char* Name;
  sim::Personality Kind;
  ULONG Blocks;
  ULONG BlockSize;  // 0: the personality's
};

inline const LayoutCase LAYOUT_CASES[] = {
    {"Disk", sim::Personality::FixedDisk, 2048, 0},
    {"Removable", sim::Personality::RemovableDisk, 2048, 0},
    {"Floppy", sim::Personality::UsbFloppy, 2880, 0},
};

inline std::string LayoutCaseName(const ::testing::TestParamInfo<LayoutCase>& info) { return info.param.Name; }

class OpenMediumTest : public ControlTest {
 protected:
  // Creates a medium on a fresh stack for `layout` and opens it; the host has met the new medium.
  void BuildOpen(const LayoutCase& layout) {
    Build({layout.Kind, layout.Blocks, layout.BlockSize});
    HostMeetsMedium();
    ASSERT_EQ(Management().Create(Key128(KEY_A), 128), STATUS_SUCCESS);
    ConsumeAnnouncement();
    ASSERT_TRUE(Ext().State == STATE_DISK_UNLOCKED || Ext().State == STATE_REMOVABLE_UNLOCKED ||
                Ext().State == STATE_FLOPPY_UNLOCKED);
  }

  // Reads until the host gets data: a new medium is announced with one not-ready answer and one
  // unit attention at most.
  void ConsumeAnnouncement() {
    Bytes data;
    for (int attempt = 0; attempt < 3; ++attempt) {
      if (HostRead(0, 1, data).Status == STATUS_SUCCESS) return;
    }
    FAIL() << "the open medium never answered a read";
  }

  // A fresh driver instance over the same blocks meets the medium and opens it with KEY_A: the
  // unlock status.
  NTSTATUS ReopenWithKey() {
    Rebuild();
    HostMeetsMedium();
    EXPECT_EQ(Management().SetRandomKeyMask(), STATUS_SUCCESS);
    const NTSTATUS status = Management().Unlock(Key128(KEY_A));
    if (status == STATUS_SUCCESS) ConsumeAnnouncement();
    return status;
  }

  // Rewrites the DataStartSector field of the key-check block stored in the header at LBA 0, as a
  // tool holding KEY_A could: the block stays enciphered and its checksum right, so the key is
  // still accepted. keyCheckOffset: where the layout keeps the block in the header sector.
  void RewriteStoredDataStart(ULONG keyCheckOffset, ULONG dataStart) {
    Bytes header = Stored(0, 1);
    CipherContext cipher{};
    const Key key = Key128(KEY_A);
    CipherInit(&cipher, 128, key.data(), 16);
    UCHAR* block = header.data() + keyCheckOffset;
    BufferDecrypt(&cipher, block, block, KEY_CHECK_BLOCK_BYTES);
    ASSERT_TRUE(std::equal(block, block + KEYCHECK_MARKER_BYTES, KEYCHECK_MARKER)) << "not enciphered with KEY_A";
    for (ULONG i = 0; i < 4; ++i) block[KEYCHECK_DATA_START + i] = static_cast<UCHAR>(dataStart >> (8 * i));
    block[KEYCHECK_CHECKSUM] = block[KEYCHECK_CHECKSUM + 1] = 0;
    unsigned sum = 0;
    for (ULONG word = 0; word < KEY_CHECK_BLOCK_BYTES / 2; ++word) sum += block[2 * word] | unsigned{block[2 * word + 1]} << 8;
    const auto checksum = static_cast<USHORT>(0U - sum);
    block[KEYCHECK_CHECKSUM] = static_cast<UCHAR>(checksum);
    block[KEYCHECK_CHECKSUM + 1] = static_cast<UCHAR>(checksum >> 8);
    BufferEncrypt(&cipher, block, block, KEY_CHECK_BLOCK_BYTES);
    CipherClear(&cipher);
    Device().WriteBlocks(0, header);
  }

  // Every stored byte of the medium.
  Bytes WholeMedium() const { return Stored(0, setup_.Blocks); }

  // The commands that reached the device, by opcode.
  std::vector<UCHAR> DeviceOpcodes() const {
    std::vector<UCHAR> opcodes;
    for (const sim::CommandRecord& command : stack_->Device().Commands()) {
      if (command.Function == SRB_FUNCTION_EXECUTE_SCSI) opcodes.push_back(command.Command.Bytes[0]);
    }
    return opcodes;
  }
};

}  // namespace controltest
