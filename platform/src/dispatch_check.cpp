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
// One frame per call of a dispatch routine, found through the slot its IRP keeps for the stack
// location the routine was given. A location passed down unchanged (IoSkipCurrentIrpStackLocation)
// carries the frames of both drivers, which are judged by the same outcome. The open frames of a
// location form a chain from its slot, so a call allocates nothing unless its request outlives it.
// The completion walk takes a frame out of the chain when it passes the location: the request may
// be freed (and its memory reused) before the routine returns, so a routine that returns after
// its request completed is judged from its frame alone, without touching the IRP.
#include <cstdio>
#include <mutex>

#include "platform/src/internal.h"
#include "platform/src/table_lock.h"

namespace {

using standin::internal::DispatchFrame;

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

// Names what a frame that does not agree did wrong, and stops.
[[noreturn, gnu::cold, gnu::noinline]] void Condemn(const DispatchFrame& frame) {
  if (frame.ReturnedStatus == STATUS_PENDING) {
    Violation(frame, "returned STATUS_PENDING without marking the request pending");
  }
  if (frame.MarkedPending) {
    Violation(frame, "returned " + Hex(frame.ReturnedStatus) +
                         " for a request marked pending; it must return STATUS_PENDING");
  }
  Violation(frame, "returned " + Hex(frame.ReturnedStatus) + " for a request it completed with " +
                       Hex(frame.CompletedStatus));
}

// Judges a frame whose routine returned and whose location the walk passed.
void Judge(const DispatchFrame& frame) {
  if (!standin::internal::FrameAgrees(frame)) [[unlikely]] Condemn(frame);
}

// Puts `replacement` where `frame` stands in its location's chain; false when the frame is no
// longer there (the driver re-initialised the IRP under it).
bool Replace(DispatchFrame* frame, DispatchFrame* replacement) {
  DispatchFrame** link = frame->Slot;
  for (DispatchFrame* at = standin::internal::LoadFrameLink(link); at != frame;
       at = standin::internal::LoadFrameLink(link)) {
    if (!at) return false;
    link = &at->Next;
  }
  replacement->Next = standin::internal::LoadFrameLink(&frame->Next);
  standin::internal::StoreFrameLink(link, replacement);
  return true;
}

void Forget(DispatchFrame* frame) {
  if (frame->OnHeap) delete frame;
}

}  // namespace

namespace standin::internal {

TableLock dispatchFrameLock;
constinit thread_local DispatchFrame* framesOpenOnThread STANDIN_THREAD_STATE = nullptr;

void LinkFrameLocked(DispatchFrame& frame) {
  std::lock_guard lock(dispatchFrameLock);
  frame.Next = LoadFrameLink(frame.Slot);
  StoreFrameLink(frame.Slot, &frame);
}

void EndDispatchSlowly(DispatchFrame& frame, NTSTATUS returned) {
  std::lock_guard lock(dispatchFrameLock);
  frame.Returned = true;
  frame.ReturnedStatus = returned;
  if (frame.Completed) {
    Judge(frame);
    return;
  }
  if (frame.ReturnedStatus != STATUS_PENDING) {
    Violation(frame, "returned " + Hex(frame.ReturnedStatus) +
                         " for a request that is not complete; a request still in progress must be marked "
                         "pending and STATUS_PENDING returned");
  }
  // The request outlives the call: its frame waits on the heap for the completion walk.
  auto* kept = new DispatchFrame(frame);
  kept->OnHeap = true;
  if (!Replace(&frame, kept)) delete kept;
}

void CompleteFramesLocked(DispatchFrame** slot, NTSTATUS status, UCHAR control) {
  std::lock_guard lock(dispatchFrameLock);
  DispatchFrame* frame = LoadFrameLink(slot);
  StoreFrameLink(slot, nullptr);
  while (frame) {
    DispatchFrame* next = LoadFrameLink(&frame->Next);
    StoreFrameLink(&frame->Next, nullptr);
    frame->CompletedStatus = status;
    frame->MarkedPending = (control & SL_PENDING_RETURNED) != 0;
    // Read before the frame is marked completed: from then on its routine may return and its
    // stack frame end.
    const bool returned = frame->Returned;
    __atomic_store_n(&frame->Completed, true, __ATOMIC_RELEASE);
    if (returned) {
      Judge(*frame);
      Forget(frame);
    }
    frame = next;
  }
}

}  // namespace standin::internal
