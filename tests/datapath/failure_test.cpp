// Failures on the data paths: a device error at any step completes the caller's request once with
// the device's answer and its buffer, MDL and CDB restored; the disk layout's cached sector 0 stays
// equal to what the medium holds; and every allocation of these paths, failed one at a time,
// leaves nothing behind.
#include <functional>

#include "tests/datapath/datapath_test_support.h"
#include "tests/scsi/scsi_test_support.h"

namespace {

using namespace datapathtest;

class FailureTest : public PlatformTest, public ::testing::WithParamInterface<sim::Completion> {};

// One request of a scenario: a read or write of `blocks` blocks at `lba`.
struct Access {
  bool IsWrite;
  ULONG Lba;
  ULONG Blocks;
};

// Sends an access with Submit, so that the caller's SRB can be looked at after completion.
struct Sent {
  sim::ScsiResult Result;
  Bytes Data;
  bool CdbRestored;
};

Sent SendAccess(OpenStack& open, const Access& access, unsigned seed,
                sim::BufferKind kind = sim::BufferKind::NonPagedPool) {
  Sent sent{{}, open.Plain(access.Blocks, seed), false};
  sim::ScsiRequest request;
  request.Command = access.IsWrite ? sim::cdb::Write(CdbSize::Ten, access.Lba, access.Blocks)
                                   : sim::cdb::Read(CdbSize::Ten, access.Lba, access.Blocks);
  request.Direction = access.IsWrite ? DataDirection::Out : DataDirection::In;
  request.Buffer = sent.Data;
  request.Kind = kind;
  auto operation = open.Stack().Class().Submit(request);
  // A request the class driver could not even build never reached the filter.
  const bool reachedFilter = operation->Irp() != nullptr;
  sent.Result = operation->Wait();
  sent.CdbRestored = !reachedFilter || std::equal(request.Command.Bytes.begin(), request.Command.Bytes.begin() + request.Command.Length,
                                operation->Srb()->Cdb);
  open.Device().WaitUntilIdle();
  return sent;
}

struct FaultCase {
  const char* Name;
  MediumSetup Medium;
  Access Request;
  ULONG FaultyBlock;  // physical block the device fails
};

const FaultCase FAULT_CASES[] = {
    {"disk_read", {Personality::FixedDisk, Layout::Disk, 256, 512, 2}, {false, 4, 3}, 5},
    {"disk_write", {Personality::FixedDisk, Layout::Disk, 256, 512, 2}, {true, 4, 3}, 5},
    {"disk_write_from_zero", {Personality::FixedDisk, Layout::Disk, 256, 512, 2}, {true, 0, 8}, 4},
    {"disk_write_own_image", {Personality::FixedDisk, Layout::Disk, 256, 512, 63}, {true, 0, 8}, 63},
    {"removable_read", {Personality::RemovableDisk, Layout::Removable, 256, 512, 8}, {false, 4, 3}, 13},
    {"removable_write", {Personality::RemovableDisk, Layout::Removable, 256, 512, 8}, {true, 4, 3}, 13},
    {"floppy_read", {Personality::UsbFloppy, Layout::Floppy, 2880, 512, 0}, {false, 2, 6}, 6},
    {"floppy_write", {Personality::UsbFloppy, Layout::Floppy, 2880, 512, 0}, {true, 4, 3}, 6},
};

TEST_P(FailureTest, DeviceErrorsReachTheCallerWithItsRequestRestored) {
  for (const FaultCase& c : FAULT_CASES) {
    SCOPED_TRACE(c.Name);
    MediumSetup setup = c.Medium;
    setup.Mode = GetParam();
    OpenStack open(setup);
    open.Device().InjectBlockFault(c.FaultyBlock, 1, sim::Fault::Check(sim::SENSE_UNRECOVERED_READ_ERROR));
    const Sent sent = SendAccess(open, c.Request, 3);
    EXPECT_EQ(sent.Result.Status, STATUS_IO_DEVICE_ERROR);
    EXPECT_EQ(sent.Result.ScsiStatus, SCSISTAT_CHECK_CONDITION);
    EXPECT_EQ(sent.Result.SenseData(), sim::SENSE_UNRECOVERED_READ_ERROR);
    EXPECT_TRUE(sent.CdbRestored);
    if (c.Request.IsWrite) {
      EXPECT_EQ(sent.Data, open.Plain(c.Request.Blocks, 3)) << "the caller's data is unchanged";
    } else {
      // Nothing is deciphered: the blocks that arrived are shown as stored.
      const ULONG arrived = c.FaultyBlock - open.Physical(c.Request.Lba);
      const Bytes stored = open.Stored(open.Physical(c.Request.Lba), arrived);
      EXPECT_TRUE(std::equal(stored.begin(), stored.end(), sent.Data.begin()));
    }
    EXPECT_EQ(open.Holds(), 0);
  }
}

// The disk layout's cache of sector 0 follows the medium: a write that brings a new sector 0 and
// fails leaves the old one cached, unless the block with the new image reached the medium before
// the failure. A failed write of the image of its own fails the caller's request with that write's
// answer, SRB included, so that the class driver does not take it for a success.
TEST_P(FailureTest, FailedWritesOfSectorZeroLeaveTheCacheAsTheMediumHoldsIt) {
  struct Case {
    const char* Name;
    ULONG DataStart;
    Access Request;
    ULONG FaultyBlock;
    bool NewSectorStored;
  };
  const Case cases[] = {
      {"sector_zero_alone", 2, {true, 0, 1}, 2, false},
      {"fails_before_the_image", 2, {true, 0, 8}, 1, false},
      {"fails_after_the_image", 2, {true, 0, 8}, 6, true},
      {"image_in_its_own_write", 63, {true, 0, 8}, 63, false},
      {"rest_of_the_write_before_its_image", 63, {true, 0, 8}, 3, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.Name);
    OpenStack open({Personality::FixedDisk, Layout::Disk, 256, 512, c.DataStart, 128, GetParam()});
    // The medium holds the image of the cached sector 0, as after an unlock.
    const Bytes cached(512, 0x3C);
    open.Device().WriteBlocks(c.DataStart, Enciphered(cached, 0, 512, 128));
    open.Device().InjectBlockFault(c.FaultyBlock, 1, sim::Fault::Check(sim::SENSE_WRITE_ERROR),
                                   DataDirection::Out);
    const Sent sent = SendAccess(open, c.Request, 8);
    EXPECT_EQ(sent.Result.Status, STATUS_IO_DEVICE_ERROR);
    EXPECT_EQ(sent.Result.SrbStatusCode(), SRB_STATUS_ERROR);
    EXPECT_EQ(sent.Result.SenseData(), sim::SENSE_WRITE_ERROR);
    const Bytes sector = c.NewSectorStored ? Bytes(sent.Data.begin(), sent.Data.begin() + 512) : cached;
    EXPECT_EQ(open.Stored(c.DataStart, 1), Enciphered(sector, 0, 512, 128));
    Bytes back;
    ASSERT_EQ(open.Read(0, 1, back).Status, STATUS_SUCCESS);
    EXPECT_EQ(back, sector) << "sector 0 reads as the medium holds it";
    EXPECT_EQ(open.Holds(), 0);
  }
  // The image's own write failing: no data is reported as moved.
  OpenStack open({Personality::FixedDisk, Layout::Disk, 256, 512, 63, 128, GetParam()});
  open.Device().InjectBlockFault(63, 1, sim::Fault::Check(sim::SENSE_WRITE_ERROR), DataDirection::Out);
  EXPECT_EQ(SendAccess(open, {true, 0, 8}, 1).Result.Information, 0U);
}

// Every pool, request and MDL allocation on these paths, and every mapping of a caller's locked
// pages (the caller's buffer then has a user address), failed in turn: the request completes once,
// with STATUS_INSUFFICIENT_RESOURCES or its normal outcome, nothing leaks, no hold is kept, a
// write's data is never changed, and the disk layout's cache still matches the medium.
struct SweepCase {
  const char* Name;
  MediumSetup Medium;
  Access Request;
  std::function<void(OpenStack&)> Setup;
};

// Makes the filter forget the medium, so that the next read must decide it again (it turns out
// plain, and the read succeeds).
void Undetermined(OpenStack& open) { open.Ext().State = STATE_UNDETERMINED; }

// A poll that reports a new medium starts the probe chain.
void NewMediaEvent(OpenStack& open) {
  open.Ext().State = STATE_UNDETERMINED;
  open.Device().OverrideAnswer(SCSIOP_GET_EVENT_STATUS, {0x00, 0x06, 0x04, 0x10, 0x02, 0x02, 0x00, 0x00});
}

const SweepCase SWEEP_CASES[] = {
    {"disk_read_from_zero", {Personality::FixedDisk, Layout::Disk, 256, 512, 2}, {false, 0, 4}, nullptr},
    {"disk_write_from_zero", {Personality::FixedDisk, Layout::Disk, 256, 512, 2}, {true, 0, 4}, nullptr},
    {"disk_write_own_image", {Personality::FixedDisk, Layout::Disk, 256, 512, 63}, {true, 0, 4}, nullptr},
    {"removable_read", {Personality::RemovableDisk, Layout::Removable, 256, 512, 8}, {false, 3, 2}, nullptr},
    {"removable_write", {Personality::RemovableDisk, Layout::Removable, 256, 512, 8}, {true, 3, 2}, nullptr},
    // A bounce buffer larger than the write list's entries comes from the pool, apart from the record.
    {"removable_write_large", {Personality::RemovableDisk, Layout::Removable, 512, 512, 8}, {true, 3, 200}, nullptr},
    {"floppy_read", {Personality::UsbFloppy, Layout::Floppy, 2880, 512, 0}, {false, 2, 4}, nullptr},
    {"floppy_write", {Personality::UsbFloppy, Layout::Floppy, 2880, 512, 0}, {true, 5, 2}, nullptr},
    {"first_read_elsewhere", {Personality::RemovableDisk, Layout::Removable, 256, 512, 8}, {false, 9, 1},
     Undetermined},
    {"probe_chain", {Personality::RemovableDisk, Layout::Removable, 256, 512, 8}, {false, 0, 0}, NewMediaEvent},
};

// The disk layout's invariant: the cached sector 0 is what DataStartSector holds, deciphered.
void ExpectCacheMatchesMedium(OpenStack& open) {
  FilterExtension& ext = open.Ext();
  if (ext.State != STATE_DISK_UNLOCKED) return;
  Bytes stored = open.Stored(ext.Layout.Disk.DataStartSector, 1);
  const CipherContext context = ReferenceCipher(open.Setup().KeyBits);
  SectorDecrypt(&context, stored.data(), 0, 1, 512);
  const Bytes cached(std::begin(ext.Layout.Disk.FirstDataSector), std::end(ext.Layout.Disk.FirstDataSector));
  EXPECT_EQ(cached, stored);
}

TEST_P(FailureTest, EveryAllocationFailureCompletesOnceAndLeavesNothing) {
  for (const SweepCase& c : SWEEP_CASES) {
    for (auto kind : {standin::Allocation::Pool, standin::Allocation::Irp, standin::Allocation::Mdl,
                      standin::Allocation::Mapping}) {
      const sim::BufferKind buffer =
          kind == standin::Allocation::Mapping ? sim::BufferKind::UserLocked : sim::BufferKind::NonPagedPool;
      for (unsigned n = 1;; ++n) {
        SCOPED_TRACE(std::string(c.Name) + " kind " + std::to_string(int(kind)) + " #" + std::to_string(n));
        MediumSetup setup = c.Medium;
        setup.Mode = GetParam();
        OpenStack open(setup);
        // The medium holds the image of the cached sector 0, as after an unlock.
        open.Device().WriteBlocks(setup.DataStart, Enciphered(Bytes(512, 0x3C), 0, 512, setup.KeyBits));
        if (c.Setup) c.Setup(open);
        standin::StartScenario();
        standin::FailNthAllocation(kind, n);
        sim::ScsiResult result;
        Bytes data;
        if (c.Request.Blocks == 0) {
          result = scsitest::Send(open.Stack(), sim::cdb::GetEventStatusNotification(0x10, 8), DataDirection::In, 8,
                                  &data);
          open.Device().WaitUntilIdle();
        } else {
          const Sent sent = SendAccess(open, c.Request, 5, buffer);
          result = sent.Result;
          EXPECT_TRUE(sent.CdbRestored);
          if (c.Request.IsWrite) {
            EXPECT_EQ(sent.Data, open.Plain(c.Request.Blocks, 5));
          }
        }
        const bool hit = standin::AllocationCount(kind) >= n;
        standin::StartScenario();
        EXPECT_TRUE(result.Status == STATUS_SUCCESS || result.Status == STATUS_INSUFFICIENT_RESOURCES)
            << std::hex << result.Status;
        EXPECT_EQ(standin::OutstandingPoolBlocks(EncS), 0U);
        EXPECT_EQ(standin::OutstandingPoolBlocks(EncP), 0U);
        EXPECT_EQ(open.Holds(), 0);
        ExpectCacheMatchesMedium(open);
        if (!hit) {
          EXPECT_EQ(result.Status, STATUS_SUCCESS);
          break;
        }
      }
    }
  }
}

INSTANTIATE_TEST_SUITE_P(Completion, FailureTest,
                         ::testing::ValuesIn(sim::EVERY_COMPLETION),
                         CompletionName);

}  // namespace
