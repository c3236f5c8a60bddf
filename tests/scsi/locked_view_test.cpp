// The locked view as a host sees it through the stack: a locked medium looks like a drive without
// a medium, exempt opcodes still work, and changes between locked and open are announced with
// media events, requests without a medium and one UNIT ATTENTION.
#include <gtest/gtest.h>

#include "crypto/cipher_context.h"
#include "device/device_state.h"
#include "tests/scsi/scsi_test_support.h"

namespace {

using namespace scsitest;
using sim::DataDirection;
using sim::Personality;
using sim::SenseTriple;

// Drives locked media through a full simulated stack and checks what the host sees. It checks NOT
// READY check conditions per personality, exempt opcodes that still reach the device, sense
// truncated to the caller's buffer, and owed unit attentions. It also checks event polls, hidden
// optical profiles, deferred blank reads and the announcements made on unlocking. Each test runs
// once per completion mode in sim::EVERY_COMPLETION. LockedStack locks a stack with a chosen
// header and checks it reached a locked state; LoadAnyKey and SetDeviceState then unlock it.
constexpr SenseTriple NOT_READY_DISK{SCSI_SENSE_NOT_READY, 0x04, 0x03};

// An open medium has its key: what unlocking loads before it changes the state.
void LoadAnyKey(FilterExtension& ext) {
  constexpr UCHAR KEY[16] = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16};
  // The key bytes carry no meaning; the tests need only some key loaded before the state leaves
  // locked.
  CipherInit(&ext.SectorCipher, 128, KEY, sizeof KEY);
}

// An 8-byte GET EVENT STATUS NOTIFICATION poll; the callers read the event code from the low
// nibble of byte 4 and medium presence from bit 1 of byte 5.
sim::ScsiResult Poll(sim::DiskStack& stack, std::vector<UCHAR>* data) {
  return Send(stack, sim::cdb::GetEventStatusNotification(0x10, 8), DataDirection::In, 8, data);
}

// One locked personality: whether it is locked with a disk-layout header or a boot header, and the
// sense and NTSTATUS its failed commands must carry.
struct LockedCase {
  Personality Kind;
  bool DiskHeader;
  SenseTriple Sense;
  NTSTATUS Status;
};

// A fixed disk answers NOT READY with its own sense and STATUS_DEVICE_NOT_READY; every removable
// kind answers no medium with STATUS_IO_DEVICE_ERROR.
const LockedCase LOCKED_CASES[] = {
    {Personality::FixedDisk, true, NOT_READY_DISK, STATUS_DEVICE_NOT_READY},
    {Personality::RemovableDisk, false, sim::SENSE_NO_MEDIUM, STATUS_IO_DEVICE_ERROR},
    // A removable device with a disk-layout header is still answered as a drive without medium.
    {Personality::RemovableDisk, true, sim::SENSE_NO_MEDIUM, STATUS_IO_DEVICE_ERROR},
    {Personality::UsbFloppy, false, sim::SENSE_NO_MEDIUM, STATUS_IO_DEVICE_ERROR},
    {Personality::DvdRam, false, sim::SENSE_NO_MEDIUM, STATUS_IO_DEVICE_ERROR},
};

class LockedViewTest : public PlatformTest, public ::testing::WithParamInterface<sim::Completion> {
 protected:
  // The host asks for the capacity while the medium is locked: the answer is NOT READY, but the
  // filter records the capacity, which the open medium's reads are checked against.
  static void RecordCapacity(sim::DiskStack& stack) {
    Send(stack, sim::cdb::ReadCapacity10(), DataDirection::In, 8);
    EXPECT_EQ(Ext(stack).SectorCount, stack.Device().BlockCount());
  }

