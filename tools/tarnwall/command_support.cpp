/*
 * Holds the checks and steps the subcommands share, turning each refusal into a ToolError with an
 * exit code chosen for that case. OpenExisting is the usual entry path: it refuses a target with a
 * pending rekey journal, opens it, lets ChooseDevice pick personality and block size from its
 * size, and builds the session. Callers then gate that session with RequireEncrypted and
 * UnlockWith (or UnlockWithKey). Notice and Result are silenced by the quiet option.
 */
#include "tools/tarnwall/command_support.h"

#include <unistd.h>

#include <cstdio>

#include "tools/tarnwall/confirmation.h"
#include "tools/tarnwall/rekey_journal.h"
#include "tools/tarnwall/tool_error.h"

namespace tarnwall {
namespace {

// The smallest disk or removable medium worth preparing: the header sectors, the locked volume and
// a data area that still holds a small FAT file system.
constexpr std::uint64_t MIN_PREPARABLE_BYTES = 64 * 1024;
// READ CAPACITY(10) reports the last block in 32 bits, and all ones means "larger".
constexpr std::uint64_t MAX_PREPARABLE_BLOCKS = 0xFFFFFFFFULL;

// UnlockWithKey compares Unlock's status with this to tell a refused key from other failures.
constexpr std::uint32_t STATUS_WRONG_PASSWORD = 0xC000006A;

// Used only in messages; FloppyBlockSize decides which sizes are accepted.
const char* FLOPPY_SIZES = "737280 (720 KB), 1228800 (1.2 MB), 1261568 (1.25 MB) or 1474560 (1.44 MB) bytes";

}  // namespace

void CheckPreparableSize(sim::Personality personality, std::uint64_t sizeBytes) {
  if (personality == sim::Personality::UsbFloppy) {
    if (!FloppyBlockSize(sizeBytes)) {
      // The boundary is the smallest listed size, 1440 blocks of 512 = 737280 bytes: 700000 bytes
      // reads "too small for", 1000000 bytes reads "not the size of".
      const std::string relation = sizeBytes < 1440ULL * 512 ? "too small for" : "not the size of";
      throw ToolError("the file is " + relation + " a floppy geometry: a floppy medium holds exactly " + FLOPPY_SIZES);
    }
    return;
  }
  // Checked before the block count so the division below is exact; e.g. 65024 bytes passes here
  // (127 blocks) but fails the 64 KiB minimum, while 65536 bytes passes every check.
  if (sizeBytes % 512 != 0) {
    throw ToolError("the target's size (" + std::to_string(sizeBytes) + " bytes) is not a whole number of 512-byte blocks");
  }
  // Only this refusal exits with EXIT_USAGE; the others use ToolError's default code.
  if (sizeBytes / 512 > MAX_PREPARABLE_BLOCKS) {
    throw ToolError("the target is too large: it holds " + std::to_string(sizeBytes / 512) +
                        " blocks, and the driver addresses at most " + std::to_string(MAX_PREPARABLE_BLOCKS) +
                        " (10-byte SCSI commands, about 2 TiB)",
                    EXIT_USAGE);
  }
  if (sizeBytes < MIN_PREPARABLE_BYTES) {
    throw ToolError("the target is too small: it holds " + std::to_string(sizeBytes) + " bytes, an encrypted medium needs at least " +
                    std::to_string(MIN_PREPARABLE_BYTES));
  }
}

DeviceChoice ChooseDevice(const Target& target, const std::string& as) {
  // An empty --as lets PersonalityFor judge from the target itself; any other value is parsed and
  // wins.
  const sim::Personality personality = as.empty() ? PersonalityFor(target) : ParsePersonality(as);
  if (personality == sim::Personality::UsbFloppy) {
    const std::optional<std::uint32_t> blockSize = FloppyBlockSize(target.SizeBytes);
    if (!blockSize) {
      throw ToolError("the image is truncated or is no floppy: its size (" + std::to_string(target.SizeBytes) +
                      " bytes) is none of " + FLOPPY_SIZES, EXIT_NOT_MEDIUM);
    }
    return {personality, *blockSize};
  }
  // A zero-byte or 1000-byte image is refused here with EXIT_NOT_MEDIUM; every non-floppy
  // personality gets 512-byte blocks.
  if (target.SizeBytes < 512 || target.SizeBytes % 512 != 0) {
    throw ToolError("the image is truncated: its size (" + std::to_string(target.SizeBytes) +
                    " bytes) is not a whole number of 512-byte blocks", EXIT_NOT_MEDIUM);
  }
  return {personality, 512};
}

void RequireEncrypted(MediumSession& session, const std::string& target) {
  const MediumState state = session.State();
  // Locked and open media both pass; Plain gets its own message, and any other state is reported
  // as a device that is not ready.
  if (IsEncrypted(state)) return;
  if (state == MediumState::Plain) throw ToolError("the medium is not encrypted: " + target + " carries no Tarnwall header", EXIT_NOT_MEDIUM);
  throw ToolError("the medium in " + target + " could not be examined (the device is not ready)", EXIT_NOT_MEDIUM);
}

void UnlockWith(MediumSession& session, const KeyOptions& keyOptions) {
  // An already open medium needs no key, so none is asked for.
  if (IsOpen(session.State())) return;
  UnlockWithKey(session, ObtainKey(keyOptions, false));
}

void UnlockWithKey(MediumSession& session, const MediumKey& key, const std::string& which) {
  const std::uint32_t status = session.Unlock(key);
  // With which = "current" and a passphrase, the message reads "wrong current passphrase"; a
  // nonzero RawBits says "key" instead.
  const std::string prefix = which.empty() ? "" : which + " ";
  if (status == STATUS_WRONG_PASSWORD) {
    throw ToolError("wrong " + prefix + (key.RawBits ? "key" : "passphrase"), EXIT_WRONG_KEY);
  }
  // The driver found a header whose layout does not fit the medium (a truncated image, say).
  constexpr std::uint32_t STATUS_DISK_CORRUPT_ERROR = 0xC0000032;
  if (status == STATUS_DISK_CORRUPT_ERROR) {
    throw ToolError("the medium could not be unlocked: " + StatusText(status), EXIT_NOT_MEDIUM);
  }
  // Zero is success; every other status falls through to a generic message with the default exit
  // code.
  if (status != 0) throw ToolError("the medium could not be unlocked: " + StatusText(status));
}

unsigned ChooseKeyBits(unsigned requested, const MediumKey& key) {
  if (requested != 0 && requested != 128 && requested != 256) throw ToolError("--key-bits takes 128 or 256", EXIT_USAGE);
  // A raw key fixes the size: raw 256 with --key-bits 128 is a usage error, raw 128 with
  // --key-bits 0 gives 128, and a passphrase with 0 gives 256.
  if (key.RawBits && requested && key.RawBits != requested) {
    throw ToolError("the raw key has " + std::to_string(key.RawBits) + " bits but --key-bits asks for " +
                        std::to_string(requested),
                    EXIT_USAGE);
  }
  if (key.RawBits) return key.RawBits;
  return requested ? requested : 256;
}

void CheckNewPassphrase(const MediumKey& key, const MediumOptions& options) {
  // Raw keys have no length to judge, so only passphrases shorter than MIN_PASSPHRASE_LENGTH go
  // on.
  if (key.RawBits || key.PassphraseLength >= MIN_PASSPHRASE_LENGTH) return;
  const std::string warning = "the passphrase has only " + std::to_string(key.PassphraseLength) +
                              " characters; every medium shares one salt, so a short passphrase is guessed quickly "
                              "(use at least " + std::to_string(MIN_PASSPHRASE_LENGTH) + ", see the manual)";
  // Batch mode never stops here: it prints the warning (unless quiet) and lets the command
  // continue.
  if (options.Batch) {
    if (!options.Quiet) std::fprintf(stderr, "tarnwall: warning: %s\n", warning.c_str());
    return;
  }
  Confirm(warning, false);
}

std::unique_ptr<OpenMedium> OpenExisting(const MediumOptions& options, bool writable) {
  // Half of a medium whose rekey was interrupted is under the new key: nothing else may use it.
  if (access(RekeyJournalPathFor(options.Target).c_str(), F_OK) == 0) {
    throw ToolError("the rekey of " + options.Target + " was interrupted; run 'tarnwall rekey " + options.Target +
                        "' with the same keys to finish it first",
                    EXIT_REFUSED);
  }
  // OpenTarget runs before ChooseDevice because the choice depends on the opened target's size;
  // the session is then built from Opened in the same object, so the two are returned together.
  auto open = std::make_unique<OpenMedium>();
  open->Opened = OpenTarget(options.Target, writable);
  const DeviceChoice choice = ChooseDevice(open->Opened, options.As);
  open->Session = std::make_unique<MediumSession>(open->Opened, choice.Personality, choice.BlockSize);
  return open;
}

void Notice(const MediumOptions& options, const std::string& text) {
  if (!options.Quiet) std::fprintf(stderr, "%s\n", text.c_str());
}

// Results go to standard output and notices to standard error, so a piped result is not mixed with
// notices.
void Result(const MediumOptions& options, const std::string& text) {
  if (!options.Quiet) std::printf("%s\n", text.c_str());
}

}  // namespace tarnwall
