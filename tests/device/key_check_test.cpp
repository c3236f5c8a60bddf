// The key-check block: what it holds, where it goes, which keys it accepts and what an accepted
// key takes back from it.
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <memory>
#include <vector>

#include "crypto/buffer_cipher.h"
#include "crypto/cipher_context.h"
#include "device/key_check.h"
#include "platform/harness.h"
#include "tests/support/platform_fixture.h"

namespace {

using Block = std::array<UCHAR, 64>;
using Key = std::array<UCHAR, 32>;

// Two distinct 32-byte keys. The 128-bit tests use only the first 16 bytes, because LoadKey passes
// keyBits / 8 bytes.
constexpr Key KEY_A = {0x2b, 0x7e, 0x15, 0x16, 0x28, 0xae, 0xd2, 0xa6, 0xab, 0xf7, 0x15, 0x88, 0x09, 0xcf, 0x4f, 0x3c,
                       0x60, 0x3d, 0xeb, 0x10, 0x15, 0xca, 0x71, 0xbe, 0x2b, 0x73, 0xae, 0xf0, 0x85, 0x7d, 0x77, 0x81};
constexpr Key KEY_B = {0x00, 0x01, 0x02, 0x03, 0x04, 0x05, 0x06, 0x07, 0x08, 0x09, 0x0a, 0x0b, 0x0c, 0x0d, 0x0e, 0x0f,
                       0x10, 0x11, 0x12, 0x13, 0x14, 0x15, 0x16, 0x17, 0x18, 0x19, 0x1a, 0x1b, 0x1c, 0x1d, 0x1e, 0x1f};

// How a device presents itself for the layout rule.
struct LayoutCase {
  // Used only to label SCOPED_TRACE output.
  const char* Name;
  UCHAR Flags;
  UCHAR StateWhilePreparing;  // the state in which the block is built
  UCHAR LockedState;          // the state in which keys are tested
  ULONG BlockOffset;          // where the block sits in the header sector
  // Whether the block carries DataStartSector. For the floppy, bytes 44 to 47 stay zero and an
  // accepted key leaves the layout alone.
  bool KeepsDataStart;
};

// Built once and shared by all tests. Later tests take index 0 for the disk layout and index 2 for
// the removable one, so the order matters.
const std::vector<LayoutCase>& Layouts() {
  static const std::vector<LayoutCase> layouts = {
      {"disk", 0, STATE_PLAIN, STATE_DISK_LOCKED, 64, true},
      {"disk re-created", 0, STATE_DISK_UNLOCKED, STATE_DISK_LOCKED, 64, true},
      {"removable", FLAG_REMOVABLE, STATE_PLAIN, STATE_REMOVABLE_LOCKED, 128, true},
      {"floppy", FLAG_REMOVABLE | FLAG_FLOPPY, STATE_PLAIN, STATE_FLOPPY_LOCKED, 128, false},
  };
  return layouts;
}

class KeyCheckTest : public PlatformTest {
 protected:
  // A zeroed record on the heap, with no stack under it, so each test starts from all-zero flags,
  // state, layout and cipher.
  void SetUp() override {
    PlatformTest::SetUp();
    extension_ = std::make_unique<FilterExtension>();
    RtlZeroMemory(extension_.get(), sizeof(FilterExtension));
  }

  FilterExtension& Ext() { return *extension_; }

  // Loads a key of keyBits into the extension's medium-key context, as the create operation does.
  void LoadKey(const Key& key, ULONG keyBits) {
    // The key length passed is in bytes: 128 bits gives 16 and 256 bits gives 32.
    CipherInit(&Ext().SectorCipher, keyBits, key.data(), static_cast<int32_t>(keyBits / 8));
  }

  // Builds the block for a layout and moves the device into that layout's locked state.
  void Prepare(const LayoutCase& layout, const Key& key, ULONG keyBits, ULONG dataStart) {
    // Flags and state are set before the block is built, since these are what that layout is built
    // under. The locked state comes afterwards. The cipher is then cleared, so TestKey must work
    // from the key it is handed rather than one left installed.
    Ext().Flags = layout.Flags;
    Ext().State = layout.StateWhilePreparing;
    LoadKey(key, keyBits);
    Ext().Layout.Disk.DataStartSector = dataStart;
    BuildKeyCheckBlock(&Ext(), Ext().HeaderSector + layout.BlockOffset);
    Ext().State = layout.LockedState;
    CipherClear(&Ext().SectorCipher);
  }

  // The block at `offset` of the header sector, deciphered under key.
  Block Decipher(const Key& key, ULONG keyBits, ULONG offset) {
    CipherContext context{};
    CipherInit(&context, keyBits, key.data(), static_cast<int32_t>(keyBits / 8));
    Block plain{};
    // The block is always 64 bytes, deciphered under a separate context so the extension's own
    // cipher is left untouched.
    BufferDecrypt(&context, plain.data(), Ext().HeaderSector + offset, 64);
    return plain;
  }

