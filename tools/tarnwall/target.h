// The target the tool works on: an image file or a block device, what its first sector says about
// the medium on it, and which simulated device personality serves it.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>

#include "system/backing_store.h"
#include "system/simulated_device.h"
#include "tools/tarnwall/target_lock.h"

namespace tarnwall {

// What the plain first sector of a medium shows without any key.
enum class HeaderKind {
  None,        // no encrypted-medium header
  Disk,        // the header inside a master boot record
  Removable,   // the header inside the boot sector of the removable locked volume
  Floppy,      // the header inside the boot sector of a floppy locked volume
};

// An opened target.
struct Target {
  std::string Path;
  bool BlockDevice = false;
  bool RemovableDevice = false;  // a block device that the kernel marks removable
  std::uint64_t SizeBytes = 0;
  HeaderKind Header = HeaderKind::None;
  std::shared_ptr<sim::BackingStore> Store;
  // The file's identity, to tell when another path names the same file.
  std::uint64_t DeviceId = 0;
  std::uint64_t InodeId = 0;
  std::shared_ptr<TargetLock> Lock;  // held while the target is open
};

// True when `path` (after symbolic links) is the target's own file or device.
bool IsSameFile(const Target& target, const std::string& path);
// True when the descriptor is the target's own file or device.
bool IsSameFile(const Target& target, int fd);

// Opens and locks an existing image file or block device; `writable` opens it for writing.
// Throws ToolError.
Target OpenTarget(const std::string& path, bool writable);
// Creates a new image file of sizeBytes zero bytes; refuses to replace an existing file, and
// leaves nothing behind when it fails.
Target CreateImage(const std::string& path, std::uint64_t sizeBytes);

// Looks at sector 0 of a store.
HeaderKind ProbeHeader(sim::BackingStore& store);
// Looks at the first 512 bytes of a medium.
HeaderKind ProbeSector(std::span<const std::uint8_t, 512> sector);
// True when the file or device at `path` starts with an encrypted-medium header.
bool HoldsMedium(const std::string& path);

// The block size of a floppy geometry of exactly sizeBytes (720 KB, 1.2 MB, 1.44 MB: 512; 1.25 MB:
// 1024), or nothing when no floppy geometry has that size.
std::optional<std::uint32_t> FloppyBlockSize(std::uint64_t sizeBytes);

// The personality that serves a medium with this header on this target: disk layout on a fixed
// disk, boot-sector layouts on a removable disk or a USB floppy unit; a medium without a header on
// a fixed disk when it is a non-removable block device, else on a removable disk.
sim::Personality PersonalityFor(const Target& target);

// Parses "fixed", "removable" or "floppy" (the --as values).
sim::Personality ParsePersonality(const std::string& name);
std::string PersonalityName(sim::Personality personality);
// "disk", "removable" or "floppy": the layout a personality prepares.
std::string LayoutOf(sim::Personality personality);

// Parses a size such as 4096, 64K, 8M, 1G (binary multiples) or 1440K. Throws ToolError (usage).
std::uint64_t ParseSize(const std::string& text);
// "4.0 MiB (4194304 bytes)".
std::string DescribeSize(std::uint64_t bytes);

}  // namespace tarnwall
