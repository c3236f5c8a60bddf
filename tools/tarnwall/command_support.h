// Steps the subcommands share: opening a target with the right personality, refusing media in the
// wrong state, and unlocking with plain messages.
#pragma once

#include <memory>
#include <string>

#include "tools/tarnwall/commands.h"
#include "tools/tarnwall/medium_session.h"
#include "tools/tarnwall/target.h"

namespace tarnwall {

// The personality and block size for an opened target (the --as override, else what its header
// says). Throws ToolError for a size that no device of that personality can hold.
struct DeviceChoice {
  sim::Personality Personality;
  std::uint32_t BlockSize;
};
DeviceChoice ChooseDevice(const Target& target, const std::string& as);

// Checks that a medium of sizeBytes can be prepared with the personality's layout.
void CheckPreparableSize(sim::Personality personality, std::uint64_t sizeBytes);

// Throws "the medium is not encrypted" (and the like) unless the medium is locked or open.
void RequireEncrypted(MediumSession& session, const std::string& target);

// Asks for the key and unlocks; throws "wrong passphrase" (or "wrong key") on refusal.
void UnlockWith(MediumSession& session, const KeyOptions& keyOptions);

// The size of a new key: what --key-bits asks (0: 256), or a raw key's own size. Throws ToolError
// (usage) when they disagree.
unsigned ChooseKeyBits(unsigned requested, const MediumKey& key);

// Unlocks with a key already obtained; throws "wrong passphrase" (or "wrong key"), with `which`
// before it when given ("current", "new").
void UnlockWithKey(MediumSession& session, const MediumKey& key, const std::string& which = "");

// Warns about a new passphrase shorter than MIN_PASSPHRASE_LENGTH characters: refused unless
// confirmed on the terminal, or taken with a warning in batch mode.
void CheckNewPassphrase(const MediumKey& key, const MediumOptions& options);

// An opened target with its session, built for the commands that work on an existing medium.
struct OpenMedium {
  Target Opened;
  std::unique_ptr<MediumSession> Session;
};
std::unique_ptr<OpenMedium> OpenExisting(const MediumOptions& options, bool writable);

// Says something on standard error unless quiet.
void Notice(const MediumOptions& options, const std::string& text);
// Prints a result line on standard output unless quiet.
void Result(const MediumOptions& options, const std::string& text);

}  // namespace tarnwall