  std::unique_ptr<sim::DiskStack> LockedStack(const LockedCase& c) {
    auto stack = MakeStack(c.Kind, GetParam());
    LockWithHeader(*stack, c.DiskHeader ? DiskHeaderSector() : BootHeaderSector());
    EXPECT_TRUE(IsLockedState(Ext(*stack).State)) << PersonalityName(c.Kind);
    // Clears FLAG_REMOVAL_EVENT, whatever locking left in it, so the cases start without it.
    Ext(*stack).Flags &= static_cast<UCHAR>(~FLAG_REMOVAL_EVENT);
    return stack;
  }
};

TEST_P(LockedViewTest, LockedMediumAnswersNotReadyOnEachPersonality) {
  for (const LockedCase& c : LOCKED_CASES) {
    SCOPED_TRACE(PersonalityName(c.Kind));
    auto stack = LockedStack(c);
    const ULONG block = stack->Device().BlockSize();
    // Reads and the read capacity move data in, the write moves one block out and TEST UNIT READY
    // moves nothing; the read capacity asks for 8 bytes and the others for one block.
    for (const sim::Cdb& command : {sim::cdb::Read(sim::CdbSize::Ten, 0, 1), sim::cdb::TestUnitReady(),
                                    sim::cdb::ReadCapacity10(), sim::cdb::Write(sim::CdbSize::Ten, 1, 1)}) {
      const bool write = command.Opcode() == SCSIOP_WRITE;
      const bool in = command.Opcode() != SCSIOP_TEST_UNIT_READY && !write;
      const sim::ScsiResult result =
          Send(*stack, command, write ? DataDirection::Out : (in ? DataDirection::In : DataDirection::None),
               command.Opcode() == SCSIOP_READ_CAPACITY ? 8 : ((in || write) ? block : 0));
      EXPECT_EQ(result.Status, c.Status) << int(command.Opcode());
      EXPECT_EQ(result.ScsiStatus, SCSISTAT_CHECK_CONDITION) << int(command.Opcode());
      // The failure is reported with autosense valid and the queue frozen, as a real check
      // condition would be.
      EXPECT_EQ(result.SrbStatus, SRB_STATUS_ERROR | SRB_STATUS_AUTOSENSE_VALID | SRB_STATUS_QUEUE_FROZEN);
      EXPECT_EQ(result.SenseData(), c.Sense) << int(command.Opcode());
      // Fixed-format sense: response code 0x70 and additional length 0x0A.
      EXPECT_EQ(result.Sense[0], 0x70);
      EXPECT_EQ(result.Sense[7], 0x0A);
    }
    EXPECT_EQ(stack->Device().OpcodeCount(SCSIOP_WRITE), 0U);
    // The write is failed before it reaches the device; the read goes down once and is failed on
    // its way back.
    EXPECT_EQ(stack->Device().OpcodeCount(SCSIOP_READ), 1U) << "reads are failed when they come back";
    stack->Device().WaitUntilIdle();
    // Once the device is idle the filter holds no request, so no path leaked a hold.
    EXPECT_EQ(drivertest::RequestHolds(stack->FilterDevice()), 0);
  }
}

TEST_P(LockedViewTest, ExemptOpcodesStillReachTheDevice) {
  // LOCKED_CASES[1] is the removable disk locked with a boot header.
  auto stack = LockedStack(LOCKED_CASES[1]);
  const struct {
    sim::Cdb Command;
    ULONG Bytes;
  } exempt[] = {{sim::cdb::Inquiry(), 36},
                {sim::cdb::ModeSense6(0x3F, 192), 192},
                {sim::cdb::ModeSense10(0x3F, 192), 192},
                {sim::cdb::PreventAllowMediumRemoval(false), 0}};
  for (const auto& e : exempt) {
    const sim::ScsiResult result = Send(*stack, e.Command, e.Bytes ? DataDirection::In : DataDirection::None, e.Bytes);
    EXPECT_EQ(result.ScsiStatus, SCSISTAT_GOOD) << int(e.Command.Opcode());
    // Each exempt command reaches the device exactly once and gets GOOD status despite the lock.
    EXPECT_EQ(stack->Device().OpcodeCount(e.Command.Opcode()), 1U) << int(e.Command.Opcode());
  }
}

