// ClassifyScsiRequest and ForwardWithCompletion.
#include "scsi/classify.h"

#include "device/device_state.h"
#include "device/request_records.h"
#include "scsi/locked_view.h"
#include "scsi/lower_request.h"
#include "scsi/media_paths.h"
#include "scsi/media_transfer.h"
#include "scsi/passed_request.h"
#include "scsi/uncarried_commands.h"

namespace {

constexpr int INQUIRY_ATTEMPTS = 5;
constexpr UCHAR INQUIRY_CDB[6] = {SCSIOP_INQUIRY, 0x00, 0x00, 0x00, INQUIRY_DATA_LENGTH, 0x00};
constexpr ULONG INQUIRY_REMOVABLE_BYTE = 1;
constexpr UCHAR INQUIRY_REMOVABLE_BIT = 0x80;
constexpr ULONG INQUIRY_PRODUCT = 16;
constexpr UCHAR FLOPPY_PRODUCT[7] = {'U', 'S', 'B', '-', 'F', 'D', 'U'};
constexpr UCHAR DIRECT_ACCESS_DEVICE = 0x00;
constexpr UCHAR OPTICAL_DEVICE = 0x05;

// Uncarried: moves medium blocks in a form the encrypting paths do not carry.
enum class OpClass { None, Format, Read, Write, Uncarried };

OpClass ClassOf(UCHAR opcode) {
  switch (opcode) {
    case SCSIOP_FORMAT_UNIT:
      return OpClass::Format;
    case SCSIOP_READ6:
    case SCSIOP_READ:
    case SCSIOP_READ12:
      return OpClass::Read;
    case SCSIOP_WRITE6:
    case SCSIOP_WRITE:
    case SCSIOP_WRITE_VERIFY:
    case SCSIOP_WRITE12:
      return OpClass::Write;
    default:
      return OpClass::None;
  }
}

OpClass ClassOfRequest(const FilterExtension* extension, const RequestView& view) {
  const OpClass byOpcode = ClassOf(ViewOpcode(view));
  if (byOpcode == OpClass::None && MovesBlocksPastTheCipher(view, (extension->Flags & FLAG_OPTICAL) != 0)) {
    return OpClass::Uncarried;
  }
  return byOpcode;
}

// Fetches the device's INQUIRY data once, and derives the device bits of Flags from it.
void CaptureInquiry(FilterExtension* extension) {
  for (int attempt = 0; attempt < INQUIRY_ATTEMPTS; ++attempt) {
    if (NT_SUCCESS(SendSrbSynchronous(extension, INQUIRY_CDB, sizeof(INQUIRY_CDB), SRB_FLAGS_DATA_IN,
                                      extension->InquiryData, INQUIRY_DATA_LENGTH))) {
      break;
    }
  }
  const UCHAR* inquiry = extension->InquiryData;
  UCHAR flags = static_cast<UCHAR>(extension->Flags & ~FLAG_REMOVABLE);
  if (inquiry[INQUIRY_REMOVABLE_BYTE] & INQUIRY_REMOVABLE_BIT) {
    flags |= FLAG_REMOVABLE;
  }
  if (inquiry[0] == DIRECT_ACCESS_DEVICE && (flags & FLAG_REMOVABLE) &&
      RtlEqualMemory(inquiry + INQUIRY_PRODUCT, FLOPPY_PRODUCT, sizeof(FLOPPY_PRODUCT))) {
    flags |= FLAG_FLOPPY;
  }
  if (inquiry[0] == OPTICAL_DEVICE) {
    flags |= FLAG_OPTICAL;
  }
  extension->Flags = flags;
}

// True when a synthetic answer reached the request. An answer that could not be written (no pool
// to map a REQUEST SENSE buffer) leaves the announcement owed, so the host still gets to see it.
bool Delivered(NTSTATUS answer) { return answer != SCSI_NOT_HANDLED && answer != STATUS_INSUFFICIENT_RESOURCES; }

// Completes a request the locked view answered, when it answered it.
NTSTATUS CompleteAnswered(FilterExtension* extension, PIRP irp, RequestView* view, NTSTATUS answer) {
  if (answer != SCSI_NOT_HANDLED) {
    ReleaseViewBuffer(view);
    CompleteScsiRequest(extension, irp, IO_NO_INCREMENT);
  }
  return answer;
}

// The answers owed while a medium change is being announced: the new-media event, the one UNIT
// ATTENTION, and the requests that still see no medium. SCSI_NOT_HANDLED when none applies.
NTSTATUS ReportMediumChange(FilterExtension* extension, PIRP irp, RequestView* view, UCHAR opcode) {
  if ((extension->Flags & FLAG_NEW_MEDIA_EVENT) && opcode == SCSIOP_GET_EVENT_STATUS) {
    return CompleteAnswered(extension, irp, view, AnswerMediaEvent(extension, irp, view));
  }
  if (extension->Flags & FLAG_UNIT_ATTENTION) {
    if (IsUsableWhileNotReady(opcode)) {
      return SCSI_NOT_HANDLED;
    }
    const NTSTATUS answer =
        CompleteWithSense(extension, irp, view, SENSE_CODE_MEDIUM_CHANGED, STATUS_VERIFY_REQUIRED);
    if (Delivered(answer)) {
      extension->Flags = static_cast<UCHAR>(extension->Flags & ~FLAG_UNIT_ATTENTION);
      extension->MediaAbsentCountdown = 0;
    }
    return CompleteAnswered(extension, irp, view, answer);
  }
  if (extension->MediaAbsentCountdown != 0) {
    if (opcode == SCSIOP_GET_EVENT_STATUS) {
      return CompleteAnswered(extension, irp, view, AnswerMediaEvent(extension, irp, view));
    }
    const NTSTATUS answer = FailNotReady(extension, irp, view);
    if (Delivered(answer)) {
      CountMediumAbsentAnswer(extension);
    }
    return CompleteAnswered(extension, irp, view, answer);
  }
  return SCSI_NOT_HANDLED;
}

// FailNotReady, completing the request when it answered; forwards it otherwise.
NTSTATUS FailNotReadyOrForward(FilterExtension* extension, PIRP irp, RequestView* view) {
  const NTSTATUS answer = CompleteAnswered(extension, irp, view, FailNotReady(extension, irp, view));
  return answer != SCSI_NOT_HANDLED ? answer : ForwardWithCompletion(extension, irp, view);
}

// FORMAT UNIT on an open medium would destroy it: refused as a failed format.
NTSTATUS RefuseFormat(FilterExtension* extension, PIRP irp, RequestView* view) {
  const NTSTATUS answer =
      CompleteWithSense(extension, irp, view, SENSE_CODE_FORMAT_FAILED, STATUS_IO_DEVICE_ERROR);
  return CompleteAnswered(extension, irp, view, answer);
}

// A command that would move an encrypted medium's blocks past the cipher is answered as a device
// that does not know it; hosts then fall back to the forms the filter carries.
NTSTATUS RefuseUncarried(FilterExtension* extension, PIRP irp, RequestView* view) {
  const NTSTATUS answer =
      CompleteWithSense(extension, irp, view, SENSE_CODE_INVALID_OPCODE, STATUS_IO_DEVICE_ERROR);
  return CompleteAnswered(extension, irp, view, answer);
}

NTSTATUS RouteOpenMedium(FilterExtension* extension, PIRP irp, RequestView* view, OpClass opClass) {
  const UCHAR state = extension->State;
  if (opClass == OpClass::Format) {
    return RefuseFormat(extension, irp, view);
  }
  if (opClass == OpClass::Read) {
    return state == STATE_DISK_UNLOCKED      ? ReadDisk(extension, irp, view)
           : state == STATE_REMOVABLE_UNLOCKED ? ReadRemovable(extension, irp, view)
                                               : ReadFloppy(extension, irp, view);
  }
  return state == STATE_DISK_UNLOCKED      ? WriteDisk(extension, irp, view)
         : state == STATE_REMOVABLE_UNLOCKED ? WriteRemovable(extension, irp, view)
                                             : WriteFloppy(extension, irp, view);
}

NTSTATUS RouteByState(FilterExtension* extension, PIRP irp, RequestView* view, OpClass opClass) {
  const UCHAR state = extension->State;
  if (opClass == OpClass::None) {
    return ForwardWithCompletion(extension, irp, view);
  }
  if (opClass == OpClass::Uncarried) {
    return IsLockedState(state) || IsUnlockedState(state) ? RefuseUncarried(extension, irp, view)
                                                          : ForwardWithCompletion(extension, irp, view);
  }
  if (state == STATE_UNDETERMINED) {
    if (opClass == OpClass::Read) {
      return ReadUndetermined(extension, irp, view);
    }
    return opClass == OpClass::Write ? FailNotReadyOrForward(extension, irp, view)
                                     : ForwardWithCompletion(extension, irp, view);
  }
  if (IsLockedState(state)) {
    return opClass == OpClass::Read ? ForwardWithCompletion(extension, irp, view)
                                    : FailNotReadyOrForward(extension, irp, view);
  }
  if (IsUnlockedState(state)) {
    return RouteOpenMedium(extension, irp, view, opClass);
  }
  return ForwardWithCompletion(extension, irp, view);
}

}  // namespace

