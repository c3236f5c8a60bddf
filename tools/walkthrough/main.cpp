// The main job: the management tool's whole story on a simulated USB stick, told step by step for
// a newcomer. The filter driver runs in the stand-in kernel below a class-driver stand-in (the
// "host", which reads and writes sectors the way Windows' disk driver does); a small management
// tool talks to the filter through its private control codes, exactly as the real tool would.
#include <algorithm>
#include <array>
#include <cstdio>
#include <random>
#include <span>
#include <string>
#include <vector>

#include "control/control_codes.h"
#include "crypto/md5.h"
#include "device/filter_extension.h"
#include "driver/driver_entry.h"
#include "platform/harness.h"
#include "system/disk_stack.h"

namespace {

using Bytes = std::vector<UCHAR>;
using Key = std::array<UCHAR, 32>;

// 16384 × 512 = 8388608 bytes, the size of the zero-filled memory store that Walk builds.
constexpr ULONG MEDIUM_BLOCKS = 16384;  // an 8 MB stick of 512-byte blocks
// Walk looks for the enciphered copy of these sectors on the stick itself at FILE_LBA + 8, past
// the 8 header sectors.
constexpr ULONG FILE_LBA = 100;         // where our "files" go, as the host numbers sectors
// 64 × 512 = 32768 bytes, filled by FileData.
constexpr ULONG FILE_BLOCKS = 64;       // 32 KB of file data

// Step increments this counter, and main's leak check carries the numbering on after Walk's last
// step.
int stepNumber = 0;

void Step(const std::string& text) { std::printf("\n%2d. %s\n", ++stepNumber, text.c_str()); }
void Say(const std::string& text) { std::printf("    %s\n", text.c_str()); }

// Uses the same format as the tool's StatusHex. It serves for statuses that Status has no name for
// and for the driver version.
std::string Hex(ULONG value) {
  char text[16];
  std::snprintf(text, sizeof text, "0x%08X", value);
  return text;
}

// Each byte becomes two uppercase hex digits and a space, so {0x51, 0x75} gives "51 75 " with the
// trailing space kept.
std::string HexBytes(std::span<const UCHAR> bytes) {
  std::string text;
  for (UCHAR byte : bytes) {
    char part[4];
    std::snprintf(part, sizeof part, "%02X ", byte);
    text += part;
  }
  return text;
}

// Only the statuses this walkthrough expects get a name; any other value is printed in
// hexadecimal.
std::string Status(NTSTATUS status) {
  switch (static_cast<ULONG>(status)) {
    case 0x00000000: return "STATUS_SUCCESS";
    case 0x8000001C: return "STATUS_VERIFY_REQUIRED";
    case 0xC000006A: return "STATUS_WRONG_PASSWORD";
    case 0xC0000185: return "STATUS_IO_DEVICE_ERROR";
    case 0xC00000A3: return "STATUS_DEVICE_NOT_READY";
    case 0xC000000D: return "STATUS_INVALID_PARAMETER";
    case 0xC0000184: return "STATUS_INVALID_DEVICE_STATE";
    default: return Hex(static_cast<ULONG>(status));
  }
}

std::string StateName(UCHAR state) {
  static const char* const NAMES[] = {"undetermined", "plain",          "disk, locked",   "disk, open",
                                      "removable, locked", "removable, open", "floppy, locked", "floppy, open"};
  // States 0 to 7 get a name, so 5 becomes "5 (removable, open)". Any larger value is printed as a
  // bare number.
  return state < 8 ? std::to_string(state) + " (" + NAMES[state] + ")" : std::to_string(state);
}

// What the host saw for one request, in words.
std::string HostOutcome(const sim::ScsiResult& result) {
  // Anything but a plain success, STATUS_VERIFY_REQUIRED included, is reported with the sense key,
  // ASC and ASCQ the request returned.
  if (NT_SUCCESS(result.Status) && result.Status != STATUS_VERIFY_REQUIRED) return "succeeded";
  const sim::SenseTriple sense = result.SenseData();
  std::string text = Status(result.Status);
  char detail[64];
  std::snprintf(detail, sizeof detail, ", sense key %X ASC %02X ASCQ %02X", sense.Key, sense.Asc, sense.Ascq);
  text += detail;
  if (sense.Key == SCSI_SENSE_NOT_READY && sense.Asc == 0x3A) text += " (NOT READY: no medium present)";
  if (sense.Key == SCSI_SENSE_UNIT_ATTENTION && sense.Asc == 0x28) text += " (UNIT ATTENTION: medium may have changed)";
  return text;
}

// Reads little-endian, so the caller must leave four bytes from offset. The bytes 00 40 00 00 read
// as 0x4000 = 16384.
ULONG Le32(const Bytes& bytes, std::size_t offset) {
  return static_cast<ULONG>(bytes[offset]) | static_cast<ULONG>(bytes[offset + 1]) << 8 |
         static_cast<ULONG>(bytes[offset + 2]) << 16 | static_cast<ULONG>(bytes[offset + 3]) << 24;
}
void PutLe32(Bytes& bytes, std::size_t offset, ULONG value) {
  for (std::size_t i = 0; i < 4; ++i) bytes[offset + i] = static_cast<UCHAR>(value >> (8 * i));
}

// The management tool: opens the filter device by name, keeps the key-transfer mask it derived from
// a random seed, and sends every key masked with it.
class ManagementTool {
 public:
  // Every request goes to the filter's control device by name, not along the host's disk path.
  explicit ManagementTool(sim::DeviceControlCaller& caller)
      : caller_(caller), target_(sim::ControlTarget::Named(u"\\DosDevices\\Tarnwall_Filter_00")) {}

