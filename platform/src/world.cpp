// The world as a whole: resetting it between scenarios, leak reports and platform settings.
#include <atomic>
#include <mutex>

#include "platform/src/internal.h"

namespace {

struct WdmVersion {
  UCHAR Major;
  UCHAR Minor;
};
// The version reported until SetWdmVersion changes it; ResetSettings puts it back.
constexpr WdmVersion DEFAULT_WDM_VERSION{1, 0x30};

// Guards both wdmVersion and stuckRequests; every function below that reads or writes either one
// takes it, IoIsWdmVersionAvailable included.
std::mutex settingsMutex;
WdmVersion wdmVersion = DEFAULT_WDM_VERSION;
std::vector<std::string> stuckRequests;  // under settingsMutex

}  // namespace

namespace standin {

// Resets each subsystem in turn and then drops the stuck-request notes; unlike AbandonOutstanding
// it calls no Abandon routine.
void ResetWorld() {
  internal::ResetNames();
  internal::ResetRegistry();
  internal::ResetClock();
  internal::ResetSettings();
  internal::ResetFaults();
  internal::ResetPowerCounter();
  internal::ResetOpenCounts();
  internal::ResetCurrentIrql();
  std::lock_guard lock(settingsMutex);
  stuckRequests.clear();
}

// Duplicates are kept: each note becomes its own "stuck request: " line in LeakReport until
// ResetWorld or AbandonOutstanding clears the list.
void NoteStuckRequest(const std::string& text) {
  std::lock_guard lock(settingsMutex);
  stuckRequests.push_back(text);
}

std::string LeakReport() {
  std::vector<std::string> lines;
  internal::ReportPool(lines);
  internal::ReportLookasideLists(lines);
  internal::ReportIrps(lines);
  internal::ReportMdls(lines);
  internal::ReportObjects(lines);
  internal::ReportUserSpace(lines);
  internal::ReportRegistryHandles(lines);
  {
    std::lock_guard lock(settingsMutex);
    // The lock covers only the copy of the notes, not the subsystem reports gathered above.
    for (const auto& stuck : stuckRequests) lines.push_back("stuck request: " + stuck);
  }
  std::string report;
  // Joins the lines with "; " and adds no trailing separator: lines {"a", "b"} give "a; b", and no
  // lines give an empty report.
  for (const auto& line : lines) report += (report.empty() ? "" : "; ") + line;
  return report;
}

void AbandonOutstanding() {
  internal::AbandonPool();
  internal::AbandonLookasideLists();
  internal::AbandonIrps();
  internal::AbandonMdls();
  internal::AbandonObjects();
  internal::AbandonUserSpace();
  internal::AbandonRegistryHandles();
  std::lock_guard lock(settingsMutex);
  stuckRequests.clear();
}

void SetWdmVersion(UCHAR major, UCHAR minor) {
  std::lock_guard lock(settingsMutex);
  wdmVersion = WdmVersion{major, minor};
}

// Each char goes through UCHAR first, so a byte above 0x7F widens to U+0080..U+00FF rather than to
// a sign-extended value.
std::u16string ToU16(std::string_view ascii) {
  std::u16string text;
  for (char c : ascii) text += static_cast<char16_t>(static_cast<UCHAR>(c));
  return text;
}

// Each UTF-16 unit becomes 1 to 3 bytes: U+00E9 gives 0xC3 0xA9 (0xC0|3, 0x80|0x29), and U+20AC
// gives 0xE2 0x82 0xAC.
std::string ToUtf8(std::u16string_view text) {
  std::string result;
  for (char32_t c : text) {
    if (c < 0x80) {
      result += static_cast<char>(c);
    } else if (c < 0x800) {
      result += static_cast<char>(0xC0 | (c >> 6));
      result += static_cast<char>(0x80 | (c & 0x3F));
    } else {
      result += static_cast<char>(0xE0 | (c >> 12));
      result += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
      result += static_cast<char>(0x80 | (c & 0x3F));
    }
  }
  return result;
}

}  // namespace standin

namespace standin::internal {

void ResetSettings() {
  std::lock_guard lock(settingsMutex);
  wdmVersion = DEFAULT_WDM_VERSION;
}

// Count(1, "irp", "irps") gives "1 irp"; 0 and 2 both take the plural.
std::string Count(std::size_t n, const char* singular, const char* plural) {
  return std::to_string(n) + " " + (n == 1 ? singular : plural);
}

}  // namespace standin::internal

// Compares the major number first: with the default {1, 0x30}, (1, 0x20) and (0, 0xFF) are
// available, while (1, 0x31) and (2, 0) are not.
BOOLEAN IoIsWdmVersionAvailable(UCHAR majorVersion, UCHAR minorVersion) {
  std::lock_guard lock(settingsMutex);
  const bool available = wdmVersion.Major > majorVersion ||
                         (wdmVersion.Major == majorVersion && wdmVersion.Minor >= minorVersion);
  return available ? TRUE : FALSE;
}