NTSTATUS ClassifyScsiRequest(FilterExtension* extension, PIRP irp, RequestView* view) {
  irp->IoStatus.Status = STATUS_SUCCESS;
  if (extension->InquiryData[0] == INQUIRY_NOT_FETCHED && KeGetCurrentIrql() == PASSIVE_LEVEL) {
    CaptureInquiry(extension);
  }
  // Read before the state: any change made from here on moves it, and the data paths check it.
  view->KeyGeneration = ReadKeyGeneration(extension);
  const UCHAR opcode = ViewOpcode(*view);
  if (opcode == SCSIOP_INQUIRY) {
    return ForwardWithCompletion(extension, irp, view);
  }
  if ((view->ViewFlags & VIEW_IGNORE_NOT_READY) == 0) {
    const NTSTATUS answer = ReportMediumChange(extension, irp, view, opcode);
    if (answer != SCSI_NOT_HANDLED) {
      return answer;
    }
  }
  if (extension->State == STATE_PLAIN) {
    return ForwardWithCompletion(extension, irp, view);
  }
  return RouteByState(extension, irp, view, ClassOfRequest(extension, *view));
}

NTSTATUS ForwardWithCompletion(FilterExtension* extension, PIRP irp, RequestView* view) {
  auto* passed = static_cast<PassedRequest*>(AllocateRequestRecord(extension));
  if (passed == nullptr) {
    return FailScsiRequest(extension, irp, view, STATUS_INSUFFICIENT_RESOURCES);
  }
  passed->Extension = extension;
  passed->View = *view;
  return ForwardWithRoutine(extension, irp, OnPassedRequestComplete, passed);
}
