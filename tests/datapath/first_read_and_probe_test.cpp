// How a medium whose state is not known yet gets decided: by the first read (of LBA 0 or, through
// a read of the filter's own, elsewhere), or by the probe chain that follows a medium change on
// removable, floppy and DVD-RAM devices.
#include "device/device_state.h"
#include "tests/datapath/datapath_test_support.h"
#include "tests/scsi/scsi_test_support.h"

namespace {

using namespace datapathtest;
using scsitest::BootHeaderSector;
using scsitest::DiskHeaderSector;
using scsitest::Ext;
using scsitest::Sector;

constexpr sim::SenseTriple NOT_READY_DISK{SCSI_SENSE_NOT_READY, 0x04, 0x03};
constexpr UCHAR NEW_MEDIA_EVENT[8] = {0x00, 0x06, 0x04, 0x10, 0x02, 0x02, 0x00, 0x00};

class FirstReadTest : public PlatformTest, public ::testing::WithParamInterface<sim::Completion> {
 protected:
  // A fresh stack (no request seen yet, block size unknown) over a medium with `header` at LBA 0.
  std::unique_ptr<sim::DiskStack> Fresh(Personality kind, const Sector* header) {
    auto stack = scsitest::MakeStack(kind, GetParam());
    if (header != nullptr) {
      Bytes block(stack->Device().BlockSize(), 0);
      std::copy(header->begin(), header->end(), block.begin());
      stack->Device().WriteBlocks(0, block);
    }
    return stack;
  }
};

// Reads of the class driver: what the device saw and how the read ended.
struct ReadOutcome {
  sim::ScsiResult Result;
  std::vector<Transfer> Sent;
  std::vector<ULONG> Lengths;  // DataTransferLength of each READ the device received
};

ReadOutcome ReadFrom(sim::DiskStack& stack, ULONG lba, Bytes* data = nullptr) {
  const ULONG block = stack.Device().BlockSize();
  Bytes local;
  Bytes& buffer = data != nullptr ? *data : local;
  buffer.assign(block, 0x5A);
  stack.Device().ClearLog();
  ReadOutcome outcome{stack.Class().Read(lba, 1, buffer), {}, {}};
  stack.Device().WaitUntilIdle();
  outcome.Sent = Transfers(stack.Device());
  for (const sim::CommandRecord& command : stack.Device().Commands()) {
    if (command.Command.Opcode() == SCSIOP_READ) outcome.Lengths.push_back(command.RequestedLength);
  }
  return outcome;
}

TEST_P(FirstReadTest, FirstReadDecidesTheState) {
  const Sector boot = BootHeaderSector();
  const Sector disk = DiskHeaderSector();
  struct Case {
    const char* Name;
    Personality Kind;
    const Sector* Header;
    ULONG Lba;
    UCHAR State;
    NTSTATUS Status;
    sim::SenseTriple Sense;
  };
  const Case cases[] = {
      {"removable_lba0_locked", Personality::RemovableDisk, &boot, 0, STATE_REMOVABLE_LOCKED, STATUS_IO_DEVICE_ERROR,
       sim::SENSE_NO_MEDIUM},
      {"removable_elsewhere_locked", Personality::RemovableDisk, &boot, 5, STATE_REMOVABLE_LOCKED,
       STATUS_IO_DEVICE_ERROR, sim::SENSE_NO_MEDIUM},
      {"fixed_disk_locked", Personality::FixedDisk, &disk, 9, STATE_DISK_LOCKED, STATUS_DEVICE_NOT_READY,
       NOT_READY_DISK},
      {"floppy_locked", Personality::UsbFloppy, &boot, 3, STATE_FLOPPY_LOCKED, STATUS_IO_DEVICE_ERROR,
       sim::SENSE_NO_MEDIUM},
      {"dvd_ram_locked", Personality::DvdRam, &boot, 3, STATE_REMOVABLE_LOCKED, STATUS_IO_DEVICE_ERROR,
       sim::SENSE_NO_MEDIUM},
      {"removable_plain_lba0", Personality::RemovableDisk, nullptr, 0, STATE_PLAIN, STATUS_SUCCESS, {}},
      {"removable_plain_elsewhere", Personality::RemovableDisk, nullptr, 100, STATE_PLAIN, STATUS_SUCCESS, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.Name);
    auto stack = Fresh(c.Kind, c.Header);
    const ULONG block = stack->Device().BlockSize();
    Bytes stored(block, 0);
    for (ULONG i = 0; i < block; ++i) stored[i] = static_cast<UCHAR>(i * 7);
    if (c.Lba != 0) stack->Device().WriteBlocks(c.Lba, stored);
    Bytes data;
    const ReadOutcome outcome = ReadFrom(*stack, c.Lba, &data);
    EXPECT_EQ(Ext(*stack).State, c.State);
    EXPECT_EQ(outcome.Result.Status, c.Status);
    EXPECT_EQ(outcome.Result.SenseData(), c.Sense);
    std::vector<Transfer> expected{{SCSIOP_READ, c.Lba, 1}};
    if (c.Lba != 0) expected.push_back({SCSIOP_READ, 0, 1});
    EXPECT_EQ(outcome.Sent, expected);
    // Before any capacity answer the own read of LBA 0 takes the size of the caller's blocks.
    EXPECT_EQ(outcome.Lengths.back(), block);
    if (c.State == STATE_PLAIN && c.Lba != 0) {
      EXPECT_EQ(data, stored) << "the data of a plain medium comes back as it is stored";
    }
    EXPECT_EQ(drivertest::RequestHolds(stack->FilterDevice()), 0);
  }
}

// Probes through the stack: a request from above whose answer says that a medium may have arrived
// gets a chain of the filter's own commands before it completes.
class ProbeTest : public FirstReadTest {
 protected:
  // Opcodes the device received since the log was cleared, with SRB functions other than
  // EXECUTE_SCSI as 0x100 + function.
  static std::vector<int> Sequence(const sim::SimulatedDevice& device) {
    std::vector<int> sequence;
    for (const sim::CommandRecord& command : device.Commands()) {
      sequence.push_back(command.Function == SRB_FUNCTION_EXECUTE_SCSI ? command.Command.Opcode()
                                                                        : 0x100 + command.Function);
    }
    return sequence;
  }
  static sim::ScsiResult Poll(sim::DiskStack& stack, Bytes* data) {
    return scsitest::Send(stack, sim::cdb::GetEventStatusNotification(0x10, 8), DataDirection::In, 8, data);
  }
};

// A new-media event on a removable disk or floppy unit: TEST UNIT READY, READ CAPACITY, LBA 0; a
// locked medium has the event hidden from the poll that found it.
TEST_P(ProbeTest, NewMediaEventOnRemovableAndFloppy) {
  const Sector boot = BootHeaderSector();
  for (const auto& [kind, state] : {std::pair{Personality::RemovableDisk, STATE_REMOVABLE_LOCKED},
                                    std::pair{Personality::UsbFloppy, STATE_FLOPPY_LOCKED}}) {
    SCOPED_TRACE(scsitest::PersonalityName(kind));
    auto stack = Fresh(kind, &boot);
    scsitest::Prime(*stack);
    stack->Device().OverrideAnswer(SCSIOP_GET_EVENT_STATUS, Bytes(std::begin(NEW_MEDIA_EVENT), std::end(NEW_MEDIA_EVENT)));
    stack->Device().OverrideAnswer(SCSIOP_READ_CAPACITY, {0x00, 0x01, 0xFF, 0xFF, 0x00, 0x00, 0x02, 0x00});
    Bytes data;
    const sim::ScsiResult result = Poll(*stack, &data);
    stack->Device().WaitUntilIdle();
    EXPECT_EQ(result.Status, STATUS_SUCCESS);
    EXPECT_EQ(Sequence(stack->Device()),
              (std::vector<int>{SCSIOP_GET_EVENT_STATUS, SCSIOP_TEST_UNIT_READY, SCSIOP_READ_CAPACITY, SCSIOP_READ}));
    EXPECT_EQ(Ext(*stack).State, state);
    EXPECT_EQ(Ext(*stack).SectorCount, 0x20000U);
    EXPECT_EQ(Ext(*stack).BlockSize, 512U);
    EXPECT_EQ(data[4] & 0x0F, 0) << "the new-media event of a locked medium is hidden";
    EXPECT_EQ(data[5] & 0x02, 0);
    EXPECT_EQ(drivertest::RequestHolds(stack->FilterDevice()), 0);
  }
}

// A medium change on a DVD-RAM drive: the request from above came back with the queue frozen, so
// a flush goes first; then the event poll and the current profile decide what follows.
TEST_P(ProbeTest, MediumChangeOnDvdRamByProfile) {
  const Sector boot = BootHeaderSector();
  struct Case {
    const char* Name;
    USHORT Profile;
    bool Header;
    UCHAR State;
    std::vector<int> Tail;  // commands after the event poll
  };
  const Case cases[] = {
      {"dvd_ram_locked", 0x0012, true, STATE_REMOVABLE_LOCKED,
       {SCSIOP_GET_CONFIGURATION, SCSIOP_READ_CAPACITY, SCSIOP_READ}},
      {"dvd_ram_plain", 0x0012, false, STATE_PLAIN, {SCSIOP_GET_CONFIGURATION, SCSIOP_READ_CAPACITY, SCSIOP_READ}},
      {"dvd_rom_plain", 0x0010, true, STATE_PLAIN, {SCSIOP_GET_CONFIGURATION}},
      {"no_medium_profile", 0x0000, true, STATE_UNDETERMINED, {SCSIOP_GET_CONFIGURATION}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.Name);
    auto stack = Fresh(Personality::DvdRam, nullptr);
    scsitest::Prime(*stack);
    auto store = std::make_shared<sim::MemoryStore>(drivertest::SMALL_MEDIUM_BYTES);
    if (c.Header) std::copy(boot.begin(), boot.end(), store->Bytes().begin());
    sim::MediumOptions options;
    options.Profile = c.Profile;
    stack->Device().ChangeMedium(store, options);
    if (c.Profile == 0) stack->Device().OverrideAnswer(SCSIOP_GET_CONFIGURATION, {0, 0, 0, 4, 0, 0, 0, 0});
    stack->Device().ClearLog();
    stack->Class().SetReleaseFrozenQueue(false);
    const sim::ScsiResult result = scsitest::TestUnitReady(*stack);
    stack->Device().WaitUntilIdle();
    // The request keeps the device's answer, unless the medium turned out locked: then it is
    // answered as by a drive without a medium.
    EXPECT_EQ(result.SenseData(), c.State == STATE_REMOVABLE_LOCKED ? sim::SENSE_NO_MEDIUM : sim::SENSE_MEDIUM_CHANGED);
    EXPECT_TRUE(result.QueueFrozen());
    std::vector<int> expected{SCSIOP_TEST_UNIT_READY, 0x100 + SRB_FUNCTION_FLUSH_QUEUE, SCSIOP_GET_EVENT_STATUS};
    expected.insert(expected.end(), c.Tail.begin(), c.Tail.end());
    EXPECT_EQ(Sequence(stack->Device()), expected);
    EXPECT_EQ(Ext(*stack).State, c.State);
    EXPECT_NE(Ext(*stack).Flags & FLAG_EVENTS_SUPPORTED, 0);
    EXPECT_EQ(Ext(*stack).CurrentProfile, c.Profile);
    EXPECT_EQ(drivertest::RequestHolds(stack->FilterDevice()), 0);
  }
}

// A step the device fails ends the chain: the request from above takes that step's status, once.
TEST_P(ProbeTest, FailedStepFailsTheRequestFromAbove) {
  const Sector boot = BootHeaderSector();
  struct Case {
    Personality Kind;
    UCHAR FailingOpcode;
    sim::SenseTriple Sense;
  };
  const Case cases[] = {
      {Personality::RemovableDisk, SCSIOP_TEST_UNIT_READY, sim::SENSE_NO_MEDIUM},
      {Personality::RemovableDisk, SCSIOP_READ_CAPACITY, sim::SENSE_UNRECOVERED_READ_ERROR},
      {Personality::RemovableDisk, SCSIOP_READ, sim::SENSE_UNRECOVERED_READ_ERROR},
      {Personality::DvdRam, SCSIOP_GET_EVENT_STATUS, sim::SENSE_INVALID_OPCODE},
      {Personality::DvdRam, SCSIOP_GET_CONFIGURATION, sim::SENSE_INVALID_OPCODE},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(scsitest::PersonalityName(c.Kind)) + " opcode " + std::to_string(c.FailingOpcode));
    auto stack = Fresh(c.Kind, &boot);
    scsitest::Prime(*stack);
    sim::ScsiResult result;
    Bytes data;
    if (c.Kind == Personality::DvdRam) {
      stack->Device().ChangeMedium(std::make_shared<sim::MemoryStore>(drivertest::SMALL_MEDIUM_BYTES));
      stack->Device().InjectCommandFault(c.FailingOpcode, sim::Fault::Check(c.Sense, 1));
      result = scsitest::TestUnitReady(*stack);
    } else {
      stack->Device().OverrideAnswer(SCSIOP_GET_EVENT_STATUS,
                                     Bytes(std::begin(NEW_MEDIA_EVENT), std::end(NEW_MEDIA_EVENT)));
      stack->Device().InjectCommandFault(c.FailingOpcode, sim::Fault::Check(c.Sense, 1));
      result = Poll(*stack, &data);
    }
    stack->Device().WaitUntilIdle();
    EXPECT_EQ(result.Status, STATUS_IO_DEVICE_ERROR);
    EXPECT_EQ(result.Information, 0U);
    EXPECT_EQ(stack->Device().OpcodeCount(c.FailingOpcode), 1U);
    EXPECT_FALSE(IsLockedState(Ext(*stack).State)) << "no header was verified";
    EXPECT_EQ(drivertest::RequestHolds(stack->FilterDevice()), 0);
  }
}

INSTANTIATE_TEST_SUITE_P(Completion, FirstReadTest,
                         ::testing::ValuesIn(sim::EVERY_COMPLETION),
                         CompletionName);
INSTANTIATE_TEST_SUITE_P(Completion, ProbeTest,
                         ::testing::ValuesIn(sim::EVERY_COMPLETION),
                         CompletionName);

}  // namespace
