/*
 * Runs one model-checked sequence: it builds a simulated disk stack with DriverEntry as the filter
 * over an in-memory medium, sends each operation through the class driver, a pass-through or the
 * management tool, and judges the outcome against the ReferenceModel. Each Do* method sends its
 * request, checks the status against the model's state and, when the model accepts the outcome,
 * advances the model and reads the host view again. Step dispatches one operation, then waits for
 * the device to go idle, requires that no request is outstanding, scans the raw medium for host
 * blocks in plain, and verifies a window of blocks. Only the first failure message is kept. Settle
 * runs after every Build, create, unlock, lock, erase and medium change, so the class driver has
 * finished its own commands before the next check.
 */
#include "tests/model/stack_under_test.h"

#include <algorithm>
#include <cstring>
#include <sstream>

#include "driver/driver_entry.h"
#include "platform/harness.h"
#include "tests/control/control_test_support.h"
#include "tests/model/model_keys.h"

namespace model {
namespace {

using Bytes = std::vector<std::uint8_t>;

// Every block a host writes starts with one of these, followed by the step and the block's index:
// a block of an encrypted medium must never be found on the medium with its plain start.
constexpr char SECRET_MAGIC[8] = {'T', 'W', 'S', 'E', 'C', 'R', 'E', 'T'};
// Blocks written to a plain medium carry this start instead, so the scan in
// CheckMediumHoldsNoPlainSecret, which looks only for SECRET_MAGIC, does not flag plain data that
// stays on the medium.
constexpr char PLAIN_MAGIC[8] = {'T', 'W', 'P', 'L', 'A', 'I', 'N', '!'};

// Compares the first eight bytes only, so block must point at eight or more readable bytes.
bool StartsWith(const std::uint8_t* block, const char (&magic)[8]) { return std::memcmp(block, magic, 8) == 0; }

// Picks the CDB length for a host command, for example 7 % 3 = 1 gives a 10-byte command.
sim::CdbSize SizeOf(std::uint32_t random) {
  switch (random % 3) {
    case 0: return sim::CdbSize::Six;
    case 1: return sim::CdbSize::Ten;
    default: return sim::CdbSize::Twelve;
  }
}

// A pass-through of command with data, in its buffered or (direct) direct form.
sim::PassThroughResult SendPassThrough(sim::DiskStack& stack, bool direct, const sim::Cdb& command, UCHAR dataIn,
                                       const Bytes& data) {
  // The request takes the CDB, the direction code and the data; direct chooses PassThroughDirect
  // over the buffered PassThrough.
  sim::PassThroughRequest request;
  request.Command = command;
  request.DataIn = dataIn;
  request.Data = data;
  return direct ? stack.Control().PassThroughDirect(request) : stack.Control().PassThrough(request);
}

}  // namespace

StackUnderTest::StackUnderTest(const RunConfig& config) : config_(config) {
  // The standin world is reset before anything is built, so the leak report in Finish covers only
  // this run.
  standin::ResetWorld();
  model_.MediumBlocks = config.Blocks;
  model_.RemovableDevice = config.Device != DeviceKind::FixedDisk;
  // A fixed disk gets the disk layout, a USB floppy the floppy layout, and a removable disk the
  // removable layout.
  model_.Shape = config.Device == DeviceKind::FixedDisk   ? Layout::Disk
                 : config.Device == DeviceKind::UsbFloppy ? Layout::Floppy
                                                          : Layout::Removable;
  // A plain medium whose blocks each say where they are.
  Bytes content(std::size_t{config.Blocks} * BLOCK);
  // Byte i holds (i / 512) * 7 + i mod 256, so each block starts differently: block 0 starts with
  // 0 and block 1 with 519 mod 256 = 7.
  for (std::size_t i = 0; i < content.size(); ++i) content[i] = static_cast<std::uint8_t>(i / BLOCK * 7 + i);
  // The store is shared so it outlives TearDown and Build and can be handed to the device again on
  // a medium change.
  store_ = std::make_shared<sim::MemoryStore>(std::move(content));
  asynchronous_ = config.StartAsynchronous;
  Build();
}

StackUnderTest::~StackUnderTest() { TearDown(); }

// Builds from config_ and asynchronous_, so the completion mode chosen by NewDriver or
// SwitchCompletion holds over a rebuild.
void StackUnderTest::Build() {
  sim::DiskStackOptions options;
  options.Device.Kind = config_.Device == DeviceKind::FixedDisk   ? sim::Personality::FixedDisk
                        : config_.Device == DeviceKind::UsbFloppy ? sim::Personality::UsbFloppy
                                                                  : sim::Personality::RemovableDisk;
  options.Device.Mode = asynchronous_ ? sim::Completion::Asynchronous : sim::Completion::Synchronous;
  options.Store = store_;
  options.Medium.BlockSize = BLOCK;
  options.Filter = DriverEntry;
  stack_ = std::make_unique<sim::DiskStack>(std::move(options));
  // Device logging is turned off for the run.
  stack_->Device().SetLogging(false);
  // The tool sends its control requests to the class driver's FDO.
  tool_ = std::make_unique<controltest::Tool>(stack_->Control(), sim::ControlTarget::Of(stack_->Class().Fdo()));
  controltest::Seed seed{};
  // Mask byte i is Seed + 17 * i, truncated to a byte, so every rebuild of the same seed uses the
  // same mask.
  for (std::size_t i = 0; i < seed.size(); ++i) seed[i] = static_cast<UCHAR>(config_.Seed + i * 17);
  tool_->SetKeyMask(seed);
  // The class driver's first contact with the medium is finished before any operation runs.
  Settle();
}

// The tool was given the stack's control interface, so it is released before the stack.
void StackUnderTest::TearDown() {
  tool_.reset();
  stack_.reset();
}

// The stack is removed first, so anything still allocated or in flight then shows up in the leak
// report.
bool StackUnderTest::Finish() {
  TearDown();
  const std::string leaks = standin::LeakReport();
  if (!leaks.empty()) return Fail("left outstanding after the stack was removed:\n" + leaks);
  return true;
}

void StackUnderTest::Count(const std::string& what) {
  static const char* const names[] = {"plain", "locked", "unlocked"};
  static const char* const layouts[] = {"disk", "removable", "floppy"};
  // The key joins the label with the model's state and layout at the time of counting, for example
  // "create (plain, removable)", because DoCreate counts before the model is updated.
  ++coverage_[what + " (" + names[static_cast<int>(model_.State)] + ", " + layouts[static_cast<int>(model_.Shape)] + ")"];
}

// Later failures never overwrite the first message; the result is always false so callers can
// return it directly.
bool StackUnderTest::Fail(const std::string& what) {
  if (failure_.empty()) failure_ = what;
  return false;
}

// What a class driver does when it meets a medium or is told it changed: asks until the unit is
// ready (consuming the announcements of a change), its capacity, and its first sector.
void StackUnderTest::Settle() {
  sim::ClassDevice& host = stack_->Class();
  auto untilReady = [&] {
    // Up to six TEST UNIT READY commands, stopping at the first success; if none succeeds, the
    // loop ends without a failure.
    for (int i = 0; i < 6; ++i) {
      sim::ScsiRequest request;
      request.Command = sim::cdb::TestUnitReady();
      if (NT_SUCCESS(host.Execute(request).Status)) break;
    }
  };
  // A USB floppy is asked for its format capacities first, into a buffer of 0xFC bytes.
  if (config_.Device == DeviceKind::UsbFloppy) {
    Bytes formats(0xFC);
    host.Command(sim::cdb::ReadFormatCapacities(), sim::DataDirection::In, formats);
  }
  untilReady();
  Bytes capacity(8);
  host.Command(sim::cdb::ReadCapacity10(), sim::DataDirection::In, capacity);
  Bytes first(BLOCK);
  host.Read(0, 1, first);
  // The results of these commands are ignored; only what they do to the stack matters, and the
  // unit is asked again after the reads.
  untilReady();
}

// Selectors 0 to 4 aim at the sectors the layouts keep for themselves, 5 to 8 at the end and just
// past it, and 9 to 15 anywhere in range. For example, with a capacity of 248 (256 - 8 on a
// removable medium), selector 8 and random 13 give 248 + 13 % 8 = 253.
std::uint32_t StackUnderTest::ResolveLba(std::uint32_t selector, std::uint32_t random) const {
  const std::uint32_t capacity = model_.HostCapacity();
  switch (selector % 16) {
    case 0: return 0;
    case 1: return 1;
    case 2: return DISK_DATA_START;
    case 3: return FLOPPY_RESERVED - 1;
    case 4: return FLOPPY_RESERVED;
    case 5: return capacity - 1;
    case 6: return capacity - 2;
    case 7: return capacity;  // just past the end
    case 8: return capacity + random % 8;
    default: return random % capacity;
  }
}

// Mostly single blocks. Selector 0x58 gives 0x58 % 8 = 0 and (0x58 >> 3) % 40 = 11, so 12 blocks;
// selector 2 gives 3 to 8 blocks.
std::uint32_t StackUnderTest::ResolveCount(std::uint32_t selector) const {
  switch (selector % 8) {
    case 0: return 1 + (selector >> 3) % 40;
    case 1: return 2;
    case 2: return 3 + (selector >> 3) % 6;
    default: return 1;
  }
}

// Each block starts with the magic for the medium's state, then the step and its own LBA as two
// 32-bit values in bytes 8 to 15, then xorshift bytes seeded from both, so no two (step, block)
// pairs share content.
Bytes StackUnderTest::HostData(std::size_t step, std::uint32_t lba, std::uint32_t count) const {
  Bytes data(std::size_t{count} * BLOCK);
  const bool secret = model_.State != Medium::Plain;
  for (std::uint32_t b = 0; b < count; ++b) {
    std::uint8_t* block = data.data() + std::size_t{b} * BLOCK;
    std::memcpy(block, secret ? SECRET_MAGIC : PLAIN_MAGIC, 8);
    const std::uint32_t where[2] = {static_cast<std::uint32_t>(step), lba + b};
    std::memcpy(block + 8, where, sizeof(where));
    // The + 1 keeps the xorshift seed nonzero for step 0 at LBA 0, where it would otherwise stay
    // zero.
    std::uint32_t x = static_cast<std::uint32_t>(step * 2654435761U + (lba + b) * 40503U + 1);
    for (std::uint32_t i = 16; i < BLOCK; ++i) {
      x ^= x << 13;
      x ^= x >> 17;
      x ^= x << 5;
      block[i] = static_cast<std::uint8_t>(x);
    }
  }
  return data;
}

// Reads the store directly, below the whole stack, at byte offset lba * 512.
std::vector<std::uint8_t> StackUnderTest::Physical(std::uint32_t lba, std::uint32_t count) const {
  Bytes data(std::size_t{count} * BLOCK);
  store_->Read(std::uint64_t{lba} * BLOCK, data);
  return data;
}

// Host writes to an encrypted medium all start with SECRET_MAGIC, so finding that start on any raw
// block means host data reached the medium without being enciphered.
bool StackUnderTest::CheckMediumHoldsNoPlainSecret() {
  if (model_.State == Medium::Plain) return true;
  const Bytes medium = Physical(0, model_.MediumBlocks);
  for (std::uint32_t b = 0; b < model_.MediumBlocks; ++b) {
    if (StartsWith(medium.data() + std::size_t{b} * BLOCK, SECRET_MAGIC))
      return Fail("medium block " + std::to_string(b) + " holds a host block in plain while the medium is encrypted");
  }
  return true;
}

// The caller must keep lba + count within the model's blocks: DoRead rejects reads past the end
// before calling, and VerifyWindow clamps its window.
bool StackUnderTest::CheckReadData(std::uint32_t lba, std::uint32_t count, const Bytes& data) {
  if (model_.State == Medium::Plain) {
    if (data != Physical(lba, count)) return Fail("a read of a plain medium differs from the medium at LBA " + std::to_string(lba));
    return true;
  }
  for (std::uint32_t b = 0; b < count; ++b) {
    HostBlock& expected = model_.Blocks[lba + b];
    const Bytes got(data.begin() + std::ptrdiff_t{b} * BLOCK, data.begin() + std::ptrdiff_t{b + 1} * BLOCK);
    switch (expected.Knowledge) {
      // An unknown block learns its content from this first read, and every later read must match
      // it.
      case BlockKnowledge::Unknown: expected = {BlockKnowledge::Known, got}; break;
      case BlockKnowledge::Known:
        if (got != expected.Bytes) {
          std::ostringstream out;
          out << "host block " << lba + b << " reads wrong: starts";
          // The first 16 bytes of both sides are printed in hex to show where they differ.
          for (int i = 0; i < 16; ++i) out << ' ' << std::hex << int(got[static_cast<std::size_t>(i)]);
          out << ", model starts";
          for (int i = 0; i < 16; ++i) out << ' ' << std::hex << int(expected.Bytes[static_cast<std::size_t>(i)]);
          return Fail(out.str());
        }
        break;
      case BlockKnowledge::Unsettled:
      case BlockKnowledge::Unchecked: break;
    }
  }
  return true;
}

bool StackUnderTest::VerifyWindow(std::uint32_t lba, std::uint32_t count) {
  // A locked medium has no host view to read.
  if (model_.State == Medium::Locked) return true;
  const std::uint32_t capacity = model_.HostCapacity();
  // Wraps the window into the host's capacity and clamps it at the end: with capacity 248, lba 300
  // and count 24 become lba 52 and count 24, and lba 240 with count 24 becomes count 8.
  lba %= capacity;
  count = std::min(count, capacity - lba);
  // The buffer is filled with 0x5A, so bytes the read never fills cannot pass for zeros.
  Bytes data(std::size_t{count} * BLOCK, 0x5A);
  const sim::ScsiResult result = stack_->Class().Read(lba, count, data);
  if (!NT_SUCCESS(result.Status))
    return Fail("a verifying read of " + std::to_string(count) + " blocks at " + std::to_string(lba) + " failed with " +
                Hex(result.Status));
  return CheckReadData(lba, count, data);
}

bool StackUnderTest::VerifyAll() {
  // Windows of 64 blocks; VerifyWindow clamps the last one at the end.
  for (std::uint32_t lba = 0; lba < model_.HostCapacity(); lba += 64)
    if (!VerifyWindow(lba, 64)) return false;
  return true;
}

bool StackUnderTest::DoWrite(std::size_t step, const Op& op, bool passThrough, bool faultExpected) {
  const std::uint32_t capacity = model_.HostCapacity();
  const std::uint32_t lba = ResolveLba(op.A, op.B);
  const std::uint32_t count = ResolveCount(op.C);
  // The pass-through path always sends WRITE(10); form only chooses the class driver's command.
  const int form = static_cast<int>(op.D % 4);  // 6, 10, 12-byte WRITE or WRITE AND VERIFY(10)
  // A 6-byte CDB cannot express an LBA of 2^21 or more or a count above 255, so such a write is
  // skipped as passed.
  if (form == 0 && (lba >= (1U << 21) || count > 255)) return true;
  Bytes data = HostData(step, lba, count);
  // A snapshot of the whole raw medium, against which refusals, the protected header and the
  // pending lock are judged.
  const Bytes before = Physical(0, model_.MediumBlocks);

  bool ok = false;
  ULONG transferred = 0;
  if (passThrough) {
    const sim::PassThroughResult result =
        SendPassThrough(*stack_, (op.D & 4) != 0, sim::cdb::Write(sim::CdbSize::Ten, lba, count), SCSI_IOCTL_DATA_OUT, data);
    ok = NT_SUCCESS(result.Status) && result.ScsiStatus == 0;
    transferred = result.DataTransferLength;
  } else {
    sim::ScsiResult result;
    if (form == 3)
      result = stack_->Class().Command(sim::cdb::WriteAndVerify10(lba, count), sim::DataDirection::Out, data);
    else
      result = stack_->Class().Write(lba, count, data, SizeOf(static_cast<std::uint32_t>(form)));
    // A write through the class driver must come back completed in both completion modes.
    if (result.Status == STATUS_PENDING) return Fail("a host write came back still pending");
    ok = NT_SUCCESS(result.Status);
    transferred = result.DataTransferLength;
  }

  // The sum is taken in 64 bits so an LBA near 2^32 cannot wrap around into range.
  const bool outOfRange = std::uint64_t{lba} + count > capacity;
  // A write is refused on a locked medium, past the end, or into the reserved sectors of an
  // unlocked floppy volume.
  const bool refused = model_.State == Medium::Locked || outOfRange ||
                       (model_.State == Medium::Unlocked && model_.Shape == Layout::Floppy && lba < FLOPPY_RESERVED);
  const std::string what = std::string(passThrough ? "pass-through " : "") + "write of " + std::to_string(count) +
                           " blocks at " + std::to_string(lba);
  Count(std::string(passThrough ? "pass-through " : "") + (refused ? "write refused" : ok ? "write done" : "write failed"));
  // A refused write must fail and leave every byte of the medium as it was.
  if (refused) {
    if (ok) return Fail(what + " succeeded where it must be refused");
    if (Physical(0, model_.MediumBlocks) != before) return Fail(what + " was refused but changed the medium");
    return true;
  }
  // A write with an armed fault may fail; one that still succeeds is judged like any other.
  if (!ok && !faultExpected) return Fail(what + " failed");
  if (ok && transferred != count * BLOCK)
    return Fail(what + " reported " + std::to_string(transferred) + " bytes transferred");

  if (model_.State == Medium::Plain) {
    if (ok && Physical(lba, count) != data) return Fail(what + " did not reach a plain medium as written");
    return true;
  }
  const Bytes after = Physical(0, model_.MediumBlocks);
  // The sectors the layout keeps (1 for disk, 8 for removable, 4 for floppy) must be unchanged
  // even after a successful write.
  const std::size_t headerBytes = std::size_t{model_.ProtectedPhysicalBlocks()} * BLOCK;
  if (!std::equal(before.begin(), before.begin() + std::ptrdiff_t(headerBytes), after.begin()))
    return Fail(what + " changed the medium's header or locked volume");
  // On the disk layout, block DISK_DATA_START holds the stored image of sector 0, which only a
  // write at LBA 0 may change.
  if (model_.Shape == Layout::Disk && lba != 0) {
    const std::size_t image = std::size_t{DISK_DATA_START} * BLOCK;
    if (!std::equal(before.begin() + std::ptrdiff_t(image), before.begin() + std::ptrdiff_t(image + BLOCK),
                    after.begin() + std::ptrdiff_t(image)))
      return Fail(what + " changed the stored image of sector 0");
  }
  // Only a single-block class write of sector 0 carries out the pending lock. The model's blocks
  // keep their earlier content because the write is not sent, and KeySizeKnown is cleared so
  // Info's key size is not judged afterwards.
  if (ok && model_.Shape == Layout::Disk && model_.LockPending && lba == 0 && count == 1 && !passThrough) {
    // The pending lock is carried out by this write, which is not sent.
    Count("pending lock carried out");
    model_.State = Medium::Locked;
    model_.LockPending = false;
    model_.KeySizeKnown = false;
    if (after != before) return Fail(what + " carried out a pending lock but changed the medium");
    Settle();
    return true;
  }
  // A successful write makes each block known with the bytes sent; a failed one leaves it
  // unsettled until it is written again. Hidden blocks stay unchecked.
  for (std::uint32_t b = 0; b < count; ++b) {
    HostBlock& block = model_.Blocks[lba + b];
    if (block.Knowledge == BlockKnowledge::Unchecked) continue;
    if (ok) {
      block = {BlockKnowledge::Known,
               Bytes(data.begin() + std::ptrdiff_t{b} * BLOCK, data.begin() + std::ptrdiff_t{b + 1} * BLOCK)};
    } else {
      block.Knowledge = BlockKnowledge::Unsettled;
    }
  }
  return true;
}

bool StackUnderTest::DoRead(const Op& op, bool passThrough, bool faultExpected) {
  const std::uint32_t capacity = model_.HostCapacity();
  const std::uint32_t lba = ResolveLba(op.A, op.B);
  const std::uint32_t count = ResolveCount(op.C);
  // 6, 10 or 12-byte READ through the class driver; the pass-through path always uses READ(10).
  const int form = static_cast<int>(op.D % 3);
  if (form == 0 && (lba >= (1U << 21) || count > 255)) return true;
  Bytes data(std::size_t{count} * BLOCK, 0x5A);
  bool ok = false;
  ULONG transferred = 0;
  if (passThrough) {
    const sim::PassThroughResult result =
        SendPassThrough(*stack_, (op.D & 4) != 0, sim::cdb::Read(sim::CdbSize::Ten, lba, count), SCSI_IOCTL_DATA_IN, data);
    ok = NT_SUCCESS(result.Status) && result.ScsiStatus == 0;
    transferred = result.DataTransferLength;
    // The returned data replaces the buffer only on success, and it may be shorter than the
    // request.
    if (ok) data = result.Data;
  } else {
    const sim::ScsiResult result = stack_->Class().Read(lba, count, data, SizeOf(static_cast<std::uint32_t>(form)));
    if (result.Status == STATUS_PENDING) return Fail("a host read came back still pending");
    ok = NT_SUCCESS(result.Status);
    transferred = result.DataTransferLength;
  }
  const std::string what = std::string(passThrough ? "pass-through " : "") + "read of " + std::to_string(count) +
                           " blocks at " + std::to_string(lba);
  Count(std::string(passThrough ? "pass-through " : "") + (ok ? "read done" : "read failed"));
  // A locked medium may refuse or answer a read, but any data it returns must not show host
  // blocks; the loop stops at the end of short data.
  if (model_.State == Medium::Locked) {
    if (!ok) return true;
    for (std::uint32_t b = 0; b < count && std::size_t{b + 1} * BLOCK <= data.size(); ++b)
      if (StartsWith(data.data() + std::size_t{b} * BLOCK, SECRET_MAGIC))
        return Fail(what + " of a locked medium showed host data");
    return true;
  }
  // In an open or plain state, a read past the end must fail.
  if (std::uint64_t{lba} + count > capacity) {
    if (ok) return Fail(what + " past the end succeeded");
    return true;
  }
  if (!ok) return faultExpected ? true : Fail(what + " failed");
  // A successful read must report the full length before its content is checked.
  if (transferred != count * BLOCK) return Fail(what + " reported " + std::to_string(transferred) + " bytes");
  return CheckReadData(lba, count, data);
}

bool StackUnderTest::DoCreate(const Op& op) {
  // Three keys, with the size taken from BitsOf(op.B).
  const std::uint32_t key = op.A % 3;
  const std::uint32_t bits = BitsOf(op.B);
  const NTSTATUS status = tool_->Create(KeyForSize(key, bits), bits);
  // Armed faults are cleared right after the request, so the Settle and VerifyAll that follow run
  // without them.
  if (armedBefore_) DisarmFaults();
  if (model_.State == Medium::Locked) {
    if (status == STATUS_INVALID_DEVICE_STATE) return true;
    // With faults armed, a failure is judged by JudgeFailedOperation, which is given the key the
    // create attempted.
    if (armedBefore_ && !NT_SUCCESS(status)) return JudgeFailedOperation("create", std::pair{key, bits}, std::nullopt);
    return Fail("create on a locked medium gave " + Hex(status));
  }
  // Both a plain and an unlocked medium must accept a create.
  if (status != STATUS_SUCCESS) {
    if (armedBefore_) return JudgeFailedOperation("create", std::pair{key, bits}, std::nullopt);
    return Fail("create gave " + Hex(status));
  }
  Count("create");
  // The view is reset to what creation promises, and VerifyAll then reads every host block,
  // learning the unknown ones.
  model_.Created(key, bits);
  Settle();
  return VerifyAll();
}

// Three times in four the medium's own key, else any key and size (often a wrong one).
std::pair<std::uint32_t, std::uint32_t> StackUnderTest::ChooseKey(const Op& op) const {
  // For example, A = 5 gives 5 % 4 = 1, the medium's own key; A = 8 gives 8 % 4 = 0 and key (8 /
  // 4) % 3 = 2 with the size from B. A plain medium always takes the second path.
  if (op.A % 4 != 0 && model_.State != Medium::Plain) return {model_.KeyIndex, model_.KeyBits};
  return {(op.A / 4) % 3, BitsOf(op.B)};
}

bool StackUnderTest::DoUnlock(const Op& op) {
  const auto [key, bits] = ChooseKey(op);
  const NTSTATUS status = tool_->Unlock(KeyForSize(key, bits));
  // Unlocking a plain or already unlocked medium must give STATUS_INVALID_DEVICE_STATE.
  if (model_.State != Medium::Locked) {
    if (status != STATUS_INVALID_DEVICE_STATE) return Fail("unlock of a medium not locked gave " + Hex(status));
    return true;
  }
  // KeyOpens also accepts the 256-bit form of a 128-bit medium's key.
  if (!model_.KeyOpens(key, bits)) {
    if (status != STATUS_WRONG_PASSWORD) return Fail("unlock with a wrong key gave " + Hex(status));
    return true;
  }
  if (status != STATUS_SUCCESS) return Fail("unlock with the right key gave " + Hex(status));
  Count("unlock");
  model_.State = Medium::Unlocked;
  model_.KeySizeKnown = true;
  model_.LockPending = false;
  // The blocks kept from before the lock are unchanged, so VerifyAll checks that unlocking shows
  // the same view.
  Settle();
  return VerifyAll();
}

bool StackUnderTest::DoLock() {
  const NTSTATUS status = tool_->Lock();
  // On a removable device, locking an already locked medium must also succeed.
  if (model_.RemovableDevice) {
    if (model_.State == Medium::Plain) {
      if (status != STATUS_INVALID_DEVICE_STATE) return Fail("lock of a plain medium gave " + Hex(status));
      return true;
    }
    if (status != STATUS_SUCCESS) return Fail("lock gave " + Hex(status));
    model_.State = Medium::Locked;
    model_.KeySizeKnown = true;
  } else {
    // A fixed disk has nothing to lock without a header; an open one locks at the host's next
    // write of sector 0 alone.
    if (model_.State == Medium::Plain) {
      if (status != STATUS_INVALID_DEVICE_STATE) return Fail("lock of a plain fixed disk gave " + Hex(status));
      return true;
    }
    if (status != STATUS_SUCCESS) return Fail("lock of a fixed disk gave " + Hex(status));
    // A locked fixed disk stays locked, and an unlocked one only records that the lock waits for
    // the host's next write of sector 0.
    if (model_.State == Medium::Unlocked) model_.LockPending = true;
  }
  Settle();
  return true;
}

bool StackUnderTest::DoErase(const Op& op) {
  const auto [key, bits] = ChooseKey(op);
  const NTSTATUS status = tool_->Erase(KeyForSize(key, bits));
  if (armedBefore_) DisarmFaults();
  // On a plain medium any key is accepted; an encrypted one must refuse a key that does not open
  // it with STATUS_WRONG_PASSWORD.
  if (model_.State != Medium::Plain && !model_.KeyOpens(key, bits)) {
    if (status == STATUS_WRONG_PASSWORD) return true;
    if (armedBefore_ && !NT_SUCCESS(status)) return JudgeFailedOperation("erase", std::nullopt, std::nullopt);
    return Fail("erase with a wrong key gave " + Hex(status));
  }
  if (status != STATUS_SUCCESS) {
    if (armedBefore_) return JudgeFailedOperation("erase", std::nullopt, std::nullopt);
    return Fail("erase gave " + Hex(status));
  }
  Count("erase");
  // Erasing must zero the first 32 raw sectors, or all of them on a smaller medium.
  const std::uint32_t zeroed = std::min<std::uint32_t>(32, model_.MediumBlocks);
  if (Physical(0, zeroed) != Bytes(std::size_t{zeroed} * BLOCK, 0)) return Fail("erase left sectors 0 to 31 not zero");
  model_.State = Medium::Plain;
  model_.Note.reset();
  model_.LockPending = false;
  // A plain medium's reads are compared with the raw medium, so no per-block view is kept.
  model_.Blocks.clear();
  Settle();
  return true;
}

bool StackUnderTest::DoWriteNote(const Op& op) {
  // Lengths run from 0 to 299, so both sides of the 256-byte limit are reached. Letters step by 7
  // from B: B = 0 gives "aho...".
  const std::uint32_t length = op.A % 300;
  std::string text(length, ' ');
  for (std::uint32_t i = 0; i < length; ++i) text[i] = static_cast<char>('a' + (op.B + i * 7) % 26);
  const Bytes before = Physical(0, model_.MediumBlocks);
  const NTSTATUS status = tool_->WriteNote(text);
  if (armedBefore_) DisarmFaults();
  const Bytes after = Physical(0, model_.MediumBlocks);
  // Whatever the outcome, everything past sector 0 must be unchanged.
  if (!std::equal(before.begin() + BLOCK, before.end(), after.begin() + BLOCK))
    return Fail("a note write changed more than the header sector");
  if (model_.State == Medium::Plain) {
    if (status == STATUS_INVALID_DEVICE_STATE) return true;
    if (armedBefore_ && !NT_SUCCESS(status)) return JudgeFailedOperation("note write", std::nullopt, std::nullopt);
    return Fail("note write on a plain medium gave " + Hex(status));
  }
  // A note longer than 256 bytes must give STATUS_INVALID_PARAMETER, or fail with faults armed,
  // and must leave the medium as it was.
  if (length > 256) {
    if (status != STATUS_INVALID_PARAMETER && !(armedBefore_ && !NT_SUCCESS(status)))
      return Fail("a note of " + std::to_string(length) + " bytes gave " + Hex(status));
    if (before != after) return Fail("a refused note changed the header");
    return true;
  }
  if (status != STATUS_SUCCESS) {
    // The attempted text goes to JudgeFailedOperation, which decides whether the old or the new
    // note may now stand.
    if (armedBefore_) return JudgeFailedOperation("note write", std::nullopt, text);
    return Fail("note write gave " + Hex(status));
  }
  // An empty text is stored as a note too, so a later ReadNote expects success.
  model_.Note = text;
  Count("note written");
  return true;
}

bool StackUnderTest::DoReadNote() {
  // Asks for the whole 256-byte note block.
  const sim::ControlResult result = tool_->ReadNote(256);
  if (model_.State == Medium::Plain) {
    if (result.Status != STATUS_INVALID_DEVICE_STATE) return Fail("note read on a plain medium gave " + Hex(result.Status));
    return true;
  }
  // A note of no bytes is still a note: its stored block is the enciphered zero block.
  if (!model_.Note) {
    if (result.Status != STATUS_INVALID_DEVICE_REQUEST) return Fail("note read without a note gave " + Hex(result.Status));
    return true;
  }
  if (result.Status != STATUS_SUCCESS) return Fail("note read gave " + Hex(result.Status));
  std::string expected = *model_.Note;
  // The note reads back padded with NUL bytes to 256.
  expected.resize(256, '\0');
  if (controltest::NoteText(result) != expected) return Fail("the note reads back wrong");
  return true;
}

bool StackUnderTest::DoInfo() {
  const controltest::Info info = tool_->GetInfo();
  if (info.Status != STATUS_SUCCESS) return Fail("info gave " + Hex(info.Status));
  // For example, a removable medium that is unlocked must show 4 + 1 = 5.
  if (info.State != model_.InfoState())
    return Fail("info shows state " + std::to_string(info.State) + ", model " + std::to_string(model_.InfoState()));
  if (model_.State == Medium::Unlocked) {
    // The size the key was accepted with: a 128-bit medium always opens as 128 bits.
    const UCHAR expected = model_.KeyBits == 128 ? 1 : 2;
    if (info.KeySize != expected) return Fail("info shows key size " + std::to_string(info.KeySize) + " while open");
  } else if (model_.KeySizeKnown && info.KeySize != 0) {
    return Fail("info shows key size " + std::to_string(info.KeySize) + " without an open medium");
  }
  return true;
}

bool StackUnderTest::Step(std::size_t index, const Op& op) {
  bool ok = true;
  sim::SimulatedDevice& device = stack_->Device();
  switch (op.Kind) {
    case OpKind::HostWrite: ok = DoWrite(index, op, false, false); break;
    case OpKind::HostRead: ok = DoRead(op, false, false); break;
    case OpKind::PassThroughWrite: ok = DoWrite(index, op, true, false); break;
    case OpKind::PassThroughRead: ok = DoRead(op, true, false); break;
    case OpKind::Create: ok = DoCreate(op); break;
    case OpKind::Unlock: ok = DoUnlock(op); break;
    case OpKind::Lock: ok = DoLock(); break;
    case OpKind::Erase: ok = DoErase(op); break;
    case OpKind::WriteNote: ok = DoWriteNote(op); break;
    case OpKind::ReadNote: ok = DoReadNote(); break;
    case OpKind::Info: ok = DoInfo(); break;
    case OpKind::NewDriver:
      Count("new driver");
      // Finish checks the old stack for leaks before the new one is built, and a leak ends the
      // run.
      if (!Finish()) return false;
      asynchronous_ = (op.A & 1) != 0;
      // The model forgets before Build, because Build's Settle already reads through the new
      // driver.
      model_.Forgotten();
      Build();
      break;
    case OpKind::ChangeMedium:
      // The same store is presented again as a new medium, so its content is unchanged.
      device.ChangeMedium(store_, sim::MediumOptions{.BlockSize = BLOCK});
      model_.Forgotten();
      Settle();
      break;
    case OpKind::RemoveAndInsert: {
      device.RemoveMedium();
      Bytes data(BLOCK);
      // While the medium is out, the host must not be able to read sector 0.
      if (NT_SUCCESS(stack_->Class().Read(0, 1, data).Status)) return Fail("a read succeeded without a medium");
      device.InsertMedium(store_, sim::MediumOptions{.BlockSize = BLOCK});
      model_.Forgotten();
      Settle();
      break;
    }
    case OpKind::SwitchCompletion:
      asynchronous_ = !asynchronous_;
      // Only the device's completion mode changes; the stack is not rebuilt or settled.
      device.SetCompletion(asynchronous_ ? sim::Completion::Asynchronous : sim::Completion::Synchronous);
      break;
    case OpKind::FaultyWrite:
    case OpKind::FaultyRead: {
      const bool write = op.Kind == OpKind::FaultyWrite;
      const sim::Fault fault =
          sim::Fault::Check(write ? sim::SENSE_WRITE_ERROR : sim::SENSE_UNRECOVERED_READ_ERROR, 1);
      // The fault is armed on every write or read opcode the host path may send, and it is cleared
      // after the operation whether it was used or not.
      for (UCHAR opcode : write ? std::vector<UCHAR>{SCSIOP_WRITE6, SCSIOP_WRITE, SCSIOP_WRITE12, SCSIOP_WRITE_VERIFY}
                                : std::vector<UCHAR>{SCSIOP_READ6, SCSIOP_READ, SCSIOP_READ12})
        device.InjectCommandFault(opcode, fault);
      ok = write ? DoWrite(index, op, false, true) : DoRead(op, false, true);
      device.ClearFaults();
      break;
    }
    case OpKind::PoolShortWrite:
    case OpKind::PoolShortRead:
      // The scenario is started before and after, so the failing pool allocation (the first to
      // fourth from now) is armed only for this operation.
      standin::StartScenario();
      standin::FailNthAllocation(standin::Allocation::Pool, 1 + op.D % 4);
      ok = op.Kind == OpKind::PoolShortWrite ? DoWrite(index, op, false, true) : DoRead(op, false, true);
      standin::StartScenario();
      break;
    case OpKind::FaultyControl: ok = DoFaultyControl(op); break;
    // Not an operation; nothing is done.
    case OpKind::Count: break;
  }
  // A failed operation skips the checks after the step, and its message is already kept.
  if (!ok) return false;

  // Every request came back: nothing still in flight or held below the class driver.
  stack_->Device().WaitUntilIdle();
  if (standin::OutstandingIrps() != 0) return Fail("a request is still outstanding after the step");
  if (!CheckMediumHoldsNoPlainSecret()) return false;
  // A window at D % 4096, which VerifyWindow wraps into range, of 1 to 24 blocks from C.
  return VerifyWindow(op.D % 4096, 1 + op.C % 24);
}

}  // namespace model
