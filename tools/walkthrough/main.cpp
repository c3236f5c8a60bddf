// The main job until the management tool exists: builds a disk stack with the filter in it, walks
// a few requests through it and says what happens at each step, for a newcomer to the project.
#include <cstdio>
#include <string>
#include <vector>

#include "driver/driver_entry.h"
#include "driver/filter_extension.h"
#include "platform/harness.h"
#include "system/disk_stack.h"

namespace {

void Step(const char* text) { std::printf("\n== %s\n", text); }
void Say(const std::string& text) { std::printf("   %s\n", text.c_str()); }

std::string Hex(ULONG value) {
  char text[16];
  std::snprintf(text, sizeof text, "0x%08X", value);
  return text;
}

std::string Trimmed(const UCHAR* bytes, std::size_t length) {
  std::string text(reinterpret_cast<const char*>(bytes), length);
  while (!text.empty() && text.back() == ' ') text.pop_back();
  return text;
}

std::string Outcome(const sim::ScsiResult& result) {
  std::string text = "status " + Hex(static_cast<ULONG>(result.Status));
  text += NT_SUCCESS(result.Status) ? " (success)" : " (failure)";
  text += ", SRB status " + Hex(result.SrbStatusCode()) + ", " + std::to_string(result.DataTransferLength) +
          " bytes moved";
  return text;
}

void ShowFilterRecord(PDEVICE_OBJECT filter) {
  const FilterExtension* extension = GetFilterExtension(filter);
  Say("filter device: \\Device\\" + standin::ToUtf8(extension->DeviceName) + " (instance " +
      std::to_string(extension->Instance) + "), Plug and Play state " + std::to_string(extension->PnpState) +
      ", medium state " + std::to_string(extension->State));
}

int Walk() {
  Step("Loading the filter driver and building a disk stack over a simulated USB stick");
  sim::DiskStackOptions options;
  options.Device.Kind = sim::Personality::RemovableDisk;
  options.Filter = DriverEntry;
  sim::DiskStack stack(options);
  Say("the Plug and Play manager called DriverEntry, then AddDevice for the stick, then started it");
  Say("AddDevice returned " + Hex(static_cast<ULONG>(stack.AddDeviceStatus())) + ", start returned " +
      Hex(static_cast<ULONG>(stack.StartStatus())));
  Say("stack, top to bottom: class driver device -> filter device -> simulated device");
  ShowFilterRecord(stack.FilterDevice());
  Say(std::string("the name is published for the management tool: \\DosDevices\\... ") +
      (standin::ObjectNameExists(u"\\DosDevices\\Tarnwall_Filter_00") ? "exists" : "is missing"));

  Step("Asking the device who it is (INQUIRY through the whole stack)");
  std::vector<UCHAR> inquiry(36);
  sim::ScsiResult result = stack.Class().Command(sim::cdb::Inquiry(36), sim::DataDirection::In, inquiry);
  Say(Outcome(result));
  Say("vendor \"" + Trimmed(&inquiry[8], 8) + "\", product \"" + Trimmed(&inquiry[16], 16) + "\", removable: " +
      ((inquiry[1] & 0x80) ? "yes" : "no"));

  Step("Reading sector 0: the filter looks at it to decide what kind of medium this is");
  std::vector<UCHAR> first(512, 0);
  Say(Outcome(stack.Class().Read(0, 1, first)));
  ShowFilterRecord(stack.FilterDevice());
  Say("(state 1 means a plain medium without an encrypted header: its requests pass unchanged)");

  Step("Writing a sector and reading it back");
  std::vector<UCHAR> sector(512, 0);
  const std::string message = "Hello from the class driver, sector 100.";
  std::copy(message.begin(), message.end(), sector.begin());
  Say("write: " + Outcome(stack.Class().Write(100, 1, sector)));
  std::vector<UCHAR> back(512, 0xEE);
  Say("read:  " + Outcome(stack.Class().Read(100, 1, back)));
  Say(std::string("the data read back ") + (back == sector ? "matches" : "DOES NOT match") + " what was written");
  const std::vector<UCHAR> stored = stack.Device().ReadBlocks(100, 1);
  Say(std::string("the simulated medium holds ") + (stored == sector ? "the same plain bytes" : "other bytes"));

  Step("A request type the filter does not handle (flush) goes straight to the device");
  sim::PnpResult flush =
      sim::PnpManager::SendAndWait(stack.Stack().Top(), IRP_MJ_FLUSH_BUFFERS, 0, STATUS_SUCCESS, {});
  Say("the device's own answer came back unchanged: " + Hex(static_cast<ULONG>(flush.Status)));

  Step("Removing the stick");
  sim::PnpResult removal = stack.Remove();
  Say("removal returned " + Hex(static_cast<ULONG>(removal.Status)) + "; the filter deleted its link and device");
  Say(std::string("\\DosDevices\\Tarnwall_Filter_00 ") +
      (standin::ObjectNameExists(u"\\DosDevices\\Tarnwall_Filter_00") ? "still exists" : "is free again"));
  return 0;
}

}  // namespace

int main() {
  std::puts("Tarnwall walkthrough: the filter driver in the stand-in kernel, over a simulated disk.");
  standin::ResetWorld();
  const int exitCode = Walk();
  const std::string leaks = standin::LeakReport();
  Step("Checking that nothing was left behind");
  Say(leaks.empty() ? "no pool block, IRP, MDL or device object is outstanding" : "left behind: " + leaks);
  return leaks.empty() ? exitCode : 1;
}
