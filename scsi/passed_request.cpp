// OnPassedRequestComplete and its data hooks.
#include "scsi/passed_request.h"

#include "device/device_state.h"
#include "format/byte_order.h"
#include "scsi/buffer_mapping.h"
#include "scsi/floppy_capacity.h"
#include "scsi/locked_view.h"
#include "scsi/probe_sequence.h"

namespace {

constexpr USHORT PROFILE_NONE = 0x0000;
constexpr USHORT PROFILE_DVD_RAM = 0x0012;
constexpr ULONG CAPACITY_DESCRIPTOR_TYPE = 8;
constexpr UCHAR DESCRIPTOR_TYPE_MASK = 0x03;
constexpr UCHAR DESCRIPTOR_FORMATTED = 0x02;
constexpr UCHAR DESCRIPTOR_NO_MEDIUM = 0x03;
constexpr ULONG FORMAT_CAPACITY_MIN_BYTES = 12;
constexpr ULONG READ_CAPACITY_BYTES = 8;
constexpr UCHAR MEDIA_EVENT_CLASS = 0x04;
constexpr UCHAR EVENT_NEW_MEDIA = 2;
constexpr UCHAR EVENT_REMOVAL = 3;
constexpr UCHAR EVENT_MEDIA_CHANGED = 4;

// Limits valid to the length the answer itself declares: a length field of fieldBytes at offset 0
// counting the bytes after headerBytes. Only applied when the field itself came back.
ULONG DeclaredLength(const UCHAR* data, ULONG valid, ULONG fieldBytes, ULONG headerBytes) {
  // The size the answer declares is trusted only when the length field itself arrived; otherwise
  // valid stands as it is. The sum is 64-bit so that a 4-byte field of 0xFFFFFFFF plus its header
  // cannot wrap. Example: a 2-byte field holding 6 with a 2-byte header gives 8; with valid 20,
  // the result is 8.
  if (valid < fieldBytes) {
    return valid;
  }
  const ULONGLONG declared =
      static_cast<ULONGLONG>(fieldBytes == 4 ? LoadBe32(data) : LoadBe16(data)) + headerBytes;
  return declared < valid ? static_cast<ULONG>(declared) : valid;
}

// What the data hooks decided about the request.
struct Outcome {
  // The defaults mean no hook claimed the request: in a locked state it is then failed as not
  // ready, and no probe follows.
  bool Exempt = false;         // the locked view does not fail it
  bool ProbeMedium = false;    // a follow-up probe must finish it
  KPRIORITY Boost = 1;
};

void ApplyDataHooks(FilterExtension* extension, const RequestView* view, PUCHAR data, ULONG valid,
                    Outcome* outcome) {
  // READ FORMAT CAPACITIES and GET EVENT STATUS are always exempt, because their hooks rewrite the
  // answer for the locked view themselves. GET CONFIGURATION is exempt only on optical devices.
  // READ CAPACITY gets no exemption here; only the blank reads can give it one.
  switch (ViewOpcode(*view)) {
    case SCSIOP_READ_FORMATTED_CAPACITY:
      OnFormatCapacitiesData(extension, view, data, valid);
      outcome->Exempt = true;
      break;
    case SCSIOP_READ_CAPACITY:
      OnReadCapacityData(extension, data, valid);
      break;
    case SCSIOP_GET_CONFIGURATION:
      if (extension->Flags & FLAG_OPTICAL) {
        outcome->ProbeMedium = OnConfigurationData(extension, view, data, valid);
        outcome->Boost = IO_NO_INCREMENT;
        outcome->Exempt = true;
      }
      break;
    case SCSIOP_GET_EVENT_STATUS:
      outcome->ProbeMedium = OnEventStatusData(extension, view, data, valid);
      outcome->Exempt = true;
      break;
    default:
      break;
  }
}

// After a lock took effect on a write, the next reads see zeroed data and READ CAPACITY still
// answers, so that the file system above lets go of the volume quietly.
void ApplyBlankReads(FilterExtension* extension, const RequestView* view, PUCHAR data, ULONG length,
                     Outcome* outcome) {
  // Each read consumes one blank read, whether or not its buffer could be zeroed. Example: with a
  // count of 2, two reads come back zeroed as successes and the third is failed as not ready. READ
  // CAPACITY is exempt while the count lasts but does not consume it.
  if (!IsLockedState(extension->State) || extension->BlankReadCount == 0) {
    return;
  }
  const UCHAR opcode = ViewOpcode(*view);
  if (opcode == SCSIOP_READ6 || opcode == SCSIOP_READ || opcode == SCSIOP_READ12) {
    if (data != nullptr) {
      // length is the whole buffer, not just the transferred bytes, so no byte of it keeps the
      // device's data.
      RtlZeroMemory(data, length);
    }
    --extension->BlankReadCount;
    outcome->Exempt = true;
  } else if (opcode == SCSIOP_READ_CAPACITY) {
    outcome->Exempt = true;
  }
}

// Bytes the request returned, within its buffer and the mapping.
ULONG TransferredBytes(const RequestView* view, const BufferMapping* mapping) {
  // The length slot wins when present, then is clamped to the buffer and the mapping. Example:
  // slot 600, data length 512, mapping 4096 gives 512. An unmapped buffer gives 0.
  ULONG valid = view->TransferLengthSlot != nullptr ? *view->TransferLengthSlot : view->DataTransferLength;
  if (valid > view->DataTransferLength) valid = view->DataTransferLength;
  if (valid > mapping->Length) valid = mapping->Length;
  return mapping->Address != nullptr ? valid : 0;
}

// Returning STATUS_MORE_PROCESSING_REQUIRED after CompleteScsiRequest stops the I/O manager from
// going on with a request that is already completed.
NTSTATUS FinishPassed(FilterExtension* extension, PIRP irp, RequestView* view, KPRIORITY boost) {
  ReleaseViewBuffer(view);
  CompleteScsiRequest(extension, irp, boost);
  return STATUS_MORE_PROCESSING_REQUIRED;
}

// True when the data hooks or the blank reads may look at the answer's data. Most passed answers
// (the reads and writes of a plain medium among them) are left as they came, unmapped.
bool AnswerDataNeeded(const FilterExtension* extension, const RequestView* view) {
  // This must list every case that ApplyDataHooks and ApplyBlankReads act on. A case missing here
  // never has its data mapped, and its hook never runs.
  switch (ViewOpcode(*view)) {
    case SCSIOP_READ_FORMATTED_CAPACITY:
    case SCSIOP_READ_CAPACITY:
    case SCSIOP_GET_CONFIGURATION:
    case SCSIOP_GET_EVENT_STATUS:
      return true;
    case SCSIOP_READ6:
    case SCSIOP_READ:
    case SCSIOP_READ12:
      return IsLockedState(extension->State) && extension->BlankReadCount != 0;
    default:
      return false;
  }
}

// A good answer: data hooks, blank reads and the locked view's not-ready answer.
NTSTATUS PostProcessGoodAnswer(FilterExtension* extension, PIRP irp, RequestView* view, bool wasLocked) {
  // Here no hook runs, so the default Outcome (never exempt) decides: a request dispatched in a
  // locked state is failed as not ready.
  if (!AnswerDataNeeded(extension, view)) {
    const Outcome untouched;
    if (wasLocked && !untouched.Exempt) {
      FailNotReady(extension, irp, view);
    }
    return FinishPassed(extension, irp, view, untouched.Boost);
  }
  BufferMapping mapping;
  // The device succeeded, but without a mapping the hooks cannot keep the locked view, so the
  // request fails instead. The not-ready step is skipped.
  if (!MapRequestBuffer(irp, view, &mapping)) {
    irp->IoStatus.Status = STATUS_INSUFFICIENT_RESOURCES;
    irp->IoStatus.Information = 0;
    return FinishPassed(extension, irp, view, IO_NO_INCREMENT);
  }
  auto* data = static_cast<PUCHAR>(mapping.Address);
  const ULONG valid = TransferredBytes(view, &mapping);
  // The hooks see only the bytes that came back; the blank reads zero the whole buffer.
  const ULONG whole = view->DataTransferLength < mapping.Length ? view->DataTransferLength : mapping.Length;
  Outcome outcome;
  ApplyDataHooks(extension, view, data, valid, &outcome);
  ApplyBlankReads(extension, view, data, whole, &outcome);
  ReleaseBufferMapping(&mapping);
  if (wasLocked && !outcome.Exempt) {
    FailNotReady(extension, irp, view);
  }
  // Once the probe starts, it owns irp and the view's buffer and completes them at its end. If it
  // cannot start, StartProbe has put STATUS_INSUFFICIENT_RESOURCES on irp, and the request
  // finishes here with that status.
  if (outcome.ProbeMedium && StartMediumRecheck(extension, irp, view)) {
    return STATUS_MORE_PROCESSING_REQUIRED;
  }
  return FinishPassed(extension, irp, view, outcome.Boost);
}

}  // namespace

