// Answer data of the simulated personalities.
#include "system/device_answers.h"

#include <algorithm>
#include <string>

#include "system/byte_order.h"

namespace sim {

// Mb144 and any value the switch does not list share the fallback of 2880 blocks of 512 bytes,
// 1474560 bytes.
FloppyGeometry GeometryOf(FloppyFormat format) {
  switch (format) {
    case FloppyFormat::Kb720:
      return {512, 1440};
    case FloppyFormat::Mb120:
      return {512, 2400};
    case FloppyFormat::Mb125:
      return {1024, 1232};
    case FloppyFormat::Mb144:
      break;
  }
  return {512, 2880};
}

// A DVD-RAM medium gets 4096 blocks of 2048 bytes (8 MiB); both disk kinds fall through to 8192
// blocks of 512 bytes (4 MiB).
std::uint64_t DefaultMediumBytes(Personality kind) {
  switch (kind) {
    case Personality::UsbFloppy:
      return GeometryOf(FloppyFormat::Mb144).Bytes();
    case Personality::DvdRam:
      return 4096ULL * 2048;
    case Personality::FixedDisk:
    case Personality::RemovableDisk:
      break;
  }
  return 8192ULL * 512;
}

namespace answers {
namespace {

constexpr UCHAR OPTICAL_DEVICE_TYPE = 5;
constexpr USHORT PROFILE_DVD_RAM = 0x0012;
constexpr USHORT PROFILE_DVD_ROM = 0x0010;
constexpr USHORT PROFILE_CD_ROM = 0x0008;
constexpr UCHAR FORMATTED_MEDIUM = 2;
constexpr UCHAR NO_MEDIUM = 3;

struct Identity {
  const char* Vendor;
  const char* Product;
};

// These names apply only where the configuration leaves Vendor or Product empty, through Or.
Identity DefaultIdentity(Personality kind) {
  switch (kind) {
    case Personality::FixedDisk:
      return {"TARNWALL", "SIM FIXED DISK"};
    case Personality::UsbFloppy:
      return {"TARNWALL", "USB-FDU SIM"};
    case Personality::DvdRam:
      return {"TARNWALL", "SIM DVD-RAM"};
    case Personality::RemovableDisk:
      break;
  }
  return {"TARNWALL", "SIM USB STICK"};
}

// Copies text into a blank-padded field.
void PutText(UCHAR* field, std::size_t width, const std::string& text) {
  // Blanks first, then at most width bytes of text with no terminator: "SIM FIXED DISK" (14 bytes)
  // in a 16-byte field ends in two blanks, and longer text is cut.
  std::fill(field, field + width, static_cast<UCHAR>(' '));
  std::copy_n(text.begin(), std::min(width, text.size()), field);
}

std::string Or(const std::string& value, const char* fallback) { return value.empty() ? fallback : value; }

// One capacity descriptor of READ FORMAT CAPACITIES: blocks, type (byte 4 bits 0-1), block length.
void PutCapacity(std::vector<UCHAR>& out, ULONG blocks, UCHAR type, ULONG blockSize) {
  // Appends one 8-byte descriptor: 2880 blocks, type 2 and 512-byte blocks give 00 00 0B 40 02 00
  // 02 00.
  const std::size_t at = out.size();
  out.resize(at + 8);
  StoreBe32(&out[at], blocks);
  out[at + 4] = type;
  StoreBe(&out[at + 5], blockSize, 3);
}

// Caching page (08h): nothing enabled.
std::vector<UCHAR> CachingPage() {
  std::vector<UCHAR> page(20);
  page[0] = 0x08;
  // The page length counts the bytes after the two-byte header: 20 - 2.
  page[1] = 18;
  return page;
}

// Flexible disk page (05h) of a floppy unit: two heads, geometry of the inserted medium.
std::vector<UCHAR> FlexibleDiskPage(const std::optional<MediumInfo>& medium) {
  std::vector<UCHAR> page(32);
  page[0] = 0x05;
  page[1] = 30;
  const ULONG blockSize = medium ? medium->BlockSize : 512;
  const ULONG blocks = medium ? medium->Blocks : 2880;
  // Sectors per track follow the block count: 2880 gives 18, 2400 gives 15, 1232 gives 8 and any
  // other (1440) gives 9; without a medium 512 and 2880 are used.
  const ULONG sectorsPerTrack = blocks == 2880 ? 18 : blocks == 2400 ? 15 : blocks == 1232 ? 8 : 9;
  StoreBe16(&page[2], blocks == 2400 || blocks == 1232 ? 500 : 250);  // transfer rate, kbit/s
  page[4] = 2;
  page[5] = static_cast<UCHAR>(sectorsPerTrack);
  StoreBe16(&page[6], blockSize);
  // Cylinders with two heads: 2880 / (2 * 18) = 80, 1232 / (2 * 8) = 77.
  StoreBe16(&page[8], blocks / (2 * sectorsPerTrack));
  return page;
}

std::vector<UCHAR> ModePages(const DeviceConfig& config, UCHAR page, const std::optional<MediumInfo>& medium,
                             bool* known) {
  // Pages are concatenated in a fixed order, caching before flexible disk.
  std::vector<UCHAR> pages;
  *known = true;
  const bool floppy = config.Kind == Personality::UsbFloppy;
  if (page == 0x3F || page == 0x08) {
    const std::vector<UCHAR> caching = CachingPage();
    pages.insert(pages.end(), caching.begin(), caching.end());
  }
  if (floppy && (page == 0x3F || page == 0x05)) {
    const std::vector<UCHAR> flexible = FlexibleDiskPage(medium);
    pages.insert(pages.end(), flexible.begin(), flexible.end());
  }
  // Page 3Fh (all pages) is always known even when nothing matched; a single page is unknown when
  // no page was added, such as 05h on a device that is not a floppy.
  if (pages.empty() && page != 0x3F) *known = false;
  return pages;
}

// Feature descriptor header: code, version/persistent/current byte, additional length.
void PutFeature(std::vector<UCHAR>& out, USHORT code, bool current, const std::vector<UCHAR>& body) {
  // A 4-byte header: the code, the persistent bit always with the current bit when asked for, and
  // the body length.
  const std::size_t at = out.size();
  out.resize(at + 4);
  StoreBe16(&out[at], code);
  out[at + 2] = static_cast<UCHAR>(0x02 | (current ? 0x01 : 0x00));  // persistent, current
  out[at + 3] = static_cast<UCHAR>(body.size());
  out.insert(out.end(), body.begin(), body.end());
}

struct Feature {
  USHORT Code;
  bool Current;
  std::vector<UCHAR> Body;
};

std::vector<Feature> Features(USHORT currentProfile) {
  std::vector<UCHAR> profiles;
  for (USHORT profile : {PROFILE_DVD_RAM, PROFILE_DVD_ROM, PROFILE_CD_ROM}) {
    const std::size_t at = profiles.size();
    profiles.resize(at + 4);
    StoreBe16(&profiles[at], profile);
    // Each profile descriptor marks itself current only when it equals currentProfile, so profile
    // 0 (no medium) marks none.
    profiles[at + 2] = profile == currentProfile ? 1 : 0;
  }
  std::vector<UCHAR> core(8);
  StoreBe32(&core[0], 2);  // physical interface: ATAPI
  std::vector<UCHAR> removable(4);
  removable[0] = 0x29;  // tray loading, eject, lock
  return {{0x0000, true, profiles}, {0x0001, true, core}, {0x0003, true, removable}};
}

}  // namespace

bool IsOptical(const DeviceConfig& config) { return DeviceType(config) == OPTICAL_DEVICE_TYPE; }

bool IsRemovable(const DeviceConfig& config) {
  // An explicit configuration value wins; otherwise every personality except FixedDisk is
  // removable.
  if (config.Removable) return *config.Removable;
  return config.Kind != Personality::FixedDisk;
}

UCHAR DeviceType(const DeviceConfig& config) {
  if (config.DeviceType) return *config.DeviceType;
  return config.Kind == Personality::DvdRam ? OPTICAL_DEVICE_TYPE : 0;
}

ULONG DefaultBlockSize(Personality kind) { return kind == Personality::DvdRam ? 2048 : 512; }

std::array<UCHAR, 36> StandardInquiry(const DeviceConfig& config) {
  std::array<UCHAR, 36> data{};
  const Identity identity = DefaultIdentity(config.Kind);
  data[0] = DeviceType(config);
  data[1] = IsRemovable(config) ? 0x80 : 0x00;
  data[2] = 0x02;  // SCSI-2
  data[3] = 0x02;  // response data format
  // 31 counts the bytes after byte 4 of the 36: 36 - 5.
  data[4] = 31;    // additional length: bytes 5..35
  PutText(&data[8], 8, Or(config.Vendor, identity.Vendor));
  PutText(&data[16], 16, Or(config.Product, identity.Product));
  PutText(&data[32], 4, Or(config.Revision, "1.00"));
  return data;
}

std::optional<std::vector<UCHAR>> VitalProductPage(const DeviceConfig& config, UCHAR page) {
  const UCHAR type = DeviceType(config);
  // Page 00h lists the supported pages: length 2, then 00h and 80h.
  if (page == 0x00) return std::vector<UCHAR>{type, 0x00, 0x00, 2, 0x00, 0x80};
  if (page == 0x80) {
    const std::string serial = "TW0000000001";
    std::vector<UCHAR> data{type, 0x80, 0x00, static_cast<UCHAR>(serial.size())};
    data.insert(data.end(), serial.begin(), serial.end());
    return data;
  }
  // Any other page yields no answer and the caller decides how to reject it.
  return std::nullopt;
}

std::vector<UCHAR> ReadCapacity10(const MediumInfo& medium) {
  std::vector<UCHAR> data(8);
  // The last block address, not the count: 2880 blocks answer 2879, and zero blocks answer 0
  // instead of wrapping.
  StoreBe32(&data[0], medium.Blocks ? medium.Blocks - 1 : 0);
  StoreBe32(&data[4], medium.BlockSize);
  return data;
}

std::vector<UCHAR> FormatCapacities(const DeviceConfig& config, const std::optional<MediumInfo>& medium) {
  // A 4-byte header whose byte 3, the list length, is set once every descriptor is in.
  std::vector<UCHAR> data(4);
  const bool floppy = config.Kind == Personality::UsbFloppy;
  if (medium) {
    PutCapacity(data, medium->Blocks, FORMATTED_MEDIUM, medium->BlockSize);
  } else {
    const FloppyGeometry largest = GeometryOf(FloppyFormat::Mb144);
    // Without a medium a floppy announces the 1.44 MB geometry as NO_MEDIUM; other kinds announce
    // 0 blocks of their default block size.
    PutCapacity(data, floppy ? largest.Blocks : 0, NO_MEDIUM, floppy ? largest.BlockSize : DefaultBlockSize(config.Kind));
  }
  if (floppy) {
    // A floppy then lists every format it accepts, type 0, largest first. With a medium that makes
    // 4 + 8 + 4 * 8 = 44 bytes and byte 3 = 40.
    for (FloppyFormat format : {FloppyFormat::Mb144, FloppyFormat::Mb125, FloppyFormat::Mb120, FloppyFormat::Kb720}) {
      const FloppyGeometry geometry = GeometryOf(format);
      PutCapacity(data, geometry.Blocks, 0, geometry.BlockSize);
    }
  }
  data[3] = static_cast<UCHAR>(data.size() - 4);
  return data;
}

std::optional<std::vector<UCHAR>> ModeSense(const DeviceConfig& config, bool tenByte, UCHAR page,
                                            const std::optional<MediumInfo>& medium) {
  bool known = false;
  const std::vector<UCHAR> pages = ModePages(config, page, medium, &known);
  if (!known) return std::nullopt;
  // Bit 7 of the device-specific parameter reports write protection.
  const UCHAR deviceSpecific = medium && medium->WriteProtected ? 0x80 : 0x00;
  // The 10-byte form has an 8-byte header, the 6-byte form 4 bytes; the block descriptor length
  // stays zero, so pages follow the header directly.
  std::vector<UCHAR> data(tenByte ? 8 : 4);
  data[tenByte ? 3 : 2] = deviceSpecific;
  data.insert(data.end(), pages.begin(), pages.end());
  if (tenByte) {
    // The mode data length excludes its own field: a 6-byte answer with the caching page is 4 + 20
    // = 24 bytes and stores 23.
    StoreBe16(&data[0], static_cast<ULONG>(data.size() - 2));
  } else {
    data[0] = static_cast<UCHAR>(data.size() - 1);
  }
  return data;
}

std::vector<UCHAR> Configuration(UCHAR requestType, USHORT start, const std::optional<MediumInfo>& medium) {
  const USHORT currentProfile = medium ? medium->Profile : 0;
  std::vector<UCHAR> data(8);
  // Bytes 6 and 7 carry the current profile, 0 without a medium.
  StoreBe16(&data[6], currentProfile);
  for (const Feature& feature : Features(currentProfile)) {
    // Request type 2 takes only the feature equal to start; 1 takes current features from start
    // on; 0 takes every feature from start on. Type 0 with start 1 yields features 0001h and
    // 0003h.
    const bool wanted = requestType == 2 ? feature.Code == start
                                         : feature.Code >= start && (requestType == 0 || feature.Current);
    if (wanted) PutFeature(data, feature.Code, feature.Current, feature.Body);
  }
  // The data length excludes its own 4 bytes.
  StoreBe32(&data[0], static_cast<ULONG>(data.size() - 4));
  return data;
}

std::vector<UCHAR> MediaEventStatus(UCHAR classMask, UCHAR eventCode, bool mediumPresent) {
  constexpr UCHAR MEDIA_CLASS_MASK = 0x10;
  constexpr UCHAR MEDIA_CLASS = 4;
  // When the media class is not asked for, a header alone answers, with the no-event bit and the
  // supported class mask.
  if (!(classMask & MEDIA_CLASS_MASK)) {
    // No event available of a requested class (NEA), media events supported.
    return {0x00, 0x02, 0x80, MEDIA_CLASS_MASK};
  }
  std::vector<UCHAR> data(8);
  // The event data length 6 counts the bytes after the length field itself.
  StoreBe16(&data[0], 6);
  data[2] = MEDIA_CLASS;
  data[3] = MEDIA_CLASS_MASK;
  data[4] = eventCode;
  // Bit 1 of the media status reports a medium present.
  data[5] = mediumPresent ? 0x02 : 0x00;
  return data;
}

std::vector<UCHAR> MechanismStatus(bool mediumPresent) {
  std::vector<UCHAR> data(8);
  // Without a medium byte 1 sets 10h, the door-open bit; with one all 8 bytes stay zero.
  data[1] = mediumPresent ? 0x00 : 0x10;  // door open without a medium
  return data;
}

}  // namespace answers
}  // namespace sim