TEST_P(LockedViewTest, NoQueueFreezeRequestsAreNotReportedFrozen) {
  auto stack = LockedStack(LOCKED_CASES[1]);
  std::vector<UCHAR> buffer(512);
  sim::ScsiRequest request;
  request.Command = sim::cdb::Write(sim::CdbSize::Ten, 1, 1);
  request.Direction = DataDirection::Out;
  request.Buffer = buffer;
  // With SRB_FLAGS_NO_QUEUE_FREEZE the same failure is reported without SRB_STATUS_QUEUE_FROZEN.
  request.ExtraSrbFlags = SRB_FLAGS_NO_QUEUE_FREEZE;
  const sim::ScsiResult result = stack->Class().Execute(request);
  EXPECT_EQ(result.SrbStatus, SRB_STATUS_ERROR | SRB_STATUS_AUTOSENSE_VALID);
}

TEST_P(LockedViewTest, ShortSenseBuffersGetOnlyTheBytesThatFit) {
  auto stack = LockedStack(LOCKED_CASES[1]);
  // Lengths from 0 past 18: sense is cut to the buffer, and a zero-length buffer also loses
  // SRB_STATUS_AUTOSENSE_VALID.
  for (UCHAR length : std::initializer_list<UCHAR>{0, 1, 3, 8, 12, 13, 14, 18, 32}) {
    std::vector<UCHAR> data(512);
    const sim::ScsiResult result =
        Send(*stack, sim::cdb::Write(sim::CdbSize::Ten, 1, 1), DataDirection::Out, 512, &data, length);
    EXPECT_EQ(result.Status, STATUS_IO_DEVICE_ERROR) << int(length);
    ASSERT_EQ(result.Sense.size(), length);
    EXPECT_EQ((result.SrbStatus & SRB_STATUS_AUTOSENSE_VALID) != 0, length != 0) << int(length);
    // The 14 leading sense bytes: 0x70, NOT READY key at byte 2, length 0x0A at byte 7, ASC 0x3A
    // at byte 12; bytes past 14 must be zero. Example: length 3 gets only 0x70, 0, NOT READY.
    const UCHAR expected[14] = {0x70, 0, SCSI_SENSE_NOT_READY, 0, 0, 0, 0, 0x0A, 0, 0, 0, 0, 0x3A, 0x00};
    for (std::size_t i = 0; i < length; ++i) {
      EXPECT_EQ(result.Sense[i], i < 14 ? expected[i] : UCHAR{0}) << int(length) << " byte " << i;
    }
  }
}

TEST_P(LockedViewTest, RequestSenseCarriesTheOwedSenseWithSuccess) {
  auto stack = LockedStack(LOCKED_CASES[0]);
  Ext(*stack).Flags |= FLAG_UNIT_ATTENTION;
  // Filled with 0xEE so the compare shows every one of the 18 bytes was written.
  std::vector<UCHAR> data(18, 0xEE);
  const sim::ScsiResult result = Send(*stack, sim::cdb::RequestSense(18), DataDirection::In, 18, &data);
  EXPECT_EQ(result.Status, STATUS_SUCCESS);
  EXPECT_EQ(result.SrbStatusCode(), SRB_STATUS_SUCCESS);
  EXPECT_EQ(result.ScsiStatus, SCSISTAT_GOOD);
  const std::vector<UCHAR> expected = {0x70, 0, SCSI_SENSE_UNIT_ATTENTION, 0, 0, 0, 0, 0x0A, 0,
                                       0,    0, 0, 0x28,                     0, 0, 0, 0, 0};
  // The filter answers with the owed UNIT ATTENTION, ASC 0x28, as data under GOOD status; it
  // clears the flag and never sends REQUEST SENSE down.
  EXPECT_EQ(data, expected);
  EXPECT_EQ(Ext(*stack).Flags & FLAG_UNIT_ATTENTION, 0);
  EXPECT_EQ(stack->Device().OpcodeCount(SCSIOP_REQUEST_SENSE), 0U);
}