NTSTATUS OnPassedRequestComplete(PDEVICE_OBJECT deviceObject, PIRP irp, PVOID context) {
  (void)deviceObject;
  // The request came from above, so it has a stack location of its own to mark pending when the
  // lower driver pended.
  if (irp->PendingReturned) {
    IoMarkIrpPending(irp);
  }
  auto* passed = static_cast<PassedRequest*>(context);
  FilterExtension* extension = passed->Extension;
  // The view is copied out before the record goes back, so nothing reads the record after it is
  // freed.
  RequestView view = passed->View;
  FreeRequestRecord(extension, passed);
  // The locked state is taken before the sense inspection and the data hooks run. The not-ready
  // decision therefore follows the state in which the answer arrived.
  const bool wasLocked = IsLockedState(extension->State);
  const ULONG code = InspectCompletionSense(extension, irp, &view);
  // On an optical medium-changed condition the answer is not post-processed. The probe begins with
  // GET EVENT STATUS and completes the request itself.
  if ((extension->Flags & FLAG_OPTICAL) && SenseCodeCondition(code) == CONDITION_MEDIUM_CHANGED) {
    if (StartEventFollowUp(extension, irp, &view)) {
      return STATUS_MORE_PROCESSING_REQUIRED;
    }
    return FinishPassed(extension, irp, &view, IO_NO_INCREMENT);
  }
  const NTSTATUS status = irp->IoStatus.Status;
  // STATUS_BUFFER_OVERFLOW still returned data, so it counts as good. Any nonzero sense code skips
  // the hooks, even when the status is success.
  if ((!NT_SUCCESS(status) && status != STATUS_BUFFER_OVERFLOW) || code != 0) {
    return FinishPassed(extension, irp, &view, IO_NO_INCREMENT);
  }
  return PostProcessGoodAnswer(extension, irp, &view, wasLocked);
}

