// create, erase and the note: the commands that change the medium as a whole.
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

#include "tools/tarnwall/bulk_transfer.h"
#include "tools/tarnwall/command_support.h"
#include "tools/tarnwall/confirmation.h"
#include "tools/tarnwall/interrupt_cleanup.h"
#include "tools/tarnwall/commands.h"
#include "tools/tarnwall/tool_error.h"

namespace tarnwall {
namespace {

// Erase returns this status for a key that does not match; RunErase maps it to EXIT_WRONG_KEY.
constexpr std::uint32_t STATUS_WRONG_PASSWORD = 0xC000006A;
// ReadNote returns this status when no note is stored; note get reports it as a plain error.
constexpr std::uint32_t STATUS_INVALID_DEVICE_REQUEST = 0xC0000010;
constexpr std::uint32_t HEADER_BLOCKS = 32;  // the blocks the driver's erase overwrites

// Maps --layout to a device personality. "auto" picks a fixed disk only for a block device that is
// not removable, so image files and removable devices get the removable layout. Any other value is
// a usage error.
sim::Personality PersonalityForLayout(const std::string& layout, const Target& target) {
  if (layout == "disk") return sim::Personality::FixedDisk;
  if (layout == "removable") return sim::Personality::RemovableDisk;
  if (layout == "floppy") return sim::Personality::UsbFloppy;
  if (layout == "auto") {
    return target.BlockDevice && !target.RemovableDevice ? sim::Personality::FixedDisk : sim::Personality::RemovableDisk;
  }
  throw ToolError("--layout takes auto, disk, removable or floppy", EXIT_USAGE);
}

// Supplies the state wording for create's refusal message.
std::string Describe(MediumState state) {
  switch (state) {
    case MediumState::Undetermined:
      return "undetermined (the device is not ready)";
    case MediumState::Plain:
      return "not encrypted";
    default:
      return IsLocked(state) ? "encrypted, locked" : "encrypted, open";
  }
}

// Removes an image file the command created itself when preparing it failed.
class CreatedFileGuard {
 public:
  CreatedFileGuard() = default;
  // Copying is deleted, so no second guard can unlink the same file.
  CreatedFileGuard(const CreatedFileGuard&) = delete;
  CreatedFileGuard& operator=(const CreatedFileGuard&) = delete;
  // Unlinks the watched file unless Keep was called, so any exception between Watch and Keep
  // removes the half-made image. The interrupt registration is dropped in both cases.
  ~CreatedFileGuard() {
    if (!path_.empty()) unlink(path_.c_str());
    ForgetOnInterrupt();
  }
  // Registers the path before the file exists, so an interrupt during image creation also removes
  // it.
  void Watch(std::string path) {
    path_ = std::move(path);
    RemoveOnInterrupt(path_);
  }
  // Called after success; clearing the path makes the destructor leave the file in place.
  void Keep() {
    path_.clear();
    ForgetOnInterrupt();
  }

