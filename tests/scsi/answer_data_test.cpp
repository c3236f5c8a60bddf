// Rewriting of device answers by the locked view, on byte buffers: malformed and short answers
// are never read or written past their valid length.
#include <gtest/gtest.h>

#include <memory>
#include <vector>

#include "device/filter_extension.h"
#include "scsi/locked_view.h"
#include "scsi/passed_request.h"

namespace {

// GET CONFIGURATION answer: header with current profile 0x0012, the profile list with two
// descriptors (DVD-RAM current), then a second feature whose byte 2 has bit 0 set.
std::vector<UCHAR> ConfigurationAnswer() {
  return {0x00, 0x00, 0x00, 0x1C, 0x00, 0x00, 0x00, 0x12,                          // header
          0x00, 0x00, 0x03, 0x08, 0x00, 0x12, 0x01, 0x00, 0x00, 0x10, 0x00, 0x00,  // profile list
          0x00, 0x01, 0x03, 0x04, 0x00, 0x00, 0x00, 0x01};                          // core feature
}

TEST(HideCurrentProfile, ClearsTheCurrentProfileWithinTheValidBytesOnly) {
  const struct {
    const char* Name;
    ULONG Valid;
    std::vector<std::pair<std::size_t, UCHAR>> Changed;  // byte, new value
  } cases[] = {
      {"whole", 28, {{7, 0x00}, {14, 0x00}}},
      {"header_only", 8, {{7, 0x00}}},
      {"cut_inside_first_descriptor", 14, {{7, 0x00}}},
      {"cut_after_first_descriptor", 16, {{7, 0x00}, {14, 0x00}}},
      {"too_short", 7, {}},
  };
  for (const auto& c : cases) {
    std::vector<UCHAR> data = ConfigurationAnswer();
    std::vector<UCHAR> expected = data;
    for (const auto& [index, value] : c.Changed) expected[index] = value;
    HideCurrentProfile(data.data(), c.Valid);
    EXPECT_EQ(data, expected) << c.Name;
  }
}

TEST(HideCurrentProfile, ADescriptorLengthPastTheEndStopsTheWalk) {
  std::vector<UCHAR> data = ConfigurationAnswer();
  data[11] = 0xFC;  // the profile list claims 252 bytes
  data[24] = 0x00;  // what follows looks like more profile descriptors
  std::vector<UCHAR> expected = data;
  expected[7] = 0;
  expected[14] = 0;
  expected[18] = 0;  // the second descriptor's byte 2 (already clear)
  expected[22] = static_cast<UCHAR>(data[22] & ~1);
  expected[26] = static_cast<UCHAR>(data[26] & ~1);
  HideCurrentProfile(data.data(), 28);
  EXPECT_EQ(data, expected);
}

TEST(HideNewMediaEvent, OnlyAWellFormedMediaEventOfNewMediaIsCleared) {
  const struct {
    const char* Name;
    std::vector<UCHAR> Data;
    ULONG Valid;
    bool Cleared;
  } cases[] = {
      {"new_media", {0x00, 0x06, 0x04, 0x10, 0x02, 0x02, 0x00, 0x00}, 8, true},
      {"removal", {0x00, 0x06, 0x04, 0x10, 0x03, 0x00, 0x00, 0x00}, 8, false},
      {"other_class", {0x00, 0x06, 0x03, 0x10, 0x02, 0x02, 0x00, 0x00}, 8, false},
      {"declares_too_little", {0x00, 0x02, 0x04, 0x10, 0x02, 0x02, 0x00, 0x00}, 8, false},
      {"short_transfer", {0x00, 0x06, 0x04, 0x10, 0x02, 0x02, 0x00, 0x00}, 6, false},
  };
  for (const auto& c : cases) {
    std::vector<UCHAR> data = c.Data;
    HideNewMediaEvent(data.data(), c.Valid);
    std::vector<UCHAR> expected = c.Data;
    if (c.Cleared) {
      expected[4] = 0x00;
      expected[5] = 0x00;
    }
    EXPECT_EQ(data, expected) << c.Name;
  }
}

// The event answers the host is owed, in the order a real drive would give them.
TEST(FillMediaEventStatus, ReportsRemovalThenNoMediumThenTheNewMedium) {
  auto ext = std::make_unique<FilterExtension>();
  ext->State = STATE_REMOVABLE_UNLOCKED;
  ext->Flags = FLAG_REMOVABLE | FLAG_REMOVAL_EVENT;
  ext->MediaAbsentCountdown = 2;
  const struct {
    UCHAR Event;
    bool Present;
  } expected[] = {{3, false}, {0, false}, {2, true}, {0, true}};
  for (const auto& e : expected) {
    UCHAR data[8] = {0x00, 0x06, 0x04, 0x10, 0x00, 0x02, 0x00, 0x00};
    FillMediaEventStatus(ext.get(), data);
    EXPECT_EQ(data[4] & 0x0F, e.Event);
    EXPECT_EQ((data[5] & 0x02) != 0, e.Present);
  }
  EXPECT_EQ(ext->Flags, FLAG_REMOVABLE | FLAG_UNIT_ATTENTION) << "the attention stays owed";
  EXPECT_EQ(ext->MediaAbsentCountdown, 0);
}

TEST(FillMediaEventStatus, LockedMediumIsNeverPresent) {
  auto ext = std::make_unique<FilterExtension>();
  ext->State = STATE_FLOPPY_LOCKED;
  UCHAR data[8] = {0x00, 0x06, 0x04, 0x10, 0x01, 0x02, 0x00, 0x00};
  FillMediaEventStatus(ext.get(), data);
  EXPECT_EQ(data[4], 0x01);
  EXPECT_EQ(data[5], 0x00);
}

}  // namespace