void OnReadCapacityData(FilterExtension* extension, PUCHAR data, ULONG valid) {
  if (data == nullptr || valid < READ_CAPACITY_BYTES) {
    return;
  }
  // The answer holds the last LBA, so the sector count is one more. Example: last LBA 0x3FFFF
  // gives 262144 sectors.
  if (!RecordCapacity(extension, LoadBe32(data) + 1, LoadBe32(data + 4))) {
    return;
  }
  const ULONG dataStart = extension->Layout.Disk.DataStartSector;
  // Checking SectorCount > dataStart keeps the subtraction from wrapping. Example: 1000 sectors
  // with data starting at 33 report last LBA 966, so only the 967 sectors from dataStart are
  // visible.
  if (extension->State == STATE_REMOVABLE_UNLOCKED && (extension->Flags & FLAG_FLOPPY) == 0 &&
      extension->SectorCount > dataStart) {
    StoreBe32(data, extension->SectorCount - dataStart - 1);
  }
}

void OnFormatCapacitiesData(FilterExtension* extension, const RequestView* view, PUCHAR data, ULONG valid) {
  if (data == nullptr) {
    return;
  }
  // Byte 3 is the capacity list length. Example: a length of 8 limits valid to 12 bytes, the
  // header plus one descriptor.
  if (valid >= 4) {
    const ULONG listed = static_cast<ULONG>(data[3]) + 4;
    valid = listed < valid ? listed : valid;
  }
  if (valid >= FORMAT_CAPACITY_MIN_BYTES &&
      (data[CAPACITY_DESCRIPTOR_TYPE] & DESCRIPTOR_TYPE_MASK) == DESCRIPTOR_FORMATTED) {
    // Offset 4 holds the current descriptor's 32-bit block count. Its block length is the 24-bit
    // value at bytes 9 to 11, after the type byte 8.
    const bool recorded = RecordCapacity(extension, LoadBe32(data + 4), LoadBe24(data + 9));
    if (recorded && (extension->Flags & FLAG_FLOPPY)) {
      BuildFloppyBootSector(extension);
    }
    const ULONG dataStart = extension->Layout.Disk.DataStartSector;
    if ((extension->Flags & FLAG_OPTICAL) && IsUnlockedState(extension->State) &&
        extension->SectorCount > dataStart) {
      // This field is a block count, not a last LBA, so unlike READ CAPACITY there is no -1.
      StoreBe32(data + 4, extension->SectorCount - dataStart);
    }
  }
  // This step runs even when the formatted-capacity check failed. valid > 8 makes sure byte 8
  // actually came back before it is overwritten.
  if (IsLockedState(extension->State) && (view->ViewFlags & VIEW_IGNORE_NOT_READY) == 0 &&
      valid > CAPACITY_DESCRIPTOR_TYPE) {
    data[CAPACITY_DESCRIPTOR_TYPE] = DESCRIPTOR_NO_MEDIUM;
  }
}

