// The data a simulated device answers, by personality: INQUIRY, capacities, mode pages,
// configuration features, media events and mechanism status. Pure functions of the device's
// configuration and medium, used by the command executor.
#pragma once

#include <array>
#include <optional>
#include <vector>

#include "system/simulated_device.h"

namespace sim::answers {

// What the answers need to know about the inserted medium.
struct MediumInfo {
  ULONG Blocks = 0;
  ULONG BlockSize = 0;
  bool WriteProtected = false;
  USHORT Profile = 0;
};

// Media event codes of GET EVENT STATUS NOTIFICATION (media class).
constexpr UCHAR MEDIA_EVENT_NONE = 0;
constexpr UCHAR MEDIA_EVENT_NEW_MEDIA = 2;
constexpr UCHAR MEDIA_EVENT_REMOVAL = 3;

bool IsOptical(const DeviceConfig& config);
bool IsRemovable(const DeviceConfig& config);
UCHAR DeviceType(const DeviceConfig& config);
ULONG DefaultBlockSize(Personality kind);

std::array<UCHAR, 36> StandardInquiry(const DeviceConfig& config);
// A vital product data page (0x00 supported pages, 0x80 serial number); nullopt if unsupported.
std::optional<std::vector<UCHAR>> VitalProductPage(const DeviceConfig& config, UCHAR page);
std::vector<UCHAR> ReadCapacity10(const MediumInfo& medium);
std::vector<UCHAR> FormatCapacities(const DeviceConfig& config, const std::optional<MediumInfo>& medium);
// MODE SENSE(6) or (10) for a page code (0x3F = all); nullopt for a page the device lacks.
std::optional<std::vector<UCHAR>> ModeSense(const DeviceConfig& config, bool tenByte, UCHAR page,
                                            const std::optional<MediumInfo>& medium);
// GET CONFIGURATION: requestType 0 all features from `start`, 1 current ones, 2 only `start`.
std::vector<UCHAR> Configuration(UCHAR requestType, USHORT start, const std::optional<MediumInfo>& medium);
// Polled media-class event data (8 bytes), or the "no supported class" header (4 bytes) when the
// class mask does not ask for media events.
std::vector<UCHAR> MediaEventStatus(UCHAR classMask, UCHAR eventCode, bool mediumPresent);
std::vector<UCHAR> MechanismStatus(bool mediumPresent);

}  // namespace sim::answers