TEST_P(LockedViewTest, AnAttentionThatCouldNotBeWrittenStaysOwed) {
  auto stack = LockedStack(LOCKED_CASES[0]);
  Ext(*stack).Flags |= FLAG_UNIT_ATTENTION;
  // The class driver's buffer is a locked user buffer that cannot be mapped into system space.
  std::vector<UCHAR> data(18);
  sim::ScsiRequest request;
  request.Command = sim::cdb::RequestSense(18);
  request.Direction = DataDirection::In;
  request.Buffer = std::span<UCHAR>(data.data(), data.size());
  request.Kind = sim::BufferKind::UserLocked;
  standin::StartScenario();
  // Mapping the user buffer into system space fails, so the sense cannot be delivered and the flag
  // stays set.
  standin::FailNthAllocation(standin::Allocation::Mapping, 1);
  EXPECT_EQ(stack->Class().Execute(request).Status, STATUS_INSUFFICIENT_RESOURCES);
  EXPECT_NE(Ext(*stack).Flags & FLAG_UNIT_ATTENTION, 0);
  // The owed attention then surfaces on the next read as STATUS_VERIFY_REQUIRED with
  // medium-changed sense.
  const sim::ScsiResult read = Read10(*stack, 1);
  EXPECT_EQ(read.Status, STATUS_VERIFY_REQUIRED);
  EXPECT_EQ(read.SenseData(), sim::SENSE_MEDIUM_CHANGED);
}

TEST_P(LockedViewTest, EventPollsReportRemovalThenNoMedium) {
  auto stack = MakeStack(Personality::DvdRam, GetParam());
  LockWithHeader(*stack, BootHeaderSector());
  ASSERT_EQ(Ext(*stack).State, STATE_REMOVABLE_LOCKED);
  std::vector<UCHAR> data;
  ASSERT_EQ(Poll(*stack, &data).Status, STATUS_SUCCESS);
  // The first poll after locking reports media removal (event code 3) with no medium present.
  EXPECT_EQ(data[4] & 0x0F, 3) << "media removal";
  EXPECT_EQ(data[5] & 0x02, 0) << "no medium present";
  for (int poll = 0; poll < 2; ++poll) {
    ASSERT_EQ(Poll(*stack, &data).Status, STATUS_SUCCESS);
    EXPECT_EQ(data[4] & 0x0F, 0);
    EXPECT_EQ(data[5] & 0x02, 0);
  }
  // All three polls went down to the device; the filter rewrote their answers rather than
  // answering them itself.
  EXPECT_EQ(stack->Device().OpcodeCount(SCSIOP_GET_EVENT_STATUS), 3U);
}

TEST_P(LockedViewTest, HiddenProfileAndNoMediumCapacityOnLockedOpticalMedium) {
  auto stack = MakeStack(Personality::DvdRam, GetParam());
  LockWithHeader(*stack, BootHeaderSector());
  std::vector<UCHAR> data;
  const sim::ScsiResult config =
      Send(*stack, sim::cdb::GetConfiguration(0, 0, 64), DataDirection::In, 64, &data);
  ASSERT_EQ(config.ScsiStatus, SCSISTAT_GOOD);
  // The device's current profile is recorded while bytes 6-7 of the returned header show no
  // current profile.
  EXPECT_EQ(Ext(*stack).CurrentProfile, 0x0012);
  EXPECT_EQ(data[6], 0);
  EXPECT_EQ(data[7], 0);
  ASSERT_EQ(data[8] << 8 | data[9], 0) << "the first feature is the profile list";
  // Walks the 4-byte profile descriptors of the profile-list feature: none may have its current
  // bit (byte 2, bit 0) set.
  for (ULONG p = 12; p < 12U + data[11]; p += 4) EXPECT_EQ(data[p + 2] & 1, 0) << "profile at " << p;

  const sim::ScsiResult capacities =
      Send(*stack, sim::cdb::ReadFormatCapacities(64), DataDirection::In, 64, &data);
  ASSERT_EQ(capacities.ScsiStatus, SCSISTAT_GOOD);
  // Descriptor type 3 at byte 8 reports no medium, yet the real block count is recorded and the
  // capacity marked known.
  EXPECT_EQ(data[8], 0x03);
  EXPECT_EQ(Ext(*stack).SectorCount, stack->Device().BlockCount());
  EXPECT_NE(Ext(*stack).Flags2 & FLAG2_CAPACITY_KNOWN, 0);
}

