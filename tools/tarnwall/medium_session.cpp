/*
 * Runs the filter driver over a simulated disk stack whose medium is the target, and drives it
 * through its private control codes and SCSI commands. The constructor resets the simulated
 * system, builds the stack, reads the INQUIRY identity, switches control calls to the filter's
 * named device when it reports one, and replays a device arrival. After that, each key operation
 * masks the key with a freshly sent seed, sends it, and calls Settle to consume the state change
 * the filter announces. The destructor locks an open medium before flushing the target, so nothing
 * is left unlocked.
 */
#include "tools/tarnwall/medium_session.h"

#include <sodium.h>

#include <ctime>

#include "driver/driver_entry.h"
#include "platform/harness.h"
#include "tools/tarnwall/tool_error.h"

namespace tarnwall {
namespace {

constexpr std::uint32_t STATUS_OK = 0;
// Shared by Settle and ReadCapacity as the bound on retries while the filter keeps announcing
// state changes.
constexpr int SETTLE_ATTEMPTS = 6;

// The stand-in's clock follows the host's, so that the preparation time stamped into a new
// medium (key-check block, README file) is the real local time.
void SetClockToNow() {
  const std::time_t now = std::time(nullptr);
  constexpr long long EPOCH_OFFSET = 116444736000000000LL;  // 1601-01-01 to 1970-01-01 in 100 ns
  standin::SetSystemTime(static_cast<LONGLONG>(now) * 10000000LL + EPOCH_OFFSET);
  std::tm local{};
  localtime_r(&now, &local);
  // tm_gmtoff is seconds east of UTC, and the bias is its negation in 100 ns units; at UTC+2, 7200
  // s gives a bias of -72000000000.
  standin::SetTimeZoneBias(-static_cast<LONGLONG>(local.tm_gmtoff) * 10000000LL);
}

// Strips trailing spaces and NULs from a fixed-width INQUIRY field; "DISK    " becomes "DISK", and
// an all-blank field becomes empty.
std::string Trimmed(const std::array<UCHAR, 36>& data, std::size_t offset, std::size_t length) {
  std::string text(reinterpret_cast<const char*>(data.data() + offset), length);
  while (!text.empty() && (text.back() == ' ' || text.back() == '\0')) text.pop_back();
  return text;
}

// Reinterprets the signed status bit for bit, so failure codes, which are negative, come out as
// high values for hex and text printing.
std::uint32_t Unsigned(NTSTATUS status) { return static_cast<std::uint32_t>(status); }

// Big-endian read as SCSI returns it; bytes 00 00 07 FF give 2047. The caller must supply offset +
// 4 bytes.
std::uint32_t LoadBe32(const std::vector<UCHAR>& bytes, std::size_t offset) {
  return std::uint32_t{bytes[offset]} << 24 | std::uint32_t{bytes[offset + 1]} << 16 |
         std::uint32_t{bytes[offset + 2]} << 8 | bytes[offset + 3];
}

// Medium changes and a missing medium are how the filter announces a change of state.
bool IsAnnouncement(const sim::ScsiResult& result) {
  const sim::SenseTriple sense = result.SenseData();
  // The NOT READY case ignores the qualifier, so any "logical unit not ready" variant counts as an
  // announcement and is retried.
  return sense == sim::SENSE_NO_MEDIUM || sense == sim::SENSE_MEDIUM_CHANGED || sense == sim::SENSE_POWER_ON_RESET ||
         (sense.Key == SCSI_SENSE_NOT_READY && sense.Asc == 0x04);
}

}  // namespace

MediumSession::MediumSession(Target& target, sim::Personality personality, std::uint32_t blockSize)
    : target_(target), personality_(personality) {
  // The world reset comes before the clock is set and the stack is built, so no state is left over
  // from an earlier session.
  standin::ResetWorld();
  SetClockToNow();
  sim::DiskStackOptions options;
  options.Device.Kind = personality;
  options.Device.Mode = sim::Completion::Synchronous;
  options.Store = target.Store;
  options.Medium.BlockSize = blockSize;
  options.Filter = DriverEntry;
  stack_ = std::make_unique<sim::DiskStack>(std::move(options));
  stack_->Device().SetLogging(false);
  // A failed AddDevice and a filter that returned success without creating a device are both
  // fatal, because every later call needs the filter.
  if (!NT_SUCCESS(stack_->AddDeviceStatus()) || !stack_->FilterDevice()) {
    throw ToolError("the filter driver did not attach to the device (status " +
                    StatusHex(Unsigned(stack_->AddDeviceStatus())) + ")");
  }
  // Control calls go to the class driver's device until FindFilterName may replace this target.
  // Arrive comes last because its State() calls already use whichever target is current.
  control_ = sim::ControlTarget::Of(stack_->Class().Fdo());
  ReadIdentity();
  FindFilterName();
  Arrive();
}

MediumSession::~MediumSession() {
  if (stack_ && stack_->FilterDevice()) {
    // Leave nothing open behind: a removable medium is locked now, a disk locks with its key gone.
    const sim::ControlResult info = Control(IOCTL_CRYPTVOL_GET_INFO, EncodeInfoRequest(INFO_BYTES), INFO_BYTES);
    // Byte 18 of the information record is read as the medium state. A failed or short reply skips
    // the lock, so the destructor never throws.
    if (NT_SUCCESS(info.Status) && info.Output.size() >= INFO_BYTES && IsOpen(static_cast<MediumState>(info.Output[18]))) {
      Lock();
    }
  }
  // The flush follows the lock attempt, and the stack is torn down only afterwards.
  target_.Store->Flush();
  stack_.reset();
}

void MediumSession::ReadIdentity() {
  std::vector<UCHAR> inquiry(36, 0);
  // The standard 36-byte INQUIRY layout: device type in the low 5 bits of byte 0, the removable
  // bit at bit 7 of byte 1, then vendor (8..15), product (16..31) and revision (32..35).
  const sim::ScsiResult result = Class().Command(sim::cdb::Inquiry(36), sim::DataDirection::In, inquiry);
  if (!NT_SUCCESS(result.Status)) throw ToolError("the device did not answer INQUIRY: " + StatusText(Unsigned(result.Status)), EXIT_IO);
  std::array<UCHAR, 36> data{};
  std::copy_n(inquiry.begin(), data.size(), data.begin());
  identity_.DeviceType = data[0] & 0x1F;
  identity_.Removable = (data[1] & 0x80) != 0;
  identity_.Vendor = Trimmed(data, 8, 8);
  identity_.Product = Trimmed(data, 16, 16);
  identity_.Revision = Trimmed(data, 32, 4);
}

// Asks the filter for its name down the disk stack, and talks to its named device from then on,
// as the management tool does.
void MediumSession::FindFilterName() {
  const sim::ControlResult reply = stack_->Control().Call(IOCTL_CRYPTVOL_GET_DEVICE_NAME, {}, 128);
  // On failure, or when the name is empty, control_ keeps the class device target set in the
  // constructor and filterName_ stays empty.
  if (!NT_SUCCESS(reply.Status)) return;
  std::u16string name;
  // Decodes little-endian UTF-16 up to the first NUL. A trailing odd byte is ignored, and the
  // 128-byte reply caps the name at 64 units.
  for (std::size_t i = 0; i + 1 < reply.Output.size(); i += 2) {
    const char16_t c = static_cast<char16_t>(reply.Output[i] | reply.Output[i + 1] << 8);
    if (c == 0) break;
    name.push_back(c);
  }
  if (name.empty()) return;
  filterName_ = "\\Device\\" + standin::ToUtf8(name);
  control_ = sim::ControlTarget::Named(u"\\DosDevices\\" + name);
}

// What a system does when a device arrives: waits until it is ready, asks its capacities and
// reads sector 0, which lets the filter decide what medium it holds.
void MediumSession::Arrive() {
  // At most two passes. The second repeats the whole arrival when the filter still reports
  // Undetermined, and if that pass also fails the session continues without an error.
  for (int attempt = 0; attempt < 2; ++attempt) {
    Settle();
    if (personality_ == sim::Personality::UsbFloppy) {
      std::vector<UCHAR> capacities(12, 0);
      // Only the USB floppy personality gets READ FORMAT CAPACITIES. The replies to these commands
      // are discarded, since they are sent only for the filter to see.
      Class().Command(sim::cdb::ReadFormatCapacities(12), sim::DataDirection::In, capacities);
    }
    std::vector<UCHAR> capacity(8, 0);
    Class().Command(sim::cdb::ReadCapacity10(), sim::DataDirection::In, capacity);
    std::vector<UCHAR> sector(Device().BlockSize(), 0);
    // A zero block size skips the sector-0 read rather than issuing an empty transfer.
    if (!sector.empty()) Class().Read(0, 1, sector);
    if (State() != MediumState::Undetermined) return;
  }
}

bool MediumSession::Settle() {
  for (int attempt = 0; attempt < SETTLE_ATTEMPTS; ++attempt) {
    const sim::ScsiResult result = Class().Command(sim::cdb::TestUnitReady(), sim::DataDirection::None);
    if (NT_SUCCESS(result.Status)) return true;
    // Any error other than an announcement ends at once with false. For example, two
    // medium-changed replies and then success return true on the third attempt.
    if (!IsAnnouncement(result)) return false;
  }
  return false;
}

sim::ControlResult MediumSession::Control(std::uint32_t code, const std::vector<std::uint8_t>& input,
                                          std::uint32_t outputLength) {
  return stack_->Control().Call(control_, code, input, outputLength);
}

DriverInfo MediumSession::Info() {
  // Unlike the destructor, this throws on a failed reply, so State() and Arrive can throw
  // ToolError.
  const sim::ControlResult reply = Control(IOCTL_CRYPTVOL_GET_INFO, EncodeInfoRequest(INFO_BYTES), INFO_BYTES);
  DriverInfo info;
  if (!NT_SUCCESS(reply.Status) || !DecodeInfo(reply.Output, info)) {
    throw ToolError("the filter driver did not answer the information request (" + StatusText(Unsigned(reply.Status)) +
                    ")");
  }
  return info;
}

SecretBytes MediumSession::MaskKey(const MediumKey& key, unsigned keyBits) {
  SecretBytes seed(MASK_SEED_BYTES);
  randombytes_buf(seed.Data(), seed.Size());
  const std::span<const std::uint8_t, MASK_SEED_BYTES> seedSpan(seed.Data(), MASK_SEED_BYTES);
  // The driver must accept the seed before any key byte is copied. A refusal throws here, so an
  // unmasked key is never sent.
  const sim::ControlResult reply = Control(IOCTL_CRYPTVOL_SET_KEY_MASK, EncodeKeyMaskRequest(seedSpan), 0);
  if (!NT_SUCCESS(reply.Status)) {
    throw ToolError("the driver refused the key-transfer mask: " + StatusText(Unsigned(reply.Status)));
  }
  // The same seed gives the driver and this side the same 16-byte mask, which is derived locally
  // rather than transferred.
  std::array<std::uint8_t, 16> mask = KeyMaskOf(seedSpan);
  SecretBytes masked(KEY_BYTES);
  // A 128-bit key copies only its first 16 bytes into the 32-byte record. Unlock and Erase always
  // pass 256.
  const std::size_t keyBytes = keyBits == 128 ? 16 : KEY_BYTES;
  std::copy_n(key.Bytes.Data(), keyBytes, masked.Data());
  ApplyKeyMask(std::span<std::uint8_t, KEY_BYTES>(masked.Data(), KEY_BYTES), mask);
  sodium_memzero(mask.data(), mask.size());
  return masked;
}

std::uint32_t MediumSession::Unlock(const MediumKey& key) {
  // The masked copy lives in SecretBytes, while the encoded record is a plain vector, so that
  // record is zeroed by hand after the call.
  SecretBytes masked = MaskKey(key, 256);
  std::vector<std::uint8_t> record = EncodeKeyRequest(std::span<const std::uint8_t, KEY_BYTES>(masked.Data(), KEY_BYTES));
  const sim::ControlResult reply = Control(IOCTL_CRYPTVOL_UNLOCK, record, 0);
  sodium_memzero(record.data(), record.size());
  // Success makes the filter announce the new state, and Settle consumes that announcement before
  // the caller sends I/O. Its result is not checked.
  if (NT_SUCCESS(reply.Status)) Settle();
  return Unsigned(reply.Status);
}

std::uint32_t MediumSession::Create(const MediumKey& key, unsigned keyBits) {
  SecretBytes masked = MaskKey(key, keyBits);
  std::vector<std::uint8_t> record =
      EncodeCreateRequest(keyBits, std::span<const std::uint8_t, KEY_BYTES>(masked.Data(), KEY_BYTES));
  const sim::ControlResult reply = Control(IOCTL_CRYPTVOL_CREATE_VOLUME, record, 0);
  sodium_memzero(record.data(), record.size());
  if (NT_SUCCESS(reply.Status)) Settle();
  return Unsigned(reply.Status);
}

std::uint32_t MediumSession::Erase(const MediumKey* key) {
  // Without a key, a zero-filled record of the same size is sent, which the header comment ties to
  // a plain medium.
  std::vector<std::uint8_t> record(8 + KEY_BYTES, 0);
  if (key) {
    SecretBytes masked = MaskKey(*key, 256);
    record = EncodeKeyRequest(std::span<const std::uint8_t, KEY_BYTES>(masked.Data(), KEY_BYTES));
  }
  const sim::ControlResult reply = Control(IOCTL_CRYPTVOL_ERASE_VOLUME, record, 0);
  sodium_memzero(record.data(), record.size());
  if (NT_SUCCESS(reply.Status)) Settle();
  return Unsigned(reply.Status);
}

std::uint32_t MediumSession::Lock() { return Unsigned(Control(IOCTL_CRYPTVOL_LOCK, {}, 0).Status); }

std::uint32_t MediumSession::ReadNote(std::vector<std::uint8_t>& note) {
  const sim::ControlResult reply =
      Control(IOCTL_CRYPTVOL_READ_NOTE, EncodeNoteBuffer(NOTE_BYTES), static_cast<std::uint32_t>(NOTE_BUFFER_BYTES));
  // The note is cleared before the status check, so a failed read leaves it empty rather than
  // stale.
  note.clear();
  if (!NT_SUCCESS(reply.Status)) return Unsigned(reply.Status);
  // The first 8 bytes of the reply are the record header. A reply of 8 bytes or fewer yields an
  // empty note with an OK status.
  if (reply.Output.size() > 8) note.assign(reply.Output.begin() + 8, reply.Output.end());
  return STATUS_OK;
}

std::uint32_t MediumSession::WriteNote(const std::vector<std::uint8_t>& note) {
  const sim::ControlResult reply =
      Control(IOCTL_CRYPTVOL_WRITE_NOTE, EncodeNoteBuffer(static_cast<std::uint32_t>(note.size()), note), 0);
  return Unsigned(reply.Status);
}

Capacity MediumSession::ReadCapacity() {
  sim::ScsiResult result;
  std::vector<UCHAR> data(8, 0);
  for (int attempt = 0; attempt < SETTLE_ATTEMPTS; ++attempt) {
    result = Class().Command(sim::cdb::ReadCapacity10(), sim::DataDirection::In, data);
    // Stops on success or on a non-announcement error. After six announcements the last result is
    // reported as the failure.
    if (NT_SUCCESS(result.Status) || !IsAnnouncement(result)) break;
  }
  if (!NT_SUCCESS(result.Status)) throw ToolError("the medium's capacity cannot be read: " + StatusText(Unsigned(result.Status)), EXIT_IO);
  const std::uint32_t lastBlock = LoadBe32(data, 0);
  // READ CAPACITY(10) reports all ones when the last block does not fit in 32 bits.
  if (lastBlock == 0xFFFFFFFF) {
    throw ToolError("the medium holds more blocks than 10-byte SCSI commands address (2^32 - 1)", EXIT_NOT_MEDIUM);
  }
  // The reply holds the last block address, so one is added: a last block of 2047 with 512-byte
  // blocks gives 2048 blocks, or 1048576 bytes.
  return {std::uint64_t{lastBlock} + 1, LoadBe32(data, 4)};
}

}  // namespace tarnwall
