// Control operations against each other, against requests in flight and against medium changes,
// driven from outside: the device parks one command of an operation until the test releases it,
// while other control calls, host requests and medium changes come from other threads. Each
// operation must decide its outcome against the device as it is when it finishes, one operation
// must wait for another, and no request may be ciphered with a key it was not dispatched under.
#include <atomic>
#include <future>
#include <thread>

#include "tests/control/control_test_support.h"
#include "tests/driver/filter_test_support.h"

namespace controltest {
namespace {

using sim::CdbSize;
using sim::DataDirection;
using sim::Personality;

class ControlRaceTest : public ControlTest {
 protected:
  // Runs a control call (or anything else) on a thread of its own.
  template <typename Call>
  static std::future<NTSTATUS> OnOtherThread(Call call) {
    return std::async(std::launch::async, std::move(call));
  }

  // Requests holding the filter device (control calls included) other than the test's own.
  LONG Holds() { return drivertest::RequestHolds(Stack().FilterDevice()); }

  // Returns once `holds` requests are inside the filter or `call` has returned: a call that has
  // to wait for another operation waits inside the filter, holding it.
  void WaitUntilInside(LONG holds, std::future<NTSTATUS>& call) {
    while (Holds() < holds && call.wait_for(std::chrono::milliseconds(1)) != std::future_status::ready) {
    }
  }

  // A removable medium carrying the disk layout (prepared on a fixed disk, then moved): its unlock
  // reads the relocated sector 0 before the medium opens. Left locked in state 2.
  void BuildRemovableDiskLayout() {
    Build({Personality::FixedDisk, 1024, 0});
    HostMeetsMedium();
    ASSERT_EQ(Management().Create(Key128(KEY_A), 128), STATUS_SUCCESS);
    std::shared_ptr<sim::BackingStore> store = Device().Store();
    Build({Personality::RemovableDisk, 1024, 0}, store);
    HostMeetsMedium();
    ASSERT_EQ(Ext().State, STATE_DISK_LOCKED);
  }

  // The host reads until the medium change an operation announced has been seen (a removable
  // medium first shows no medium, then the attention).
  void AbsorbMediumChange() {
    Bytes sector;
    for (int attempt = 0; attempt < 4 && !NT_SUCCESS(HostRead(0, 1, sector).Status); ++attempt) {
    }
  }