 private:
  // An empty path means there is nothing to remove.
  std::string path_;
};

// The image file `create --size` is going to make: it must not exist yet.
Target PlannedImage(const std::string& path, std::uint64_t sizeBytes) {
  // Only existence is tested, so create --size never prepares over a file that is already there.
  if (access(path.c_str(), F_OK) == 0) {
    throw ToolError(path + " already exists; leave out --size to prepare an existing image or device", EXIT_REFUSED);
  }
  // Only path and size are set here; CreateImage makes the file later, after the passphrase has
  // been obtained.
  Target target;
  target.Path = path;
  target.SizeBytes = sizeBytes;
  return target;
}

// An existing target that holds no encrypted medium yet.
Target BlankTarget(const std::string& path) {
  Target target = OpenTarget(path, true);
  // Any header kind other than None is refused, locked or open, so create never prepares over an
  // encrypted medium.
  if (target.Header != HeaderKind::None) {
    throw ToolError(path + " already holds an encrypted medium; erase it first with 'tarnwall erase'", EXIT_REFUSED);
  }
  return target;
}

// Writes zeros over the header blocks without the driver, as its erase does with the key: the
// header holds nothing secret, so a medium whose passphrase is lost can still be erased.
void ZeroHeader(Target& target, std::uint32_t blockSize) {
  // The length is clamped to the target's size. With 512-byte blocks, 32 blocks is 16384 bytes, so
  // a 10000-byte image has only its 10000 bytes zeroed.
  const std::uint64_t bytes = std::min<std::uint64_t>(std::uint64_t{HEADER_BLOCKS} * blockSize, target.SizeBytes);
  const std::vector<std::uint8_t> zeros(static_cast<std::size_t>(bytes), 0);
  // Flush is part of the check, so a failed flush fails the command just as a failed write does.
  if (!target.Store->Write(0, zeros) || !target.Store->Flush()) {
    throw ToolError("cannot write the header blocks of " + target.Path, EXIT_IO);
  }
}

// Overwrites every block of a medium that no longer has a header through the plain view, with a
// progress bar on a terminal. Returns the bytes written.
std::uint64_t WipeMedium(OpenMedium& open, const MediumOptions& medium) {
  // The header kind is probed again because the erase has just removed the header the target was
  // opened with.
  open.Opened.Header = ProbeHeader(*open.Opened.Store);
  const DeviceChoice choice = ChooseDevice(open.Opened, medium.As);
  // Creates a fresh session over the re-probed target; RunErase has already released the old one.
  open.Session = std::make_unique<MediumSession>(open.Opened, choice.Personality, choice.BlockSize);
  // Refuses to wipe through a view that still sees the encrypted medium.
  if (IsEncrypted(open.Session->State())) throw ToolError("the medium still shows a header after erasing; not wiped");
  const Capacity capacity = open.Session->ReadCapacity();
  // The plain view must span every byte; otherwise blocks outside it would keep their contents
  // while the result message says all were overwritten.
  if (capacity.Bytes() != open.Opened.SizeBytes) {
    throw ToolError("the plain view (" + std::to_string(capacity.Bytes()) + " bytes) does not cover the whole medium (" +
                    std::to_string(open.Opened.SizeBytes) + " bytes); not wiped", EXIT_IO);
  }
  TransferPlan plan;
  plan.Direction = TransferDirection::ToMedium;  // no descriptor: zeros
  plan.Blocks = capacity.Blocks;
  plan.BlockSize = capacity.BlockSize;
  // The bar is drawn only on a terminal, and never with --quiet.
  plan.Progress = !medium.Quiet && isatty(STDERR_FILENO);
  plan.Label = "wipe";
  const TransferStats stats = RunTransfer(*open.Session, plan);
  open.Session.reset();
  if (!open.Opened.Store->Flush()) throw ToolError("cannot flush " + open.Opened.Path, EXIT_IO);
  return stats.Bytes;
}

}  // namespace

// The order is: validate the options and target, confirm any overwrite, obtain and check the key,
// make the image, prepare the medium through the driver, then keep the image and report.
void RunCreate(const CreateOptions& options) {
  const MediumOptions& medium = options.Medium;
  // 0 means --key-bits was not given, which leaves the choice to ChooseKeyBits.
  if (options.KeyBits != 0 && options.KeyBits != 128 && options.KeyBits != 256) {
    throw ToolError("--key-bits takes 128 or 256", EXIT_USAGE);
  }
  // Everything that can be checked is checked before the passphrase is asked and anything written.
  const bool newImage = !options.Size.empty();
  const std::uint64_t newSize = newImage ? ParseSize(options.Size) : 0;
  // With --size the target must not exist yet; without it, the target must exist and hold no
  // encrypted medium.
  Target target = newImage ? PlannedImage(medium.Target, newSize) : BlankTarget(medium.Target);
  const sim::Personality personality = PersonalityForLayout(options.Layout, target);
  // The size is checked against the chosen personality before any prompt appears.
  CheckPreparableSize(personality, target.SizeBytes);
  if (!newImage) {
    // Only an existing target can hold data that needs confirming; Confirm receives the --batch
    // flag.
    if (const std::optional<std::string> held = ExistingData(target)) {
      Confirm(medium.Target + " holds " + *held + ", which create overwrites", medium.Batch);
    }
  }
  const MediumKey key = ObtainKey(medium.Key, true);
  const unsigned keyBits = ChooseKeyBits(options.KeyBits, key);
  CheckNewPassphrase(key, medium);

  // Declared before the image is made, so an exception from CreateImage onward removes it; for an
  // existing target it watches and removes nothing.
  CreatedFileGuard guard;
  if (newImage) {
    guard.Watch(medium.Target);
    // Replaces the planned target with the created one, which the session below works on.
    target = CreateImage(medium.Target, newSize);
  }
  // A floppy takes the block size FloppyBlockSize gives for its size, or 512 if it gives none;
  // every other layout uses 512.
  const std::uint32_t blockSize =
      personality == sim::Personality::UsbFloppy ? FloppyBlockSize(target.SizeBytes).value_or(512) : 512;
  Capacity capacity;
  {
    // Scoped so the session ends before the guard keeps the file and the result is reported.
    MediumSession session(target, personality, blockSize);
    const MediumState state = session.State();
    // A plain or an open medium is prepared; a locked or undetermined one is refused.
    if (state != MediumState::Plain && !IsOpen(state)) {
      throw ToolError("the medium cannot be prepared now: " + Describe(state));
    }
    const std::uint32_t status = session.Create(key, keyBits);
    if (status != 0) throw ToolError("the medium could not be prepared: " + StatusText(status));
    // Capacity is read after Create to report the open view in the result message.
    capacity = session.ReadCapacity();
  }
  guard.Keep();
  Result(medium, "prepared " + medium.Target + ": " + LayoutOf(personality) + " layout, " + std::to_string(keyBits) +
                     "-bit key, open view of " + std::to_string(capacity.Blocks) + " blocks of " +
                     std::to_string(capacity.BlockSize) + " bytes (" + DescribeSize(capacity.Bytes()) + ")");
}

// Works in three ways. A plain medium with --wipe is only confirmed. --force zeros the header
// without the key. Otherwise the driver erases with the key. After any of these, --wipe overwrites
// the whole medium.
void RunErase(const EraseOptions& options) {
  const MediumOptions& medium = options.Medium;
  const std::unique_ptr<OpenMedium> open = OpenExisting(medium, true);
  const MediumState state = open->Session->State();
  // A plain medium has nothing left to erase but its data, and only --wipe does that.
  if (!(state == MediumState::Plain && options.Wipe)) RequireEncrypted(*open->Session, medium.Target);
  if (!IsEncrypted(state)) {
    Confirm(medium.Target + " is not encrypted; --wipe overwrites all of its data", medium.Batch);
  } else if (options.Force) {
    Confirm("erasing " + medium.Target + " without its key destroys the encrypted medium on it", medium.Batch);
    // The block size is read from the session's device before the session is released; the header
    // is then zeroed on the store directly.
    const std::uint32_t blockSize = open->Session->Device().BlockSize();
    open->Session.reset();
    ZeroHeader(open->Opened, blockSize);
  } else {
    const MediumKey key = ObtainKey(medium.Key, false);
    const std::uint32_t status = open->Session->Erase(&key);
    // RawBits selects the wording, raw key or passphrase.
    if (status == STATUS_WRONG_PASSWORD) throw ToolError(key.RawBits ? "wrong key" : "wrong passphrase", EXIT_WRONG_KEY);
    if (status != 0) throw ToolError("the medium could not be erased: " + StatusText(status));
  }
  // Releases the session in every branch (a no-op after --force), so WipeMedium starts from the
  // store alone.
  open->Session.reset();
  if (options.Wipe) {
    // bytes is what RunTransfer wrote, which WipeMedium's check ties to the medium's full size.
    const std::uint64_t bytes = WipeMedium(*open, medium);
    Result(medium, "erased " + medium.Target + ": the header is gone and all " + std::to_string(bytes) +
                       " bytes of the medium were overwritten with zeros; nothing of the data is left");
    return;
  }
  Result(medium, "erased " + medium.Target +
                     ": the header is gone, so the medium no longer opens. Its data area is still enciphered under a key "
                     "that comes from the passphrase alone: a medium prepared again with the same passphrase shows the "
                     "old data. Run 'tarnwall erase --wipe " + medium.Target + "' to overwrite the data.");
}

void RunNoteGet(const NoteOptions& options) {
  const std::unique_ptr<OpenMedium> open = OpenExisting(options.Medium, false);
  MediumSession& session = *open->Session;
  RequireEncrypted(session, options.Medium.Target);
  std::vector<std::uint8_t> note;
  const std::uint32_t status = session.ReadNote(note);
  // A missing note is an error here, whereas info prints "none".
  if (status == STATUS_INVALID_DEVICE_REQUEST) throw ToolError("no note is stored on the medium");
  if (status != 0) throw ToolError("the note could not be read: " + StatusText(status));
  // A note is text; the zero bytes that pad it to its block end it.
  std::size_t length = 0;
  while (length < note.size() && note[length] != 0) ++length;
  std::fwrite(note.data(), 1, length, stdout);
  // A newline is always printed after the note.
  std::fputc('\n', stdout);
}

void RunNoteSet(const NoteOptions& options) {
  // Text is used unless --file is given, in which case the file's contents replace it.
  std::vector<std::uint8_t> note(options.Text.begin(), options.Text.end());
  if (!options.File.empty()) {
    std::FILE* file = std::fopen(options.File.c_str(), "rb");
    if (!file) throw ToolError("cannot open the note file " + options.File + ": " + std::strerror(errno), EXIT_IO);
    // One byte more than fits is enough to tell that the note is too long.
    note.resize(NOTE_BYTES + 1);
    // The buffer shrinks to what fread read. A file of exactly NOTE_BYTES passes, and any longer
    // file reads NOTE_BYTES + 1 and fails the check below. A read error also gives a short count.
    note.resize(std::fread(note.data(), 1, note.size(), file));
    std::fclose(file);
  }
  // Checked before the medium is opened, so an overlong note never reaches it.
  if (note.size() > NOTE_BYTES) {
    throw ToolError("the note is longer than " + std::to_string(NOTE_BYTES) + " bytes; at most " +
                    std::to_string(NOTE_BYTES) + " bytes fit");
  }
  // Passes true, as erase does, the other command here that writes the medium.
  const std::unique_ptr<OpenMedium> open = OpenExisting(options.Medium, true);
  MediumSession& session = *open->Session;
  RequireEncrypted(session, options.Medium.Target);
  const std::uint32_t status = session.WriteNote(note);
  if (status != 0) throw ToolError("the note could not be written: " + StatusText(status));
}

}  // namespace tarnwall
