/*
 * Opens, creates and classifies the targets the tool works on. OpenTarget checks that a path names
 * a regular file or a block device, then takes the target's lock before it opens the store. It
 * fills a Target with the size, the file identity that IsSameFile compares later, and the header
 * kind from ProbeHeader, which reads sector 0 and hands it to ProbeSector. PersonalityFor turns
 * that header, or the device kind when there is no header, into a simulated personality. The
 * remaining functions translate personalities and sizes to and from the words used on the command
 * line and in messages.
 */
#include "tools/tarnwall/target.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fstream>

#include "tools/tarnwall/tool_error.h"

namespace tarnwall {
namespace {

// Only MAGIC_BYTES bytes are compared, so the string's terminating NUL is not part of the header.
constexpr char MAGIC[] = "DTJYSAP PJGEDAW8";
constexpr std::size_t MAGIC_BYTES = 16;
// These are byte offsets within sector 0. Both leave the 16 magic bytes inside the 512-byte
// sector; the later one ends at 96 + 16 = 112.
constexpr std::size_t DISK_MAGIC_OFFSET = 16;
constexpr std::size_t BOOT_MAGIC_OFFSET = 96;

// The caller must keep offset + 16 within the sector.
bool HasMagicAt(std::span<const std::uint8_t, 512> sector, std::size_t offset) {
  return std::memcmp(sector.data() + offset, MAGIC, MAGIC_BYTES) == 0;
}

// A block device's "removable" attribute from sysfs (the whole disk's for a partition).
bool KernelSaysRemovable(dev_t device) {
  // For major 8 and minor 16 this builds /sys/dev/block/8:16.
  const std::string base = "/sys/dev/block/" + std::to_string(major(device)) + ":" + std::to_string(minor(device));
  // The first file that yields a number decides, so the device's own attribute wins over its
  // parent's. When neither file can be read, the device counts as not removable.
  for (const std::string& path : {base + "/removable", base + "/../removable"}) {
    std::ifstream file(path);
    int value = 0;
    if (file >> value) return value == 1;
  }
  return false;
}

}  // namespace

Target OpenTarget(const std::string& path, bool writable) {
  struct stat info{};
  // stat follows symbolic links, so the type check and the identity saved below belong to the file
  // or device the link names.
  if (stat(path.c_str(), &info) != 0) throw ToolError("cannot open " + path + ": " + std::strerror(errno), EXIT_IO);
  if (!S_ISREG(info.st_mode) && !S_ISBLK(info.st_mode)) {
    throw ToolError(path + " is neither an image file nor a block device", EXIT_NOT_MEDIUM);
  }
  // The lock is taken before the store is opened, so a conflicting command or server is refused
  // with EXIT_REFUSED before anything is read. If opening the store fails after that, the lock is
  // released when the shared pointer goes out of scope.
  std::shared_ptr<TargetLock> lock = TargetLock::Take(path, writable);
  std::string error;
  std::unique_ptr<sim::FileStore> store = sim::FileStore::Open(path, !writable, &error);
  if (!store) throw ToolError(error, EXIT_IO);  // the store's message names the file and the reason
  Target target;
  target.Path = path;
  target.BlockDevice = S_ISBLK(info.st_mode);
  // Only block devices are looked up in sysfs; an image file keeps RemovableDevice false.
  target.RemovableDevice = target.BlockDevice && KernelSaysRemovable(info.st_rdev);
  target.SizeBytes = store->Size();
  target.Store = std::move(store);
  // IsSameFile compares these two values with those from a fresh stat or fstat.
  target.DeviceId = info.st_dev;
  target.InodeId = info.st_ino;
  target.Lock = std::move(lock);
  // A target shorter than one sector keeps HeaderKind::None without any probe read.
  if (target.SizeBytes >= 512) target.Header = ProbeHeader(*target.Store);
  return target;
}

Target CreateImage(const std::string& path, std::uint64_t sizeBytes) {
  struct stat info{};
  // Any existing entry is refused, whatever its type. Only a failed stat lets the creation go
  // ahead.
  if (stat(path.c_str(), &info) == 0) {
    throw ToolError(path + " already exists; leave out --size to prepare an existing image or device", EXIT_REFUSED);
  }
  std::string error;
  std::unique_ptr<sim::FileStore> store = sim::FileStore::Create(path, sizeBytes, &error);
  if (!store) {
    // The file may have been made before sizing it failed (too large for the file system).
    unlink(path.c_str());
    throw ToolError(error, EXIT_IO);
  }
  Target target;
  target.Path = path;
  target.SizeBytes = store->Size();
  target.Store = std::move(store);
  // If this stat fails, the identity stays 0.
  if (stat(path.c_str(), &info) == 0) {
    target.DeviceId = info.st_dev;
    target.InodeId = info.st_ino;
  }
  // The exclusive lock is taken only after creation, because Take opens the existing path.
  target.Lock = TargetLock::Take(path, true);
  return target;
}

bool IsSameFile(const Target& target, const std::string& path) {
  struct stat info{};
  // A path that cannot be stat'ed is never the same file.
  return stat(path.c_str(), &info) == 0 && info.st_dev == target.DeviceId && info.st_ino == target.InodeId;
}

bool IsSameFile(const Target& target, int fd) {
  struct stat info{};
  return fstat(fd, &info) == 0 && info.st_dev == target.DeviceId && info.st_ino == target.InodeId;
}

HeaderKind ProbeHeader(sim::BackingStore& store) {
  std::array<std::uint8_t, 512> sector{};
  // A failed read counts as no header rather than as an error.
  if (!store.Read(0, sector)) return HeaderKind::None;
  return ProbeSector(sector);
}

bool HoldsMedium(const std::string& path) {
  // Reads without taking the target lock.
  const int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return false;
  std::array<std::uint8_t, 512> sector{};
  // A short read, such as from a file under 512 bytes, or a read error both count as holding no
  // medium.
  const bool whole = pread(fd, sector.data(), sector.size(), 0) == static_cast<ssize_t>(sector.size());
  close(fd);
  return whole && ProbeSector(sector) != HeaderKind::None;
}

HeaderKind ProbeSector(std::span<const std::uint8_t, 512> sector) {
  // The disk magic is checked first, so a sector carrying both magics is classed Disk.
  if (HasMagicAt(sector, DISK_MAGIC_OFFSET)) return HeaderKind::Disk;
  if (!HasMagicAt(sector, BOOT_MAGIC_OFFSET)) return HeaderKind::None;
  // The floppy locked volume is a one-FAT volume of 4 or 5 sectors with one reserved sector; the
  // removable one has 8 sectors and 4 reserved.
  const unsigned reserved = unsigned{sector[14]} | unsigned{sector[15]} << 8;
  const unsigned totalSectors = unsigned{sector[19]} | unsigned{sector[20]} << 8;
  return reserved == 1 && totalSectors < 8 ? HeaderKind::Floppy : HeaderKind::Removable;
}

std::optional<std::uint32_t> FloppyBlockSize(std::uint64_t sizeBytes) {
  switch (sizeBytes) {
    // 720 KB is 1440 × 512 = 737280 bytes, 1.2 MB is 2400 × 512 = 1228800 and 1.44 MB is 2880 ×
    // 512 = 1474560. The 1.25 MB geometry is 1232 × 1024 = 1261568 bytes. Only exact sizes match.
    case 1440ULL * 512:
    case 2400ULL * 512:
    case 2880ULL * 512:
      return 512;
    case 1232ULL * 1024:
      return 1024;
    default:
      return std::nullopt;
  }
}

sim::Personality PersonalityFor(const Target& target) {
  switch (target.Header) {
    case HeaderKind::Disk:
      return sim::Personality::FixedDisk;
    case HeaderKind::Removable:
      return sim::Personality::RemovableDisk;
    case HeaderKind::Floppy:
      return sim::Personality::UsbFloppy;
    case HeaderKind::None:
      break;
  }
  // This is reached only for HeaderKind::None. An image file is never a BlockDevice, so it always
  // becomes a removable disk.
  return target.BlockDevice && !target.RemovableDevice ? sim::Personality::FixedDisk : sim::Personality::RemovableDisk;
}

sim::Personality ParsePersonality(const std::string& name) {
  if (name == "fixed") return sim::Personality::FixedDisk;
  if (name == "removable") return sim::Personality::RemovableDisk;
  if (name == "floppy") return sim::Personality::UsbFloppy;
  throw ToolError("--as takes fixed, removable or floppy", EXIT_USAGE);
}

std::string PersonalityName(sim::Personality personality) {
  switch (personality) {
    case sim::Personality::FixedDisk:
      return "fixed disk";
    case sim::Personality::RemovableDisk:
      return "removable disk";
    case sim::Personality::UsbFloppy:
      return "USB floppy unit";
    // DvdRam has a name even though ParsePersonality never returns it. A value outside the enum
    // falls through to "device".
    case sim::Personality::DvdRam:
      return "DVD-RAM drive";
  }
  return "device";
}

std::string LayoutOf(sim::Personality personality) {
  switch (personality) {
    case sim::Personality::FixedDisk:
      return "disk";
    case sim::Personality::UsbFloppy:
      return "floppy";
    // RemovableDisk and DvdRam both prepare the removable layout.
    default:
      return "removable";
  }
}

std::uint64_t ParseSize(const std::string& text) {
  std::size_t used = 0;
  unsigned long long value = 0;
  try {
    // stoull stops at the first character that is not part of the number and leaves used there.
    // Text with no leading number, or a number too large for unsigned long long, throws and is
    // reported as unreadable.
    value = std::stoull(text, &used);
  } catch (const std::exception&) {
    throw ToolError("cannot read the size \"" + text + "\"", EXIT_USAGE);
  }
  // "8M" parses 8 with used = 1 and suffix "M". The units are binary, so "1440K" is 1440 × 1024 =
  // 1474560 bytes, the 1.44 MB floppy size.
  const std::string suffix = text.substr(used);
  unsigned shift = 0;
  if (suffix == "K" || suffix == "k" || suffix == "KiB") shift = 10;
  else if (suffix == "M" || suffix == "MiB") shift = 20;
  else if (suffix == "G" || suffix == "GiB") shift = 30;
  else if (!suffix.empty()) throw ToolError("unknown size unit \"" + suffix + "\" (use K, M or G)", EXIT_USAGE);
  // Zero is rejected, and so is any value whose shifted result would reach 2^63. For G the limit
  // is ~0 >> 31 = 2^33 - 1, which shifts to 2^63 - 2^30.
  if (value == 0 || value > (~0ULL >> (shift + 1))) throw ToolError("the size \"" + text + "\" is out of range", EXIT_USAGE);
  return static_cast<std::uint64_t>(value) << shift;
}

std::string DescribeSize(std::uint64_t bytes) {
  char text[64];
  const double mib = static_cast<double>(bytes) / (1024.0 * 1024.0);
  // The unit follows the size: 1474560 bytes is 1.40625 MiB and prints as "1.4 MiB (1474560
  // bytes)". Below 1 MiB the KiB form is used; from 1024 MiB on, the GiB form.
  if (mib >= 1024.0) std::snprintf(text, sizeof text, "%.1f GiB (%llu bytes)", mib / 1024.0, static_cast<unsigned long long>(bytes));
  else if (bytes >= 1024 * 1024) std::snprintf(text, sizeof text, "%.1f MiB (%llu bytes)", mib, static_cast<unsigned long long>(bytes));
  else std::snprintf(text, sizeof text, "%.1f KiB (%llu bytes)", static_cast<double>(bytes) / 1024.0, static_cast<unsigned long long>(bytes));
  return text;
}

}  // namespace tarnwall
