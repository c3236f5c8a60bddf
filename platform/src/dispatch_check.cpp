// What a dispatch routine returns must agree with what it did with the request, both ways, as the
// platform's driver verifier checks it:
// - STATUS_PENDING only for a request marked pending at the routine's own location by the time the
//   completion walk passes that location;
// - any other status only for a request already completed past that location when the routine
//   returns, and then exactly the status it was completed with, with no pending mark.
// A request the routine leaves in progress but reports with a final status makes its caller go on
// as if it were done (a class driver would not wait for it); one it reports pending without the
// mark leaves the caller waiting for an event nobody sets. Either hangs or corrupts a real system.
//
// One frame per call of a dispatch routine, found by the stack location it was given. A location
// passed down unchanged (IoSkipCurrentIrpStackLocation) carries the frames of both drivers, which
// are judged by the same outcome; a location whose request completed and was reused at once (a new
// IRP at the same address) gets a new frame beside the finished one.
#include <cstdio>
#include <mutex>
#include <unordered_map>
#include <vector>

#include "platform/src/internal.h"

struct standin::internal::DispatchFrame {
  PIO_STACK_LOCATION Location;
  PDRIVER_OBJECT Driver;
  UCHAR Major;
  bool Returned = false;
  NTSTATUS ReturnedStatus = STATUS_SUCCESS;
  bool Completed = false;
  NTSTATUS CompletedStatus = STATUS_SUCCESS;
  bool MarkedPending = false;
};

namespace {

using standin::internal::DispatchFrame;

std::mutex frameMutex;
std::unordered_multimap<const IO_STACK_LOCATION*, DispatchFrame*> openFrames;

const char* MajorName(UCHAR major) {
  switch (major) {
    case IRP_MJ_CREATE: return "IRP_MJ_CREATE";
    case IRP_MJ_CLOSE: return "IRP_MJ_CLOSE";
    case IRP_MJ_READ: return "IRP_MJ_READ";
    case IRP_MJ_WRITE: return "IRP_MJ_WRITE";
    case IRP_MJ_FLUSH_BUFFERS: return "IRP_MJ_FLUSH_BUFFERS";
    case IRP_MJ_DEVICE_CONTROL: return "IRP_MJ_DEVICE_CONTROL";
    case IRP_MJ_SCSI: return "IRP_MJ_SCSI";
    case IRP_MJ_SHUTDOWN: return "IRP_MJ_SHUTDOWN";
    case IRP_MJ_CLEANUP: return "IRP_MJ_CLEANUP";
    case IRP_MJ_POWER: return "IRP_MJ_POWER";
    case IRP_MJ_SYSTEM_CONTROL: return "IRP_MJ_SYSTEM_CONTROL";
    case IRP_MJ_PNP: return "IRP_MJ_PNP";
    default: return "major function";
  }
}

std::string Hex(NTSTATUS status) {
  char text[16];
  std::snprintf(text, sizeof text, "0x%08X", static_cast<unsigned>(status));
  return text;
}

std::string Routine(const DispatchFrame& frame) {
  const UNICODE_STRING& name = frame.Driver->DriverName;
  const std::string driver = name.Length && name.Buffer
                                 ? standin::ToUtf8(std::u16string_view(name.Buffer, name.Length / sizeof(WCHAR)))
                                 : "an unnamed driver";
  return "the " + std::string(MajorName(frame.Major)) + " dispatch routine of " + driver;
}

[[noreturn]] void Violation(const DispatchFrame& frame, const std::string& what) {
  standin::BugCheck(DRIVER_VERIFIER_IOMANAGER_VIOLATION, Routine(frame) + " " + what);
}

// Judges a frame whose routine returned and whose location the walk passed.
void Judge(const DispatchFrame& frame) {
  if (frame.ReturnedStatus == STATUS_PENDING) {
    if (!frame.MarkedPending) Violation(frame, "returned STATUS_PENDING without marking the request pending");
    return;
  }
  if (frame.MarkedPending) {
    Violation(frame, "returned " + Hex(frame.ReturnedStatus) +
                         " for a request marked pending; it must return STATUS_PENDING");
  }
  if (frame.ReturnedStatus != frame.CompletedStatus) {
    Violation(frame, "returned " + Hex(frame.ReturnedStatus) + " for a request it completed with " +
                         Hex(frame.CompletedStatus));
  }
}

void Forget(DispatchFrame* frame) {
  auto [first, last] = openFrames.equal_range(frame->Location);
  for (auto entry = first; entry != last; ++entry) {
    if (entry->second == frame) {
      openFrames.erase(entry);
      break;
    }
  }
  delete frame;
}

}  // namespace

namespace standin::internal {

DispatchFrame* BeginDispatch(PIO_STACK_LOCATION location, PDEVICE_OBJECT device) {
  auto* frame = new DispatchFrame{location, device->DriverObject, location->MajorFunction};
  std::lock_guard lock(frameMutex);
  openFrames.emplace(location, frame);
  return frame;
}

void EndDispatch(DispatchFrame* frame, NTSTATUS returned) {
  std::lock_guard lock(frameMutex);
  frame->Returned = true;
  frame->ReturnedStatus = returned;
  if (frame->Completed) {
    Judge(*frame);
    Forget(frame);
    return;
  }
  if (returned != STATUS_PENDING) {
    Violation(*frame, "returned " + Hex(returned) +
                          " for a request that is not complete; a request still in progress must be marked "
                          "pending and STATUS_PENDING returned");
  }
}

void LocationCompleted(PIO_STACK_LOCATION location, NTSTATUS status, UCHAR control) {
  std::lock_guard lock(frameMutex);
  auto [first, last] = openFrames.equal_range(location);
  std::vector<DispatchFrame*> finished;
  for (auto entry = first; entry != last; ++entry) {
    DispatchFrame* frame = entry->second;
    if (frame->Completed) continue;
    frame->Completed = true;
    frame->CompletedStatus = status;
    frame->MarkedPending = (control & SL_PENDING_RETURNED) != 0;
    if (frame->Returned) finished.push_back(frame);
  }
  for (DispatchFrame* frame : finished) {
    Judge(*frame);
    Forget(frame);
  }
}

}  // namespace standin::internal
