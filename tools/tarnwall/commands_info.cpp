// info and check: what a medium is, in plain words first (or as JSON for scripts), and whether a
// key opens it. Neither writes the target.
#include <cstdio>
#include <optional>

#include "tools/tarnwall/command_support.h"
#include "tools/tarnwall/commands.h"
#include "tools/tarnwall/json_writer.h"
#include "tools/tarnwall/tool_error.h"

namespace tarnwall {
namespace {

// ReadNote returning this status is taken by Examine as "no note stored"; any other nonzero status
// leaves the note unknown.
constexpr std::uint32_t STATUS_INVALID_DEVICE_REQUEST = 0xC0000010;

// Everything info reports, gathered before it is printed in either form.
struct MediumReport {
  std::string Target;
  bool BlockDevice = false;
  std::uint64_t SizeBytes = 0;
  // Examine sets this from the driver before unlocking and again after unlocking, so an opened
  // medium shows its open state.
  MediumState State = MediumState::Undetermined;
  bool Opened = false;                   // the key given opened it
  std::optional<bool> NotePresent;       // unknown on a medium that is not encrypted
  std::optional<std::uint64_t> KeyBits;  // known once opened
  // Holds the capacity ReadCapacity gives once the key has opened the medium; it is unset
  // otherwise, and both printers then leave the data area out.
  std::optional<Capacity> OpenView;
  // The driver's and the device's identifiers (--verbose, JSON).
  std::string DeviceKind;
  DeviceIdentity Device;
  std::string FilterName;
  std::string DriverVersion;
  std::string Signature;
  std::uint32_t Revision = 0;
  // Stays 0 unless the medium was opened; PrintPlain reads 0 as "not reported".
  std::uint32_t DataStartSector = 0;
};

// Gives the short state word for the JSON "state" field. Any encrypted state becomes open or
// locked according to whether Examine unlocked it, not according to the state name the driver
// reports.
std::string StateWord(const MediumReport& report) {
  switch (report.State) {
    case MediumState::Undetermined:
      return "undetermined";
    case MediumState::Plain:
      return "not encrypted";
    default:
      return report.Opened ? "open" : "locked";
  }
}

// Gives the longer form of StateWord for the plain output, with the same three cases.
std::string StateWords(const MediumReport& report) {
  switch (report.State) {
    case MediumState::Undetermined:
      return "undetermined (the device is not ready)";
    case MediumState::Plain:
      return "not encrypted (no Tarnwall header)";
    default:
      return report.Opened ? "encrypted, opened with the key given" : "encrypted, locked";
  }
}

// Turns a name from LayoutName into a sentence for the plain output; an unknown name is shown as
// it is.
std::string LayoutWords(const std::string& layout) {
  if (layout == "disk") return "disk: a partition table with one partition of type 1Dh, the data enciphered in place";
  if (layout == "removable") return "removable: a small plain FAT volume with README.TXT, then the enciphered data area";
  if (layout == "floppy") return "floppy: a plain one-file FAT volume in the first blocks, the rest enciphered";
  return layout;
}

// Unpacks a packed version as top byte, next byte and low 16 bits; 0x0102000A gives "1.2.10".
std::string VersionText(std::uint32_t version) {
  return std::to_string(version >> 24) + "." + std::to_string(version >> 16 & 0xFF) + "." +
         std::to_string(version & 0xFFFF);
}

// Prints one row with the label padded to 14 columns, so the values line up.
void Line(const char* name, const std::string& value) { std::printf("%-14s %s\n", name, value.c_str()); }

// Builds the report in stages and returns early. A medium that is not encrypted stops after the
// driver's identifiers. An encrypted one stops after the note probe unless --unlock or a key was
// given. Only then is it unlocked and its open view read.
MediumReport Examine(const InfoOptions& options) {
  // The false second argument is what the read-only commands pass; erase and note set pass true.
  const std::unique_ptr<OpenMedium> open = OpenExisting(options.Medium, false);
  MediumSession& session = *open->Session;
  MediumReport report;
  report.Target = open->Opened.Path;
  report.BlockDevice = open->Opened.BlockDevice;
  report.SizeBytes = open->Opened.SizeBytes;
  report.DeviceKind = PersonalityName(session.Personality());
  report.Device = session.Identity();
  report.FilterName = session.FilterName();
  DriverInfo info = session.Info();
  report.State = info.State;
  report.DriverVersion = VersionText(info.DriverVersion);
  report.Signature = info.Signature;
  report.Revision = info.Revision;
  // From here on the medium is one IsEncrypted accepts; any other keeps NotePresent and KeyBits
  // unset and Opened false.
  if (!IsEncrypted(info.State)) return report;
  std::vector<std::uint8_t> note;
  // The note is read only to learn whether it is there; its bytes are not kept in the report.
  const std::uint32_t noteStatus = session.ReadNote(note);
  if (noteStatus == 0) report.NotePresent = true;
  else if (noteStatus == STATUS_INVALID_DEVICE_REQUEST) report.NotePresent = false;
  // Without --unlock or a key the report stops at locked, with no key size or data area.
  if (!options.Unlock && !KeyGiven(options.Medium.Key)) return report;
  UnlockWith(session, options.Medium.Key);
  // Info is read again so that State, KeySize and DataStartSector reflect the opened medium.
  info = session.Info();
  report.Opened = true;
  report.State = info.State;
  // KeySize 2 maps to 256 bits and any other nonzero value to 128; 0 leaves the size unknown.
  if (info.KeySize != 0) report.KeyBits = info.KeySize == 2 ? 256 : 128;
  report.OpenView = session.ReadCapacity();
  report.DataStartSector = info.DataStartSector;
  return report;
}

// Layout, key size, data area and note rows appear only when LayoutName names a layout for the
// state. Device, filter and data start rows appear only with --verbose.
void PrintPlain(const MediumReport& report, bool verbose) {
  Line("target:", report.Target + (report.BlockDevice ? " (block device, " : " (image file, ") +
                      DescribeSize(report.SizeBytes) + ")");
  Line("state:", StateWords(report));
  const std::string layout = LayoutName(report.State);
  if (!layout.empty()) {
    Line("layout:", LayoutWords(layout));
    Line("key size:", report.KeyBits ? std::to_string(*report.KeyBits) + " bits"
                                     : std::string("unknown while locked (give the key to see it)"));
    if (report.OpenView) {
      Line("data area:", DescribeSize(report.OpenView->Bytes()) + " to use, " + std::to_string(report.OpenView->Blocks) +
                             " blocks of " + std::to_string(report.OpenView->BlockSize) + " bytes");
    }
    // An unset NotePresent, left by a read status other than success or the invalid-request
    // status, prints as unreadable.
    Line("note:", !report.NotePresent ? "unreadable" : *report.NotePresent ? "present (tarnwall note get)" : "none");
  }
  if (!verbose) return;
  const DeviceIdentity& id = report.Device;
  Line("device:", report.DeviceKind + ", \"" + id.Vendor + " " + id.Product + " " + id.Revision + "\"" +
                      (id.Removable ? ", removable medium" : ""));
  Line("filter:", (report.FilterName.empty() ? std::string("(unnamed)") : report.FilterName) + ", driver " +
                      report.DriverVersion + " (" + report.Signature + " revision " + std::to_string(report.Revision) +
                      ")");
  if (report.Opened) {
    // Zero, which Examine leaves when the driver gives no data start, prints as not reported.
    Line("data start:", report.DataStartSector ? "sector " + std::to_string(report.DataStartSector)
                                               : std::string("not reported for the disk and floppy layouts"));
  }
}

// Writes the same facts as PrintPlain as one JSON object. Layout, data_area and data_start_sector
// are written as explicit nulls when absent, so those keys appear in every output.
void PrintJson(const MediumReport& report) {
  JsonObject device;
  device.Add("kind", report.DeviceKind)
      .Add("vendor", report.Device.Vendor)
      .Add("product", report.Device.Product)
      .Add("revision", report.Device.Revision)
      .Add("removable", report.Device.Removable);
  JsonObject driver;
  driver.Add("device_name", report.FilterName)
      .Add("version", report.DriverVersion)
      .Add("signature", report.Signature)
      .Add("revision", std::uint64_t{report.Revision});
  JsonObject out;
  out.Add("target", report.Target)
      .Add("target_type", report.BlockDevice ? "block device" : "image file")
      .Add("size_bytes", report.SizeBytes)
      .Add("encrypted", IsEncrypted(report.State))
      .Add("state", StateWord(report));
  const std::string layout = LayoutName(report.State);
  if (layout.empty()) out.Null("layout");
  else out.Add("layout", layout);
  out.Add("key_bits", report.KeyBits).Add("note", report.NotePresent);
  if (report.OpenView) {
    JsonObject view;
    view.Add("blocks", report.OpenView->Blocks)
        .Add("block_size", std::uint64_t{report.OpenView->BlockSize})
        .Add("bytes", report.OpenView->Bytes());
    out.Add("data_area", view);
    // Written only next to the data area, so a locked medium gives null here rather than 0.
    out.Add("data_start_sector", std::uint64_t{report.DataStartSector});
  } else {
    out.Null("data_area").Null("data_start_sector");
  }
  out.Add("device", device).Add("driver", driver).Print();
}

}  // namespace

// Examines first, then prints in one of two forms; --verbose affects only the plain form.
void RunInfo(const InfoOptions& options) {
  const MediumReport report = Examine(options);
  if (options.Json) PrintJson(report);
  else PrintPlain(report, options.Verbose);
}

// The success output is reached only after RequireEncrypted and UnlockWith both return for this
// medium and key.
void RunCheck(const CheckOptions& options) {
  const std::unique_ptr<OpenMedium> open = OpenExisting(options.Medium, false);
  MediumSession& session = *open->Session;
  RequireEncrypted(session, options.Medium.Target);
  UnlockWith(session, options.Medium.Key);
  const DriverInfo info = session.Info();
  // Unlike Examine, any KeySize other than 2, zero included, is reported as 128 bits.
  const std::uint64_t keyBits = info.KeySize == 2 ? 256 : 128;
  if (options.Json) {
    // "opens" is written as true because this line is reached only after unlocking returned.
    JsonObject().Add("target", options.Medium.Target).Add("opens", true).Add("key_bits", keyBits).Print();
    return;
  }
  Result(options.Medium, "the key opens " + options.Medium.Target + " (" + std::to_string(keyBits) + "-bit key)");
}

}  // namespace tarnwall