TEST_P(LockedViewTest, FloppyFormatCapacitiesReportNoMediumButRecordTheCapacity) {
  auto stack = MakeStack(Personality::UsbFloppy, GetParam());
  LockWithHeader(*stack, BootHeaderSector());
  std::vector<UCHAR> data;
  ASSERT_EQ(Send(*stack, sim::cdb::ReadFormatCapacities(0xFC), DataDirection::In, 0xFC, &data).ScsiStatus,
            SCSISTAT_GOOD);
  EXPECT_EQ(data[8], 0x03);
  EXPECT_EQ(Ext(*stack).SectorCount, stack->Device().BlockCount());
  EXPECT_EQ(Ext(*stack).BlockSize, stack->Device().BlockSize());
}

TEST_P(LockedViewTest, ReadsAfterADeferredLockReturnZeros) {
  auto stack = MakeStack(Personality::FixedDisk, GetParam());
  std::vector<UCHAR> stored(512 * 2, 0xA7);
  stack->Device().WriteBlocks(4, stored);
  LockWithHeader(*stack, DiskHeaderSector());
  Ext(*stack).Flags &= static_cast<UCHAR>(~FLAG_REMOVAL_EVENT);
  // Two reads are still served after the lock: each returns zeros, not the stored 0xA7 bytes, and
  // the read capacity before each succeeds.
  Ext(*stack).BlankReadCount = 2;
  for (int read = 0; read < 2; ++read) {
    EXPECT_EQ(Send(*stack, sim::cdb::ReadCapacity10(), DataDirection::In, 8).Status, STATUS_SUCCESS);
    std::vector<UCHAR> data(1024, 0x11);
    EXPECT_EQ(stack->Class().Read(4, 2, data).Status, STATUS_SUCCESS);
    EXPECT_EQ(data, std::vector<UCHAR>(1024, 0));
  }
  // With the blank reads used up, reads and capacity queries fail NOT READY.
  EXPECT_EQ(Read10(*stack, 4).Status, STATUS_DEVICE_NOT_READY);
  EXPECT_EQ(Send(*stack, sim::cdb::ReadCapacity10(), DataDirection::In, 8).Status, STATUS_DEVICE_NOT_READY);
}