  sim::ControlResult Call(ULONG code, const Bytes& input, ULONG outputLength = 0) {
    static const UCHAR nothing = 0;
    // An empty request is sent as a zero-length span over a static byte. This gives a non-null
    // pointer, unlike an empty vector's data(), which may be null.
    const std::span<const UCHAR> bytes = input.empty() ? std::span<const UCHAR>(&nothing, 0) : std::span<const UCHAR>(input);
    return caller_.Call(target_, code, bytes, outputLength);
  }

  // The record carries its own size, the seed length and the seed. The tool then computes its mask
  // as the MD5 digest of the same seed, so only the seed is sent. mask_ is replaced even when the
  // call fails, and Create, Unlock and Erase mask with whatever it holds at that moment.
  NTSTATUS SetRandomKeyMask() {
    std::random_device random;
    std::array<UCHAR, KEY_SEED_BYTES> seed;
    // random() yields an unsigned int, and the cast keeps its low 8 bits.
    for (UCHAR& byte : seed) byte = static_cast<UCHAR>(random());
    Bytes record(KEY_MASK_REQUEST_BYTES);
    PutLe32(record, KEY_MASK_REQUEST_SIZE, KEY_MASK_REQUEST_BYTES);
    PutLe32(record, KEY_MASK_REQUEST_LENGTH, KEY_SEED_BYTES);
    std::copy(seed.begin(), seed.end(), record.begin() + KEY_MASK_REQUEST_SEED);
    const NTSTATUS status = Call(IOCTL_CRYPTVOL_SET_KEY_MASK, record).Status;
    Md5Context md5;
    Md5Init(&md5);
    Md5Update(&md5, seed.data(), KEY_SEED_BYTES);
    Md5Final(mask_.data(), &md5);
    return status;
  }

  // Besides the masked key, the record gives its size, the key-buffer length and the 256-bit size
  // code. Every other byte stays zero from the vector's initialization.
  NTSTATUS Create(const Key& key) {
    Bytes record(CREATE_REQUEST_BYTES);
    PutLe32(record, CREATE_REQUEST_SIZE, CREATE_REQUEST_BYTES);
    PutLe32(record, CREATE_REQUEST_KEY_LENGTH, KEY_BUFFER_BYTES);
    record[CREATE_REQUEST_KEY_SIZE_CODE] = static_cast<UCHAR>(KEY_SIZE_CODE_256);
    const Key masked = Masked(key);
    std::copy(masked.begin(), masked.end(), record.begin() + CREATE_REQUEST_MASKED_KEY);
    return Call(IOCTL_CRYPTVOL_CREATE_VOLUME, record).Status;
  }
  // Unlock and Erase send the same masked-key record and differ only in the control code.
  NTSTATUS Unlock(const Key& key) { return Call(IOCTL_CRYPTVOL_UNLOCK, KeyRecord(key)).Status; }
  NTSTATUS Erase(const Key& key) { return Call(IOCTL_CRYPTVOL_ERASE_VOLUME, KeyRecord(key)).Status; }
  NTSTATUS Lock() { return Call(IOCTL_CRYPTVOL_LOCK, {}).Status; }