  // The host's view of a block written through the open medium, checked at the medium's bytes:
  // written under the key, stored enciphered at its place.
  void ExpectWritesEnciphered(ULONG lba, ULONG physical) {
    Bytes plain = Pattern(1, lba);
    Bytes sent = plain;
    ASSERT_EQ(HostWrite(lba, 1, sent).Status, STATUS_SUCCESS);
    EXPECT_NE(Stored(physical, 1), plain) << "stored in the clear";
    Bytes back;
    ASSERT_EQ(HostRead(lba, 1, back).Status, STATUS_SUCCESS);
    EXPECT_EQ(back, plain);
  }
};

// A lock sent while a create's first data write is with the device waits for the create, and
// then locks the medium the create opened: never an open state without its key.
TEST_F(ControlRaceTest, LockDuringACreateWaitsAndLocksTheNewMedium) {
  Build({Personality::RemovableDisk, 1024, 0});
  HostMeetsMedium();
  ASSERT_EQ(Ext().State, STATE_PLAIN);
  Device().HoldRequests(SCSIOP_WRITE);
  auto create = OnOtherThread([&] { return Management().Create(KEY_A, 256); });
  Device().WaitUntilParked(1);
  auto lock = OnOtherThread([&] { return Management().Lock(); });
  WaitUntilInside(2, lock);
  Device().StopHolding();
  Device().ReleaseParked();

  EXPECT_EQ(create.get(), STATUS_SUCCESS);
  EXPECT_EQ(lock.get(), STATUS_SUCCESS);
  EXPECT_EQ(Ext().State, STATE_REMOVABLE_LOCKED);
  EXPECT_EQ(Management().GetInfo().KeySize, CIPHER_KEY_NONE);
  // The medium the create prepared opens with its key, and its writes are enciphered.
  ASSERT_EQ(Management().Unlock(KEY_A), STATUS_SUCCESS);
  AbsorbMediumChange();
  ExpectWritesEnciphered(100, 108);
}

// The same for an unlock whose read of the relocated sector 0 is with the device.
TEST_F(ControlRaceTest, LockDuringAnUnlockWaitsAndLocksTheOpenedMedium) {
  BuildRemovableDiskLayout();
  Device().HoldRequests(SCSIOP_READ);
  auto unlock = OnOtherThread([&] { return Management().Unlock(Key128(KEY_A)); });
  Device().WaitUntilParked(1);
  auto lock = OnOtherThread([&] { return Management().Lock(); });
  WaitUntilInside(2, lock);
  Device().StopHolding();
  Device().ReleaseParked();

  EXPECT_EQ(unlock.get(), STATUS_SUCCESS);
  EXPECT_EQ(lock.get(), STATUS_SUCCESS);
  EXPECT_EQ(Ext().State, STATE_DISK_LOCKED);
  EXPECT_EQ(Management().GetInfo().KeySize, CIPHER_KEY_NONE);
}

// A fixed disk's lock is deferred to the host's next write of sector 0. Sent during a create, it
// waits for the create and is then carried out on the medium the create opened, not dropped.
TEST_F(ControlRaceTest, FixedDiskLockDuringACreateIsCarriedOutAfterIt) {
  Build({Personality::FixedDisk, 1024, 0});
  HostMeetsMedium();
  Device().HoldRequests(SCSIOP_WRITE);
  auto create = OnOtherThread([&] { return Management().Create(Key128(KEY_A), 128); });
  Device().WaitUntilParked(1);
  auto lock = OnOtherThread([&] { return Management().Lock(); });
  WaitUntilInside(2, lock);
  Device().StopHolding();
  Device().ReleaseParked();
  ASSERT_EQ(create.get(), STATUS_SUCCESS);
  ASSERT_EQ(lock.get(), STATUS_SUCCESS);

  AbsorbMediumChange();
  Bytes sector;
  ASSERT_EQ(HostRead(0, 1, sector).Status, STATUS_SUCCESS);
  ASSERT_EQ(HostWrite(0, 1, sector).Status, STATUS_SUCCESS);
  EXPECT_EQ(Ext().State, STATE_DISK_LOCKED);
  EXPECT_EQ(Management().GetInfo().KeySize, CIPHER_KEY_NONE);
}

// The medium goes away and comes back while a create's first write is with the device, and a
// TEST UNIT READY sees it: the create fails saying so, the state stays undetermined, and the note
// write that follows cannot write a forgotten (zeroed) header copy over the medium's header.
TEST_F(ControlRaceTest, MediumChangeDuringACreateFailsItAndKeepsTheHeaderWhole) {
  Build({Personality::RemovableDisk, 1024, 0});
  HostMeetsMedium();
  Device().HoldRequests(SCSIOP_WRITE);
  auto create = OnOtherThread([&] { return Management().Create(Key128(KEY_A), 128); });
  Device().WaitUntilParked(1);
  std::shared_ptr<sim::BackingStore> store = Device().RemoveMedium();
  Host(sim::cdb::TestUnitReady());
  ASSERT_EQ(Ext().State, STATE_UNDETERMINED);
  Device().InsertMedium(store);
  Host(sim::cdb::TestUnitReady());  // sees the medium come back
  Device().StopHolding();
  Device().ReleaseParked();

  EXPECT_EQ(create.get(), STATUS_VERIFY_REQUIRED);
  EXPECT_EQ(Ext().State, STATE_UNDETERMINED);
  EXPECT_EQ(Management().GetInfo().KeySize, CIPHER_KEY_NONE);
  EXPECT_EQ(Management().WriteNote("after"), STATUS_INVALID_DEVICE_STATE);

  // The host meets the medium again: what the create wrote of it verifies and opens.
  HostMeetsMedium();
  ASSERT_EQ(Ext().State, STATE_REMOVABLE_LOCKED);
  ASSERT_EQ(Management().WriteNote("after"), STATUS_SUCCESS);
  ASSERT_EQ(Management().Unlock(Key128(KEY_A)), STATUS_SUCCESS);
  Rebuild();
  HostMeetsMedium();
  EXPECT_EQ(Ext().State, STATE_REMOVABLE_LOCKED) << "the header at LBA 0 still verifies";
  EXPECT_EQ(NoteText(Management().ReadNote(5)), "after");
}

// A read with the device while the medium is created again under another key: it comes back to
// a medium open under the new key and must not be deciphered with it.
TEST_F(ControlRaceTest, ReadInFlightAcrossARecreateIsNotDecipheredWithTheNewKey) {
  Build({Personality::RemovableDisk, 1024, 0});
  HostMeetsMedium();
  ASSERT_EQ(Management().Create(Key128(KEY_A), 128), STATUS_SUCCESS);
  AbsorbMediumChange();
  Bytes plain = Pattern(2, 7);
  Bytes sent = plain;
  ASSERT_EQ(HostWrite(40, 2, sent).Status, STATUS_SUCCESS);

  Device().HoldRequests(SCSIOP_READ);
  Bytes data(plain.size(), 0x5A);
  sim::ScsiRequest request;
  request.Command = sim::cdb::Read(CdbSize::Ten, 40, 2);
  request.Direction = DataDirection::In;
  request.Buffer = data;
  auto read = Stack().Class().Submit(request);
  Device().WaitUntilParked(1);
  ASSERT_EQ(Management().Create(KEY_B, 256), STATUS_SUCCESS);
  Device().StopHolding();
  Device().ReleaseParked();

  const sim::ScsiResult& result = read->Wait();
  EXPECT_EQ(result.Status, STATUS_IO_DEVICE_ERROR);
  EXPECT_EQ(result.SenseData(), sim::SENSE_NO_MEDIUM);
  EXPECT_NE(data, plain);
}

// A disk-layout write from LBA 0 sends its other blocks first and the image of sector 0 behind
// them. A lock while the first part is with the device leaves no key for the image: it is not
// sent (not the unfilled buffer, not the plain sector), and the stored image stays as it was.
TEST_F(ControlRaceTest, DiskWriteFromSectorZeroAcrossALockSendsNoImageWithoutKey) {
  BuildRemovableDiskLayout();
  ASSERT_EQ(Management().Unlock(Key128(KEY_A)), STATUS_SUCCESS);
  AbsorbMediumChange();
  const Bytes storedImage = Stored(2, 1);

  Device().HoldRequests(SCSIOP_WRITE);
  Bytes data = Pattern(2, 3);
  sim::ScsiRequest request;
  request.Command = sim::cdb::Write(CdbSize::Ten, 0, 2);
  request.Direction = DataDirection::Out;
  request.Buffer = data;
  auto write = Stack().Class().Submit(request);
  Device().WaitUntilParked(1);
  Device().StopHolding();
  ASSERT_EQ(Management().Lock(), STATUS_SUCCESS);
  Device().ReleaseParked();

  const sim::ScsiResult& result = write->Wait();
  EXPECT_EQ(result.ScsiStatus, SCSISTAT_CHECK_CONDITION);
  EXPECT_EQ(Stored(2, 1), storedImage);
  EXPECT_EQ(Device().OpcodeCount(SCSIOP_WRITE), 1u) << "only the first part went out";
}

// Removal while a control operation is still sending its own requests: the device below is told
// of its removal only after the operation is done with it.
TEST_F(ControlRaceTest, RemovalWaitsForAControlOperationBeforePassingItDown) {
  Build({Personality::RemovableDisk, 1024, 0});
  HostMeetsMedium();
  PDEVICE_OBJECT filter = Stack().FilterDevice();
  Device().HoldRequests(SCSIOP_WRITE);
  sim::DeviceControlCaller caller;
  auto erase = OnOtherThread(
      [&] { return caller.Call(sim::ControlTarget::Of(filter), IOCTL_CRYPTVOL_ERASE_VOLUME, {}, 0).Status; });
  Device().WaitUntilParked(1);
  std::atomic<bool> removed{false};
  std::thread remover([&] {
    Stack().Remove();
    removed = true;
  });
  while (std::atomic_ref<BOOLEAN>(drivertest::ExtensionOf(filter).RemoveLock.Removed).load() == FALSE) {
    std::this_thread::yield();
  }
  EXPECT_FALSE(Device().RemoveReceived()) << "removal passed down under a control operation";
  EXPECT_FALSE(removed.load());
  Device().StopHolding();
  Device().ReleaseParked();
  EXPECT_EQ(erase.get(), STATUS_SUCCESS);
  remover.join();
  EXPECT_TRUE(Device().RemoveReceived());
  EXPECT_EQ(Stored(0, 32), Bytes(32 * 512, 0));
}

}  // namespace
}  // namespace controltest