  std::vector<UCHAR> LayoutBytes() {
    const auto* bytes = reinterpret_cast<const UCHAR*>(&Ext().Layout);
    return std::vector<UCHAR>(bytes, bytes + sizeof(LayoutData));
  }

  // A byte copy of the whole record, so any write made by a refused TestKey shows up in the
  // comparison.
  std::vector<UCHAR> Snapshot() {
    const auto* bytes = reinterpret_cast<const UCHAR*>(extension_.get());
    return std::vector<UCHAR>(bytes, bytes + sizeof(FilterExtension));
  }

 private:
  std::unique_ptr<FilterExtension> extension_;
};

// Adds the 32 little-endian 16-bit words and keeps the low 16 bits. Bytes 0x01, 0x02 count as
// 0x0201. A valid block sums to zero.
USHORT WordSum(const Block& block) {
  ULONG sum = 0;
  for (std::size_t i = 0; i < block.size(); i += 2) sum += static_cast<ULONG>(block[i] | block[i + 1] << 8);
  return static_cast<USHORT>(sum);
}

TEST_F(KeyCheckTest, BlockHoldsMarkerLocalTimeChecksumAndDataStart) {
  // 23:59:59 UTC on Saturday 14 March 2026, an hour east of UTC: Sunday 15 March, 00:59:59 local.
  standin::SetSystemTime(TIME_FIELDS{2026, 3, 14, 23, 59, 59, 0, 0});
  // The bias is in 100 ns units: -36,000,000,000 × 100 ns = -3600 s. Local time is UTC minus the
  // bias, so local time runs one hour ahead of UTC.
  standin::SetTimeZoneBias(-36'000'000'000LL);
  for (const LayoutCase& layout : Layouts()) {
    SCOPED_TRACE(layout.Name);
    // 0x01020304 is stored little-endian, so it appears as 04 03 02 01 at offset 44.
    Prepare(layout, KEY_A, 128, 0x01020304);
    const Block plain = Decipher(KEY_A, 128, layout.BlockOffset);

    EXPECT_EQ(std::string(plain.begin(), plain.begin() + 32), "Encrypt Certification Signature1");
    // The year is a little-endian word, followed by month, day, hour, minute, second and weekday
    // as single bytes.
    const std::array<UCHAR, 8> localTime = {0xEA, 0x07, 3, 15, 0, 59, 59, 0};  // 2026, Sunday = 0
    EXPECT_TRUE(std::equal(localTime.begin(), localTime.end(), plain.begin() + 32));
    // The record's own stamp takes the same local fields that went into the block.
    const KeyStampTime& stamp = Ext().StampTime;
    EXPECT_EQ(stamp.Year, 2026);
    const std::array<UCHAR, 6> stampFields = {stamp.Month, stamp.Day, stamp.Hour, stamp.Minute, stamp.Second,
                                              stamp.Weekday};
    const std::array<UCHAR, 6> expectedFields = {3, 15, 0, 59, 59, 0};
    EXPECT_EQ(stampFields, expectedFields);
    // The checksum at bytes 40 and 41 makes the whole block's word sum zero.
    EXPECT_EQ(WordSum(plain), 0);
    EXPECT_EQ(plain[42], 0);
    EXPECT_EQ(plain[43], 0);
    const std::array<UCHAR, 4> dataStart =
        layout.KeepsDataStart ? std::array<UCHAR, 4>{0x04, 0x03, 0x02, 0x01} : std::array<UCHAR, 4>{};
    EXPECT_TRUE(std::equal(dataStart.begin(), dataStart.end(), plain.begin() + 44));
    EXPECT_TRUE(std::all_of(plain.begin() + 48, plain.end(), [](UCHAR b) { return b == 0; }));
  }
}

TEST_F(KeyCheckTest, RightKeyIsAcceptedAndRestoresTheDataStartOfItsLayout) {
  for (const LayoutCase& layout : Layouts()) {
    for (ULONG keyBits : {128U, 256U}) {
      SCOPED_TRACE(std::string(layout.Name) + " " + std::to_string(keyBits));
      Prepare(layout, KEY_A, keyBits, 8);
      // What the device holds when the key arrives: some other start and a cached first sector.
      Ext().Layout.Disk.DataStartSector = 0x55AA55AA;
      Ext().FirstDataSectorValid = 1;
      const std::vector<UCHAR> header(Ext().HeaderSector, Ext().HeaderSector + 512);
      const std::vector<UCHAR> layoutBefore = LayoutBytes();

      EXPECT_TRUE(TestKey(&Ext(), keyBits, KEY_A.data()));

      EXPECT_EQ(std::vector<UCHAR>(Ext().HeaderSector, Ext().HeaderSector + 512), header);
      EXPECT_EQ(Ext().SectorCipher.KeySize, CIPHER_KEY_NONE) << "the test does not install the key";
      if (!layout.KeepsDataStart) {
        EXPECT_EQ(LayoutBytes(), layoutBefore);
        EXPECT_EQ(Ext().FirstDataSectorValid, 1);
      } else {
        EXPECT_EQ(Ext().Layout.Disk.DataStartSector, 8U);
        // Only the disk locked state drops the cached first data sector; the removable layout
        // keeps it valid.
        EXPECT_EQ(Ext().FirstDataSectorValid, layout.LockedState == STATE_DISK_LOCKED ? 0 : 1);
      }
    }
  }
}

TEST_F(KeyCheckTest, WrongKeysAndKeySizesAreRefusedWithoutAnyChange) {
  for (const LayoutCase& layout : Layouts()) {
    SCOPED_TRACE(layout.Name);
    Prepare(layout, KEY_A, 256, 8);
    Ext().Layout.Disk.DataStartSector = 0x55AA55AA;
    Ext().FirstDataSectorValid = 1;
    const std::vector<UCHAR> before = Snapshot();
    EXPECT_FALSE(TestKey(&Ext(), 256, KEY_B.data()));
    EXPECT_FALSE(TestKey(&Ext(), 128, KEY_A.data())) << "a 256-bit key is not its own first half";
    // The whole record stays byte for byte unchanged after both refusals.
    EXPECT_EQ(Snapshot(), before);
  }
  // And a 128-bit key is not the 256-bit key made of it and 16 zero bytes.
  Prepare(Layouts()[0], KEY_A, 128, 2);
  Key padded{};
  std::copy_n(KEY_A.begin(), 16, padded.begin());
  EXPECT_FALSE(TestKey(&Ext(), 256, padded.data()));
  // A 128-bit key reads only the first 16 bytes, so the zero padding is never seen. The same bytes
  // taken as a 256-bit key are refused.
  EXPECT_TRUE(TestKey(&Ext(), 128, padded.data()));
}

TEST_F(KeyCheckTest, HandMadeBlocksNeedBothMarkerAndChecksum) {
  struct Case {
    const char* Name;
    int ChecksumError;
    bool SpoilMarker;
    bool Accepted;
  };
  for (const Case& c : {Case{"valid", 0, false, true}, Case{"checksum one too high", 1, false, false},
                        Case{"checksum one too low", -1, false, false},
                        Case{"last marker byte wrong", 0, true, false}}) {
    SCOPED_TRACE(c.Name);
    Ext().State = STATE_REMOVABLE_LOCKED;
    Block plain{};
    const char marker[] = "Encrypt Certification Signature1";
    std::copy_n(marker, 32, plain.begin());
    if (c.SpoilMarker) plain[31] = '2';
    // Any year word will do here; only the marker and the checksum decide acceptance.
    plain[32] = 0xD7;  // 2007
    plain[33] = 0x07;
    plain[44] = 8;
    // The checksum is the two's complement of the word sum, taken while bytes 40 and 41 are still
    // zero, plus the error. If the sum is 0x1234, the checksum is 0xEDCC and the total becomes 0.
    // An error of +1 makes the total 1, and the block is refused.
    const auto checksum = static_cast<USHORT>(0U - WordSum(plain) + static_cast<unsigned>(c.ChecksumError));
    plain[40] = static_cast<UCHAR>(checksum);
    plain[41] = static_cast<UCHAR>(checksum >> 8);
    CipherContext context{};
    CipherInit(&context, 128, KEY_B.data(), 16);
    // Offset 128 is where the removable locked state looks for the block.
    BufferEncrypt(&context, Ext().HeaderSector + 128, plain.data(), 64);
    Ext().Layout.Disk.DataStartSector = 0;

    EXPECT_EQ(TestKey(&Ext(), 128, KEY_B.data()), c.Accepted);
    // Only an accepted block writes its data start of 8 back into the layout.
    EXPECT_EQ(Ext().Layout.Disk.DataStartSector, c.Accepted ? 8U : 0U);
  }
}

TEST_F(KeyCheckTest, PreparingAgainLaterGivesAnotherBlockUnderTheSameKey) {
  const LayoutCase& removable = Layouts()[2];
  Prepare(removable, KEY_A, 128, 8);
  const std::vector<UCHAR> first(Ext().HeaderSector + 128, Ext().HeaderSector + 192);
  // Moving the clock changes the time stamp, so building again under the same key gives different
  // ciphertext that still passes the key check.
  standin::SetSystemTime(TIME_FIELDS{2026, 1, 1, 0, 0, 2, 0, 0});
  Prepare(removable, KEY_A, 128, 8);
  const std::vector<UCHAR> second(Ext().HeaderSector + 128, Ext().HeaderSector + 192);
  EXPECT_NE(first, second);
  EXPECT_TRUE(TestKey(&Ext(), 128, KEY_A.data()));
}

}  // namespace