bool OnConfigurationData(FilterExtension* extension, const RequestView* view, PUCHAR data, ULONG valid) {
  if (data == nullptr) {
    return false;
  }
  // The 4-byte data length counts the bytes after itself, hence the 4-byte header.
  valid = DeclaredLength(data, valid, 4, 4);
  if (valid < CONFIGURATION_HEADER_BYTES) {
    return false;
  }
  // A DVD-RAM profile keeps the state as it is and asks for a probe only while the state is
  // undetermined, so a known medium is not probed again on every GET CONFIGURATION.
  extension->CurrentProfile = LoadBe16(data + 6);
  bool probe = false;
  if (extension->CurrentProfile == PROFILE_NONE) {
    SetDeviceState(extension, STATE_UNDETERMINED);
  } else if (extension->CurrentProfile != PROFILE_DVD_RAM) {
    SetDeviceState(extension, STATE_PLAIN);
  } else {
    probe = extension->State == STATE_UNDETERMINED;
  }
  // This checks the state as just set by this answer, not the state the request was dispatched in.
  if (IsLockedState(extension->State) && (view->ViewFlags & VIEW_IGNORE_NOT_READY) == 0) {
    HideCurrentProfile(data, valid);
  }
  return probe;
}

bool OnEventStatusData(FilterExtension* extension, const RequestView* view, PUCHAR data, ULONG valid) {
  if (data == nullptr) {
    return false;
  }
  valid = DeclaredLength(data, valid, 2, 2);
  // The notification class is in the low three bits of byte 2, and the event code is in the low
  // four bits of byte 4.
  if (valid < MEDIA_EVENT_BYTES || (data[2] & 0x07) != MEDIA_EVENT_CLASS) {
    return false;
  }
  const UCHAR eventCode = static_cast<UCHAR>(data[4] & 0x0F);
  // All three events reset the state, but only a new medium asks for a probe. After a removal or
  // change the state stays undetermined until a later answer settles it, and the data goes up
  // unrewritten.
  if (eventCode == EVENT_NEW_MEDIA || eventCode == EVENT_REMOVAL || eventCode == EVENT_MEDIA_CHANGED) {
    SetDeviceState(extension, STATE_UNDETERMINED);
    return eventCode == EVENT_NEW_MEDIA;
  }
  if ((view->ViewFlags & VIEW_IGNORE_NOT_READY) == 0) {
    FillMediaEventStatus(extension, data);
  }
  return false;
}