  NTSTATUS WriteNote(const std::string& text) {
    Bytes record(NOTE_BUFFER_BYTES);
    // The length field is the text's size. No terminator is written, but the zero-filled record
    // leaves zeros after the text.
    PutLe32(record, NOTE_BUFFER_LENGTH, static_cast<ULONG>(text.size()));
    std::copy(text.begin(), text.end(), record.begin() + NOTE_BUFFER_DATA);
    return Call(IOCTL_CRYPTVOL_WRITE_NOTE, record).Status;
  }
  std::string ReadNote() {
    Bytes record(NOTE_BUFFER_BYTES);
    // Asks for up to NOTE_MAX_BYTES and allows NOTE_BUFFER_BYTES of output. A failed call, or
    // output with no text bytes, yields the status in parentheses, such as
    // "(STATUS_DEVICE_NOT_READY)".
    PutLe32(record, NOTE_BUFFER_LENGTH, NOTE_MAX_BYTES);
    const sim::ControlResult result = Call(IOCTL_CRYPTVOL_READ_NOTE, record, NOTE_BUFFER_BYTES);
    if (!NT_SUCCESS(result.Status) || result.Output.size() <= NOTE_BUFFER_DATA) return "(" + Status(result.Status) + ")";
    std::string text(result.Output.begin() + NOTE_BUFFER_DATA, result.Output.end());
    // The text is cut at the first NUL. Without one, find returns npos and the whole text is kept.
    return text.substr(0, text.find('\0'));
  }

  std::string DeviceName() {
    const sim::ControlResult result = Call(IOCTL_CRYPTVOL_GET_DEVICE_NAME, {}, 128);
    std::string name;
    // Walks the output in two-byte units and keeps only the first byte of each. It stops at a unit
    // whose first byte is zero, or when fewer than two bytes remain; the 128-byte buffer holds at
    // most 64 units.
    for (std::size_t i = 0; i + 1 < result.Output.size() && result.Output[i] != 0; i += 2) name += static_cast<char>(result.Output[i]);
    return name;
  }

  Bytes Info() {
    Bytes request(INFO_REQUEST_BYTES);
    // The first four bytes tell the driver how much info to return. Output may still come back
    // shorter, which ShowInfo checks.
    PutLe32(request, 0, INFO_BYTES);
    return Call(IOCTL_CRYPTVOL_GET_INFO, request, INFO_BYTES).Output;
  }

 private:
  Key Masked(const Key& key) const {
    Key masked = key;
    // Each key byte is XORed with mask_[i % KEY_MASK_BYTES], so a key longer than the mask reuses
    // the mask from its start. XORing again with the same mask gives the key back.
    for (std::size_t i = 0; i < masked.size(); ++i) masked[i] = static_cast<UCHAR>(masked[i] ^ mask_[i % KEY_MASK_BYTES]);
    return masked;
  }
  Bytes KeyRecord(const Key& key) const {
    Bytes record(KEY_REQUEST_BYTES);
    PutLe32(record, KEY_REQUEST_SIZE, KEY_REQUEST_BYTES);
    PutLe32(record, KEY_REQUEST_KEY_LENGTH, KEY_BUFFER_BYTES);
    const Key masked = Masked(key);
    std::copy(masked.begin(), masked.end(), record.begin() + KEY_REQUEST_MASKED_KEY);
    return record;
  }

