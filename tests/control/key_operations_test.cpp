// The key and lock operations one by one: the state and record checks of each, the key-transfer
// mask, what survives a failure, and what each operation leaves of the key.
#include "tests/control/control_test_support.h"

#include "crypto/cipher_context.h"
#include "medium/medium_io.h"

namespace controltest {
namespace {

using sim::DataDirection;
using sim::Personality;

// A removable medium created under KEY_A (128 bits) by the tool, then locked: state 4.
class KeyOperationsTest : public ControlTest {
 protected:
  void BuildLockedRemovable() {
    Build({Personality::RemovableDisk, 1024, 0});
    HostMeetsMedium();
    ASSERT_EQ(Management().SetRandomKeyMask(), STATUS_SUCCESS);
    ASSERT_EQ(Management().Create(Key128(KEY_A), 128), STATUS_SUCCESS);
    ASSERT_EQ(Management().Lock(), STATUS_SUCCESS);
    ASSERT_EQ(Ext().State, STATE_REMOVABLE_LOCKED);
  }

  // Medium created with a 128-bit KEY_A on a fresh stack of this kind, then reopened by a fresh
  // driver instance: locked, nothing cached of the layout.
  void BuildReopened(Personality kind, ULONG blocks) {
    Build({kind, blocks, 0});
    HostMeetsMedium();
    ASSERT_EQ(Management().Create(Key128(KEY_A), 128), STATUS_SUCCESS);
    Rebuild();
    HostMeetsMedium();
  }