// Unlocking announces the medium as a removable drive would; a fixed disk only owes the attention.
TEST_P(LockedViewTest, UnlockAnnouncementWithoutEventPolls) {
  const struct {
    LockedCase Case;
    std::vector<NTSTATUS> Reads;
    std::vector<SenseTriple> Senses;
  } cases[] = {
      {LOCKED_CASES[1], {STATUS_IO_DEVICE_ERROR, STATUS_VERIFY_REQUIRED, STATUS_SUCCESS},
       {sim::SENSE_NO_MEDIUM, sim::SENSE_MEDIUM_CHANGED, {}}},
      {LOCKED_CASES[0], {STATUS_VERIFY_REQUIRED, STATUS_SUCCESS}, {sim::SENSE_MEDIUM_CHANGED, {}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(PersonalityName(c.Case.Kind));
    auto stack = LockedStack(c.Case);
    RecordCapacity(*stack);
    FilterExtension& ext = Ext(*stack);
    LoadAnyKey(ext);
    // Advances the state by one from the locked state, which these cases treat as unlocking.
    SetDeviceState(&ext, static_cast<UCHAR>(ext.State + 1));
    // An exempt command sent first succeeds and does not use up the announcement the reads then
    // see.
    EXPECT_EQ(Send(*stack, sim::cdb::ModeSense6(0x3F, 192), DataDirection::In, 192).ScsiStatus, SCSISTAT_GOOD);
    for (std::size_t i = 0; i < c.Reads.size(); ++i) {
      const sim::ScsiResult result = Read10(*stack, 1);
      EXPECT_EQ(result.Status, c.Reads[i]) << "read " << i;
      EXPECT_EQ(result.SenseData(), c.Senses[i]) << "read " << i;
    }
  }
}

TEST_P(LockedViewTest, UnlockAnnouncementWithEventPolls) {
  const struct {
    Personality Kind;
    // The removable disk's device does not answer polls, so only events owed by the filter appear;
    // the optical case sees the removal while still locked.
    std::vector<std::pair<UCHAR, bool>> Polls;  // event code, medium present
  } cases[] = {
      // Removable disk: removal with no medium, then the new medium; the device itself does not
      // answer event polls, so only owed events are seen.
      {Personality::RemovableDisk, {{3, false}, {2, true}}},
      // Optical: the removal was polled while locked; unlocking owes the new medium at once.
      {Personality::DvdRam, {{3, false}, {0, false}, {2, true}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(PersonalityName(c.Kind));
    auto stack = MakeStack(c.Kind, GetParam());
    LockWithHeader(*stack, BootHeaderSector());
    RecordCapacity(*stack);
    FilterExtension& ext = Ext(*stack);
    std::vector<UCHAR> data;
    std::size_t poll = 0;
    // Only the optical case polls before unlocking: removal, then an empty poll.
    if (c.Kind == Personality::DvdRam) {
      for (; poll < 2; ++poll) {
        ASSERT_EQ(Poll(*stack, &data).Status, STATUS_SUCCESS);
        EXPECT_EQ(std::make_pair(UCHAR(data[4] & 0x0F), (data[5] & 0x02) != 0), c.Polls[poll]) << poll;
      }
    }
    LoadAnyKey(ext);
    SetDeviceState(&ext, STATE_REMOVABLE_UNLOCKED);
    for (; poll < c.Polls.size(); ++poll) {
      std::fill(data.begin(), data.end(), 0);
      ASSERT_EQ(Poll(*stack, &data).Status, STATUS_SUCCESS) << poll;
      EXPECT_EQ(std::make_pair(UCHAR(data[4] & 0x0F), (data[5] & 0x02) != 0), c.Polls[poll]) << poll;
    }
    // After the new-medium event, one read still carries the medium-changed attention and the next
    // one succeeds.
    const sim::ScsiResult attention = Read10(*stack, 1, 1, stack->Device().BlockSize());
    EXPECT_EQ(attention.Status, STATUS_VERIFY_REQUIRED);
    EXPECT_EQ(attention.SenseData(), sim::SENSE_MEDIUM_CHANGED);
    EXPECT_EQ(Read10(*stack, 1, 1, stack->Device().BlockSize()).Status, STATUS_SUCCESS);
  }
}

std::string CompletionName(const ::testing::TestParamInfo<sim::Completion>& param) {
  return sim::CompletionName(param.param);
}

// Runs every LockedViewTest case once per completion mode, named by CompletionName.
INSTANTIATE_TEST_SUITE_P(Completion, LockedViewTest,
                         ::testing::ValuesIn(sim::EVERY_COMPLETION),
                         CompletionName);

}  // namespace