  sim::DeviceControlCaller& caller_;
  sim::ControlTarget target_;
  // Stays zero until SetRandomKeyMask fills it.
  std::array<UCHAR, KEY_MASK_BYTES> mask_{};
};

// A 256-bit key made from a passphrase (two MD5 digests), as a simple tool might make one.
Key KeyFromPassphrase(const std::string& passphrase) {
  Key key{};
  // Hashes passphrase + "#1" into bytes 0-15 and passphrase + "#2" into bytes 16-31. The same
  // passphrase therefore always gives the same key.
  for (std::size_t half = 0; half < 2; ++half) {
    const std::string salted = passphrase + (half ? "#2" : "#1");
    Md5Context md5;
    Md5Init(&md5);
    Md5Update(&md5, reinterpret_cast<const uint8_t*>(salted.data()), static_cast<uint16_t>(salted.size()));
    Md5Final(key.data() + 16 * half, &md5);
  }
  return key;
}

void ShowInfo(ManagementTool& tool) {
  const Bytes info = tool.Info();
  // A shorter answer means the request failed, so fields are read only from a full record.
  if (info.size() < INFO_BYTES) {
    Say("the info request failed");
    return;
  }
  // Key-size code 0 is shown as none loaded, 1 as 128-bit and any other value as 256-bit.
  const ULONG keySize = info[INFO_KEY_SIZE];
  Say("info: medium state " + StateName(info[INFO_STATE]) + ", key " +
      (keySize == 0 ? std::string("none loaded") : keySize == 1 ? "128-bit" : "256-bit") +
      ", data area starts at sector " + std::to_string(Le32(info, INFO_DATA_START_SECTOR)));
}

// The host reads sector 0 until it gets data, saying what each attempt saw: how a drive announces
// that a medium appeared.
void HostNoticesMedium(sim::DiskStack& stack) {
  Bytes sector(512);
  // Makes up to four reads and stops at the first that returns data, printing each attempt. If all
  // four fail, it returns without a message of its own.
  for (int attempt = 1; attempt <= 4; ++attempt) {
    const sim::ScsiResult result = stack.Class().Read(0, 1, sector);
    Say("host read " + std::to_string(attempt) + " of sector 0: " + HostOutcome(result));
    if (result.Status == STATUS_SUCCESS) return;
  }
}

Bytes FileData() {
  // 32768 bytes repeat the 24-character line. 32768 is not a multiple of 24, so the last copy is
  // cut short.
  Bytes data(std::size_t{FILE_BLOCKS} * 512);
  const std::string line = "Quarterly figures, page ";
  for (std::size_t i = 0; i < data.size(); ++i) data[i] = static_cast<UCHAR>(line[i % line.size()]);
  return data;
}

// Reads sectors of the locked medium through the filter with a pass-through request marked
// "IgNotRdy", which the filter lets through unchanged, and lists the plain volume's root directory.
void ShowLockedVolume(sim::DiskStack& stack) {
  sim::PassThroughRequest request;
  // A 10-byte READ of 8 sectors from sector 0 fetches the whole plain locked volume, 4096 bytes.
  request.Command = sim::cdb::Read(sim::CdbSize::Ten, 0, 8);
  request.DataIn = SCSI_IOCTL_DATA_IN;
  request.Data.assign(8 * 512, 0);
  request.MarkerText = "IgNotRdy";
  request.SenseInfoOffset = 52;
  const sim::PassThroughResult result = stack.Control().PassThrough(request);
  // Both a good SCSI status and a full 4096 bytes are needed before any byte is parsed.
  if (result.ScsiStatus != SCSISTAT_GOOD || result.Data.size() < 8 * 512) {
    Say("the marked pass-through read failed");
    return;
  }
  const Bytes& volume = result.Data;
  // Bytes 96-111 of sector 0 are the same offset that target.cpp checks for the boot-sector
  // header.
  Say("sector 0 carries the header: magic text \"" + std::string(volume.begin() + 96, volume.begin() + 112) + "\"");
  // The root directory is taken to start at sector 6, and only its first sector is listed: 16
  // entries of 32 bytes. A zero first byte ends the listing.
  const std::size_t root = 6 * 512;
  for (std::size_t entry = root; entry < root + 512 && volume[entry] != 0; entry += 32) {
    std::string name(volume.begin() + static_cast<std::ptrdiff_t>(entry), volume.begin() + static_cast<std::ptrdiff_t>(entry + 11));
    // Attribute bit 0x08 marks the volume label, whose 11 characters are shown as they stand.
    const bool label = (volume[entry + 11] & 0x08) != 0;
    // A file's 8-character name loses its trailing spaces and is joined to the 3-character
    // extension, so "NOTES   TXT" becomes "NOTES.TXT". The file's size comes from bytes 28-31 of
    // the entry, little-endian.
    if (!label) name = name.substr(0, 8).substr(0, name.find_last_not_of(' ', 7) + 1) + "." + name.substr(8);
    Say(std::string(label ? "volume label: " : "file: ") + name +
        (label ? "" : " (" + std::to_string(Le32(volume, entry + 28)) + " bytes, read-only)"));
  }
  // Sector 7, the last one read, is shown as the file's text up to the first CR or LF.
  std::string readme(volume.begin() + 7 * 512, volume.begin() + 8 * 512);
  readme = readme.substr(0, readme.find_first_of("\r\n"));
  Say("its first line: \"" + readme + "\"");
}

int Walk() {
  Step("Loading the filter driver and building a disk stack over a simulated 8 MB USB stick");
  sim::DiskStackOptions options;
  options.Device.Kind = sim::Personality::RemovableDisk;
  // The store is zero-filled, so the filter first finds no header.
  options.Store = std::make_shared<sim::MemoryStore>(Bytes(std::size_t{MEDIUM_BLOCKS} * 512, 0));
  options.Filter = DriverEntry;
  sim::DiskStack stack(options);
  Say("stack, top to bottom: host (class driver) -> filter device -> simulated stick -> memory");
  // The tool talks through stack.Control(), while the host's traffic goes through stack.Class().
  ManagementTool tool(stack.Control());

  Step("The host meets the stick: it asks whether it is ready, its capacity and sector 0");
  Bytes capacity(8);
  // The answers to these two commands are not examined.
  stack.Class().Command(sim::cdb::TestUnitReady(), sim::DataDirection::None);
  stack.Class().Command(sim::cdb::ReadCapacity10(), sim::DataDirection::In, capacity);
  Bytes sector(512);
  Say("reading sector 0: " + HostOutcome(stack.Class().Read(0, 1, sector)));
  Say("the filter looked at sector 0, found no encrypted header and lets everything pass:");
  ShowInfo(tool);

  Step("The management tool opens the filter device by name and asks who it is");
  Say("device name: " + tool.DeviceName());
  const Bytes info = tool.Info();
  // Inquiry bytes 8-31 hold the vendor and product identification of standard SCSI INQUIRY data.
  Say("driver version " + Hex(Le32(info, INFO_DRIVER_VERSION)) + ", signature \"" +
      std::string(info.begin() + INFO_SIGNATURE, info.begin() + INFO_SIGNATURE + 8) + "\", device \"" +
      std::string(info.begin() + INFO_INQUIRY_DATA + 8, info.begin() + INFO_INQUIRY_DATA + 32) + "\"");

  Step("The tool sets a key-transfer mask from 16 random bytes");
  // Comes before Create, so the key in the create record is masked with the mask this call set.
  Say("SET_KEY_MASK: " + Status(tool.SetRandomKeyMask()));
  Say("from now on keys travel XORed with the MD5 digest of those bytes, never in the clear");

  Step("Creating an encrypted medium under a 256-bit key made from a passphrase");
  const Key key = KeyFromPassphrase("correct horse battery staple");
  Say("CREATE_VOLUME: " + Status(tool.Create(key)));
  ShowInfo(tool);
  Say("on the medium: sectors 0-7 a small plain volume with the header, sectors 8 on the encrypted data");

  Step("The host is told that a medium appeared, as a real removable drive would tell it");
  HostNoticesMedium(stack);

  Step("The host writes files' worth of sectors and reads them back");
  Bytes file = FileData();
  // The write goes out from a copy, so file stays unchanged for the comparisons after each read.
  Bytes written = file;
  Say("write of " + std::to_string(FILE_BLOCKS) + " sectors at sector " + std::to_string(FILE_LBA) + ": " +
      HostOutcome(stack.Class().Write(FILE_LBA, FILE_BLOCKS, written)));
  Bytes back(file.size(), 0);
  const sim::ScsiResult readBack = stack.Class().Read(FILE_LBA, FILE_BLOCKS, back);
  Say("read back: " + HostOutcome(readBack) + ", data " + (back == file ? "matches" : "DOES NOT match"));
  // Reads the simulated stick below the filter, at FILE_LBA + 8, to set the stored bytes beside
  // the host's.
  const Bytes stored = stack.Device().ReadBlocks(FILE_LBA + 8, 1);
  Say("the host sees:         " + HexBytes(std::span(file).first(12)) + "(\"" + std::string(file.begin(), file.begin() + 12) + "\")");
  Say("the medium stores:     " + HexBytes(std::span(stored).first(12)) + "(enciphered, 8 sectors further on)");

  Step("The tool writes a note into the header and reads it back (no key needed)");
  Say("WRITE_NOTE: " + Status(tool.WriteNote("Backup of the accounts, December")));
  Say("READ_NOTE: \"" + tool.ReadNote() + "\"");

  Step("Locking: the key is dropped and the host sees an empty drive");
  Say("LOCK: " + Status(tool.Lock()));
  ShowInfo(tool);
  // This 1-sector read reuses the 512-byte sector buffer.
  Say("host read: " + HostOutcome(stack.Class().Read(FILE_LBA, 1, sector)));

  Step("What a computer without the filter finds on the stick: the plain locked volume");
  ShowLockedVolume(stack);
  // Read after the lock, so the note is shown to need no key.
  Say("the note is still readable: \"" + tool.ReadNote() + "\"");

  Step("Unlocking: first with a wrong passphrase, then with the right one");
  // The wrong passphrase differs from the right one by a single letter.
  Say("UNLOCK with \"correct horse battery stable\": " + Status(tool.Unlock(KeyFromPassphrase("correct horse battery stable"))));
  Say("UNLOCK with the right passphrase: " + Status(tool.Unlock(key)));
  ShowInfo(tool);
  HostNoticesMedium(stack);
  // back is cleared first, so the comparison cannot pass on data left from the earlier read.
  std::fill(back.begin(), back.end(), UCHAR{0});
  const sim::ScsiResult reread = stack.Class().Read(FILE_LBA, FILE_BLOCKS, back);
  Say("the files read back: " + HostOutcome(reread) + ", data " + (back == file ? "matches" : "DOES NOT match"));

  Step("Erasing: with the key, the first 32 sectors are zeroed and the stick is plain again");
  Say("ERASE_VOLUME: " + Status(tool.Erase(key)));
  ShowInfo(tool);
  // Read from the stick below the filter, so the check sees what is stored.
  const Bytes erased = stack.Device().ReadBlocks(0, 32);
  Say(std::string("sectors 0-31 on the medium are ") +
      (std::all_of(erased.begin(), erased.end(), [](UCHAR b) { return b == 0; }) ? "all zero" : "NOT zero"));

  Step("Removing the stick");
  // Removal runs while the stack still exists. The stack and the tool are destroyed when Walk
  // returns, before main asks about leaks.
  sim::PnpResult removal = stack.Remove();
  Say("removal returned " + Status(removal.Status) + "; the filter deleted its link and device");
  return 0;
}

}  // namespace

int main() {
  std::puts("Tarnwall walkthrough: the management tool's story on a simulated USB stick.");
  standin::ResetWorld();
  const int exitCode = Walk();
  // Asked after Walk has returned and its stack and tool are gone, so anything listed was left
  // behind.
  const std::string leaks = standin::LeakReport();
  Step("Checking that nothing was left behind");
  Say(leaks.empty() ? "no pool block, IRP, MDL or device object is outstanding" : "left behind: " + leaks);
  // Any leak makes the exit code 1, whatever Walk returned.
  return leaks.empty() ? exitCode : 1;
}