  size_t WritesSent() { return Device().OpcodeCount(SCSIOP_WRITE); }
};

template <typename Array>
bool AllZero(const Array& array) {
  return std::all_of(std::begin(array), std::end(array), [](auto value) { return value == 0; });
}

// No byte of the key or of its schedules is left in the context, nor in its standby copy.
bool KeyMaterialGone(const CipherContext& context) {
  return context.KeySize == CIPHER_KEY_NONE && AllZero(context.Key) && AllZero(context.EncryptKeys) &&
         AllZero(context.DecryptKeys) && AllZero(context.Standby.EncryptKeys) && AllZero(context.Standby.DecryptKeys);
}

// Refusals: each leaves the state, the key and the medium as they were.
struct Refusal {
  const char* Name;
  UCHAR State;  // forced before the call
  ULONG Code;
  Bytes Record;
  NTSTATUS Expected;
};

std::vector<Refusal> Refusals() {
  const Key key = Key128(KEY_A);
  std::vector<Refusal> cases;
  for (UCHAR state : {STATE_UNDETERMINED, STATE_PLAIN, STATE_DISK_UNLOCKED, STATE_REMOVABLE_UNLOCKED,
                      STATE_FLOPPY_UNLOCKED}) {
    cases.push_back({"UnlockOutsideALockedState", state, IOCTL_CRYPTVOL_UNLOCK, KeyRequest(key),
                     STATUS_INVALID_DEVICE_STATE});
  }
  cases.push_back({"UnlockSize39", STATE_REMOVABLE_LOCKED, IOCTL_CRYPTVOL_UNLOCK, KeyRequest(key, 39),
                   STATUS_INVALID_PARAMETER});
  cases.push_back({"UnlockKeyLength16", STATE_REMOVABLE_LOCKED, IOCTL_CRYPTVOL_UNLOCK, KeyRequest(key, 40, 16),
                   STATUS_INVALID_PARAMETER});
  for (UCHAR state : {STATE_UNDETERMINED, STATE_PLAIN}) {
    cases.push_back({"LockWithoutAHeader", state, IOCTL_CRYPTVOL_LOCK, {}, STATUS_INVALID_DEVICE_STATE});
  }
  cases.push_back({"EraseUndetermined", STATE_UNDETERMINED, IOCTL_CRYPTVOL_ERASE_VOLUME, KeyRequest(key),
                   STATUS_INVALID_DEVICE_STATE});
  cases.push_back({"EraseKeyLength31", STATE_REMOVABLE_LOCKED, IOCTL_CRYPTVOL_ERASE_VOLUME,
                   KeyRequest(key, 40, 31), STATUS_INVALID_PARAMETER});
  cases.push_back({"EraseWrongKey", STATE_REMOVABLE_LOCKED, IOCTL_CRYPTVOL_ERASE_VOLUME, KeyRequest(Key128(KEY_B)),
                   STATUS_WRONG_PASSWORD});
  cases.push_back({"CreateUndetermined", STATE_UNDETERMINED, IOCTL_CRYPTVOL_CREATE_VOLUME,
                   CreateRequest(key, KEY_SIZE_CODE_128), STATUS_DEVICE_NOT_READY});
  for (UCHAR state : {STATE_DISK_LOCKED, STATE_REMOVABLE_LOCKED, STATE_FLOPPY_LOCKED}) {
    cases.push_back({"CreateOnALockedMedium", state, IOCTL_CRYPTVOL_CREATE_VOLUME,
                     CreateRequest(key, KEY_SIZE_CODE_128), STATUS_INVALID_DEVICE_STATE});
  }
  for (USHORT code : {USHORT{0}, USHORT{1}, USHORT{3}, USHORT{8}}) {
    cases.push_back({"CreateKeySizeCode", STATE_PLAIN, IOCTL_CRYPTVOL_CREATE_VOLUME, CreateRequest(key, code),
                     STATUS_INVALID_PARAMETER});
  }
  cases.push_back({"CreateSize40", STATE_PLAIN, IOCTL_CRYPTVOL_CREATE_VOLUME,
                   CreateRequest(key, KEY_SIZE_CODE_256, 40), STATUS_INVALID_PARAMETER});
  cases.push_back({"CreateKeyLength16", STATE_PLAIN, IOCTL_CRYPTVOL_CREATE_VOLUME,
                   CreateRequest(key, KEY_SIZE_CODE_128, 44, 16), STATUS_INVALID_PARAMETER});
  cases.push_back({"SetKeyMaskLength15", STATE_REMOVABLE_LOCKED, IOCTL_CRYPTVOL_SET_KEY_MASK,
                   KeyMaskRequest(Seed{1, 2, 3}, 15), STATUS_INVALID_PARAMETER});
  return cases;
}

TEST_F(KeyOperationsTest, RefusedRequestsChangeNothing) {
  BuildLockedRemovable();
  for (const Refusal& refusal : Refusals()) {
    SCOPED_TRACE(std::string(refusal.Name) + " in state " + std::to_string(refusal.State));
    Ext().State = refusal.State;
    const FilterExtension before = Ext();
    const std::size_t writesBefore = WritesSent();

    EXPECT_EQ(Management().Call(refusal.Code, refusal.Record).Status, refusal.Expected);

    EXPECT_EQ(Ext().State, refusal.State);
    EXPECT_EQ(Ext().Flags, before.Flags);
    EXPECT_EQ(Ext().Flags2, before.Flags2);
    EXPECT_EQ(Ext().SectorCipher.KeySize, before.SectorCipher.KeySize);
    EXPECT_TRUE(std::equal(std::begin(Ext().KeyMask), std::end(Ext().KeyMask), std::begin(before.KeyMask)));
    EXPECT_TRUE(std::equal(std::begin(Ext().HeaderSector), std::end(Ext().HeaderSector),
                           std::begin(before.HeaderSector)));
    EXPECT_EQ(WritesSent(), writesBefore) << "nothing reaches the medium";
  }
}

TEST_F(KeyOperationsTest, KeysTravelMaskedWithTheDigestOfTheLastValidSeed) {
  Build({Personality::RemovableDisk, 1024, 0});
  HostMeetsMedium();
  // Before any mask the mask is zero: the tool's key goes as it is.
  ASSERT_EQ(Management().Call(IOCTL_CRYPTVOL_CREATE_VOLUME, CreateRequest(Key128(KEY_A), KEY_SIZE_CODE_128)).Status,
            STATUS_SUCCESS);
  ASSERT_EQ(Management().Lock(), STATUS_SUCCESS);

  const Seed seed = {9, 8, 7, 6, 5, 4, 3, 2, 1, 0, 1, 2, 3, 4, 5, 6};
  ASSERT_EQ(Management().SetKeyMask(seed), STATUS_SUCCESS);
  EXPECT_EQ(Management().Call(IOCTL_CRYPTVOL_UNLOCK, KeyRequest(Key128(KEY_A))).Status, STATUS_WRONG_PASSWORD)
      << "an unmasked key no longer opens it";
  // A malformed seed record leaves the mask as it was.
  EXPECT_EQ(Management().Call(IOCTL_CRYPTVOL_SET_KEY_MASK, KeyMaskRequest(Seed{}, 17)).Status,
            STATUS_INVALID_PARAMETER);
  EXPECT_EQ(Management().Unlock(Key128(KEY_A)), STATUS_SUCCESS) << "the masked key does";
}

TEST_F(KeyOperationsTest, LockOfARemovableMediumDropsAndWipesTheKey) {
  BuildLockedRemovable();
  ASSERT_EQ(Management().Unlock(Key128(KEY_A)), STATUS_SUCCESS);
  ASSERT_EQ(Ext().SectorCipher.KeySize, CIPHER_KEY_128);
  EXPECT_EQ(Management().Unlock(Key128(KEY_A)), STATUS_INVALID_DEVICE_STATE) << "already open";

  ASSERT_EQ(Management().Lock(), STATUS_SUCCESS);
  EXPECT_EQ(Ext().State, STATE_REMOVABLE_LOCKED);
  EXPECT_TRUE(KeyMaterialGone(Ext().SectorCipher));
  EXPECT_EQ(Management().Lock(), STATUS_SUCCESS) << "locking a locked medium is no error";
}

// The seed of the key-transfer mask and the masked keys never stay in the buffers the I/O manager
// hands back to pool.
TEST_F(KeyOperationsTest, SeedAndMaskedKeyAreWipedFromTheSystemBuffer) {
  BuildLockedRemovable();
  const Seed seed = {0xC1, 0xC2, 0xC3, 0xC4, 0xC5, 0xC6, 0xC7, 0xC8, 0xC9, 0xCA, 0xCB, 0xCC, 0xCD, 0xCE, 0xCF, 0xD0};
  const sim::ControlResult mask = Management().Call(IOCTL_CRYPTVOL_SET_KEY_MASK, KeyMaskRequest(seed));
  ASSERT_EQ(mask.Status, STATUS_SUCCESS);
  ASSERT_GE(mask.SystemBuffer.size(), KEY_MASK_REQUEST_SEED + KEY_SEED_BYTES);
  EXPECT_TRUE(std::all_of(mask.SystemBuffer.begin() + KEY_MASK_REQUEST_SEED,
                          mask.SystemBuffer.begin() + KEY_MASK_REQUEST_SEED + KEY_SEED_BYTES,
                          [](UCHAR b) { return b == 0; }))
      << "the seed stayed in the system buffer";
  ASSERT_EQ(Management().SetKeyMask(seed), STATUS_SUCCESS);
  const sim::ControlResult unlock =
      Management().Call(IOCTL_CRYPTVOL_UNLOCK, KeyRequest(Management().Masked(Key128(KEY_A))));
  ASSERT_EQ(unlock.Status, STATUS_SUCCESS);
  EXPECT_TRUE(std::all_of(unlock.SystemBuffer.begin() + KEY_REQUEST_MASKED_KEY,
                          unlock.SystemBuffer.begin() + KEY_REQUEST_MASKED_KEY + KEY_BUFFER_BYTES,
                          [](UCHAR b) { return b == 0; }))
      << "the masked key stayed in the system buffer";
}

// The disk layout's deciphered block 0 goes wherever the key goes: at the lock the host's write of
// block 0 carries out, and at an erase; on a disk with 4096-byte blocks the rest of the block too.
TEST_F(KeyOperationsTest, DiskLayoutSectorZeroIsWipedWithTheKey) {
  for (ULONG blockSize : {512U, 4096U}) {
    for (bool erase : {false, true}) {
      SCOPED_TRACE(std::string(erase ? "erase" : "lock") + ", blocks of " + std::to_string(blockSize));
      Build({Personality::FixedDisk, 1024, blockSize});
      HostMeetsMedium();
      ASSERT_EQ(Management().Create(Key128(KEY_A), 128), STATUS_SUCCESS);
      Bytes sectorZero(blockSize, 0x77);
      HostRead(0, 1, sectorZero);  // the medium-change attention
      sectorZero.assign(blockSize, 0x77);
      ASSERT_EQ(HostWrite(0, 1, sectorZero).Status, STATUS_SUCCESS);
      ASSERT_EQ(Ext().FirstDataSectorValid, 1);
      if (erase) {
        ASSERT_EQ(Management().Erase(Key128(KEY_A)), STATUS_SUCCESS);
      } else {
        ASSERT_EQ(Management().Lock(), STATUS_SUCCESS);
        ASSERT_EQ(HostWrite(0, 1, sectorZero).Status, STATUS_SUCCESS);
        ASSERT_EQ(Ext().State, STATE_DISK_LOCKED);
      }
      EXPECT_TRUE(KeyMaterialGone(Ext().SectorCipher));
      EXPECT_EQ(Ext().FirstDataSectorValid, 0);
      EXPECT_TRUE(AllZero(Ext().Layout.Disk.FirstDataSector)) << "the plain sector 0 outlived the key";
      if (blockSize > 512) {
        ASSERT_NE(Ext().FirstDataTail, nullptr);
        EXPECT_TRUE(std::all_of(Ext().FirstDataTail, Ext().FirstDataTail + (blockSize - 512), [](UCHAR b) { return b == 0; }))
            << "the rest of the plain block 0 outlived the key";
      }
    }
  }
}

// A fixed disk locks at the host's next write of sector 0. The lock is deferred only while a
// medium is open; one that is locked already stays locked, and a device without a header (plain,
// or not known yet) has nothing to lock, as a removable device answers too.
TEST_F(KeyOperationsTest, LockOfAFixedDiskIsDeferredOnlyWhileAMediumIsOpen) {
  Build({Personality::FixedDisk, 1024, 0});
  EXPECT_EQ(Management().Lock(), STATUS_INVALID_DEVICE_STATE) << "undetermined";
  HostMeetsMedium();
  ASSERT_EQ(Ext().State, STATE_PLAIN);
  EXPECT_EQ(Management().Lock(), STATUS_INVALID_DEVICE_STATE) << "plain";
  EXPECT_EQ(Ext().Flags2 & FLAG2_LOCK_PENDING, 0);

  BuildReopened(Personality::FixedDisk, 1024);
  ASSERT_EQ(Ext().State, STATE_DISK_LOCKED);
  EXPECT_EQ(Management().Lock(), STATUS_SUCCESS) << "locked already";
  EXPECT_EQ(Ext().Flags2 & FLAG2_LOCK_PENDING, 0);
  ASSERT_EQ(Management().Unlock(Key128(KEY_A)), STATUS_SUCCESS);
  EXPECT_EQ(Management().Lock(), STATUS_SUCCESS);
  EXPECT_EQ(Ext().State, STATE_DISK_UNLOCKED);
  EXPECT_EQ(Ext().Flags2 & FLAG2_LOCK_PENDING, FLAG2_LOCK_PENDING);
  Bytes sectorZero;
  HostRead(0, 1, sectorZero);  // the medium-change attention
  ASSERT_EQ(HostRead(0, 1, sectorZero).Status, STATUS_SUCCESS);
  ASSERT_EQ(HostWrite(0, 1, sectorZero).Status, STATUS_SUCCESS);
  EXPECT_EQ(Ext().State, STATE_DISK_LOCKED);
  EXPECT_TRUE(KeyMaterialGone(Ext().SectorCipher));
}

// A lock asked for before a medium was opened is not carried out on the medium opened afterwards:
// the host's first write of sector 0 (a new partition table, say) leaves the new medium open.
TEST_F(KeyOperationsTest, PendingLockDoesNotOutliveTheOpeningOfAMedium) {
  BuildReopened(Personality::FixedDisk, 1024);
  ASSERT_EQ(Management().Unlock(Key128(KEY_A)), STATUS_SUCCESS);
  ASSERT_EQ(Management().Lock(), STATUS_SUCCESS);
  ASSERT_NE(Ext().Flags2 & FLAG2_LOCK_PENDING, 0);
  ASSERT_EQ(Management().Create(KEY_B, 256), STATUS_SUCCESS);
  Bytes sectorZero;
  HostRead(0, 1, sectorZero);  // the medium-change attention
  ASSERT_EQ(HostRead(0, 1, sectorZero).Status, STATUS_SUCCESS);
  ASSERT_EQ(HostWrite(0, 1, sectorZero).Status, STATUS_SUCCESS);
  EXPECT_EQ(Ext().State, STATE_DISK_UNLOCKED);
  Bytes data;
  EXPECT_EQ(HostRead(5, 1, data).Status, STATUS_SUCCESS);
}

TEST_F(KeyOperationsTest, EraseOfAPlainMediumNeedsNoRecordAndZeroesSectors0To31) {
  Build({Personality::RemovableDisk, 1024, 0});
  HostMeetsMedium();
  ASSERT_EQ(Ext().State, STATE_PLAIN);
  EXPECT_EQ(Management().Call(IOCTL_CRYPTVOL_ERASE_VOLUME, {}).Status, STATUS_SUCCESS);
  EXPECT_EQ(Stored(0, 32), Bytes(32 * 512, 0));
  EXPECT_EQ(Stored(32, 1), Bytes(512, OLD_CONTENT));
  EXPECT_EQ(Ext().State, STATE_PLAIN);
}

TEST_F(KeyOperationsTest, EraseOfAnOpenMediumLeavesItPlainWithoutKey) {
  BuildLockedRemovable();
  ASSERT_EQ(Management().Unlock(Key128(KEY_A)), STATUS_SUCCESS);
  ASSERT_EQ(Management().Erase(Key128(KEY_A)), STATUS_SUCCESS);
  EXPECT_EQ(Ext().State, STATE_PLAIN);
  EXPECT_TRUE(KeyMaterialGone(Ext().SectorCipher));
  EXPECT_EQ(Stored(0, 32), Bytes(32 * 512, 0));
}

TEST_F(KeyOperationsTest, FailedEraseWriteChangesNothing) {
  BuildLockedRemovable();
  const Bytes header = Stored(0, 1);
  Device().InjectBlockFault(0, 1, sim::Fault::Check(sim::SENSE_WRITE_ERROR), DataDirection::Out);
  EXPECT_EQ(Management().Erase(Key128(KEY_A)), STATUS_IO_DEVICE_ERROR);
  EXPECT_EQ(Ext().State, STATE_REMOVABLE_LOCKED);
  EXPECT_EQ(Stored(0, 1), header);
  Device().ClearFaults();
  EXPECT_EQ(Management().Unlock(Key128(KEY_A)), STATUS_SUCCESS) << "the medium still opens";
}

TEST_F(KeyOperationsTest, FailedPreparationLeavesTheStateAndTheNewKey) {
  Build({Personality::RemovableDisk, 1024, 0});
  HostMeetsMedium();
  Device().InjectBlockFault(0, 8, sim::Fault::Check(sim::SENSE_WRITE_ERROR), DataDirection::Out);
  EXPECT_EQ(Management().Create(KEY_A, 256), STATUS_IO_DEVICE_ERROR);
  EXPECT_EQ(Ext().State, STATE_PLAIN);
  EXPECT_EQ(Ext().SectorCipher.KeySize, CIPHER_KEY_WIDE);
  Bytes data;
  EXPECT_EQ(HostRead(100, 1, data).Status, STATUS_SUCCESS);
  EXPECT_EQ(data, Bytes(512, OLD_CONTENT)) << "a plain medium still reads as it is stored";
}

TEST_F(KeyOperationsTest, UnlockOfADiskLayoutReadsItsFirstDataSectorOrFailsWithTheRead) {
  BuildReopened(Personality::FixedDisk, 1024);
  ASSERT_EQ(Ext().State, STATE_DISK_LOCKED);
  Device().InjectBlockFault(2, 1, sim::Fault::Check(sim::SENSE_UNRECOVERED_READ_ERROR, 1), DataDirection::In);
  EXPECT_EQ(Management().Unlock(Key128(KEY_A)), STATUS_IO_DEVICE_ERROR);
  EXPECT_EQ(Ext().State, STATE_DISK_LOCKED);
  EXPECT_EQ(Ext().SectorCipher.KeySize, CIPHER_KEY_128) << "the key stays loaded";

  ASSERT_EQ(Management().Unlock(Key128(KEY_A)), STATUS_SUCCESS);
  EXPECT_EQ(Ext().FirstDataSectorValid, 1);
  Bytes sectorZero;
  HostRead(0, 1, sectorZero);  // the medium-change attention
  ASSERT_EQ(HostRead(0, 1, sectorZero).Status, STATUS_SUCCESS);
  Bytes emptyBootRecord(512, 0);
  emptyBootRecord[510] = 0x55;
  emptyBootRecord[511] = 0xAA;
  EXPECT_EQ(sectorZero, emptyBootRecord);
}

// A host that read sector 0 without asking for the capacity leaves the record without a block
// size: the unlock asks the device before it reads the relocated first sector.
TEST_F(KeyOperationsTest, UnlockOfADiskLayoutAsksForTheBlockSizeWhenNoneIsKnown) {
  Build({Personality::FixedDisk, 1024, 0});
  HostMeetsMedium();
  ASSERT_EQ(Management().Create(Key128(KEY_A), 128), STATUS_SUCCESS);
  Rebuild();
  Bytes sectorZero;
  HostRead(0, 1, sectorZero);
  ASSERT_EQ(Ext().State, STATE_DISK_LOCKED);
  ASSERT_EQ(Ext().BlockSize, 0u);
  EXPECT_EQ(Management().Unlock(Key128(KEY_A)), STATUS_SUCCESS);
  EXPECT_EQ(Ext().BlockSize, 512u);
  EXPECT_EQ(Ext().FirstDataSectorValid, 1);
}

// A floppy medium opened by a fresh instance has no synthetic boot sector yet: the unlock builds
// it, so that the host's first read of sector 0 finds the file system's boot sector.
TEST_F(KeyOperationsTest, UnlockOfAFloppyBuildsItsBootSectorBeforeTheMediumOpens) {
  BuildReopened(Personality::UsbFloppy, 2880);
  ASSERT_EQ(Ext().State, STATE_FLOPPY_LOCKED);
  ASSERT_EQ(Ext().Layout.Floppy.BootSectorReady, 0);

  ASSERT_EQ(Management().Unlock(Key128(KEY_A)), STATUS_SUCCESS);
  EXPECT_EQ(Ext().Layout.Floppy.BootSectorReady, 1);
  Bytes sectorZero;
  HostRead(0, 1, sectorZero);  // no medium, then the attention
  HostRead(0, 1, sectorZero);
  ASSERT_EQ(HostRead(0, 1, sectorZero).Status, STATUS_SUCCESS);
  EXPECT_EQ(sectorZero[510], 0x55);
  EXPECT_EQ(sectorZero[511], 0xAA);
  EXPECT_EQ(sectorZero[11] | sectorZero[12] << 8, 512) << "bytes per sector";
  EXPECT_EQ(sectorZero[19] | sectorZero[20] << 8, 2880) << "total sectors";
  EXPECT_EQ(sectorZero, Bytes(std::begin(Ext().Layout.Floppy.BootSector), std::end(Ext().Layout.Floppy.BootSector)));
}

TEST_F(KeyOperationsTest, UnlockOfAFloppyWithoutAGeometryFailsAndStaysLocked) {
  Build({Personality::UsbFloppy, 2880, 0});
  HostMeetsMedium();
  ASSERT_EQ(Management().Create(Key128(KEY_A), 128), STATUS_SUCCESS);
  // The same locked volume on a medium of a size no floppy geometry has.
  Bytes image = Stored(0, 64);
  image.resize(2000 * 512, 0);
  Build({Personality::UsbFloppy, 2000, 0}, std::make_shared<sim::MemoryStore>(image));
  HostMeetsMedium();
  ASSERT_EQ(Ext().State, STATE_FLOPPY_LOCKED);

  EXPECT_EQ(Management().Unlock(Key128(KEY_A)), STATUS_UNRECOGNIZED_MEDIA);
  EXPECT_EQ(Ext().State, STATE_FLOPPY_LOCKED);
  Bytes data;
  EXPECT_TRUE(IsSense(HostRead(0, 1, data), sim::SENSE_NO_MEDIUM)) << "the host still sees no medium";
}

}  // namespace
}  // namespace controltest
