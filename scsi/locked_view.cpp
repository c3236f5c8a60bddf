// Synthetic answers of the locked view, the rewrites that hide a locked medium in passed answers,
// and the sense inspection of completed requests.
#include "scsi/locked_view.h"

#include "device/device_state.h"
#include "device/header_sector.h"
#include "format/byte_order.h"
#include "scsi/buffer_mapping.h"

namespace {

// Fixed-format sense data fields.
constexpr UCHAR SENSE_CURRENT_FIXED = 0x70;
constexpr ULONG SENSE_RESPONSE_CODE = 0;
constexpr ULONG SENSE_KEY = 2;
constexpr ULONG SENSE_ADDITIONAL_LENGTH = 7;
// The additional length counts the bytes after byte 7, so 8 + 10 gives the 18 bytes of
// PASS_THROUGH_SENSE_BYTES.
constexpr UCHAR SENSE_ADDITIONAL_BYTES = 0x0A;
constexpr ULONG SENSE_ASC = 12;
constexpr ULONG SENSE_ASCQ = 13;
// Added to a pass-through header's SenseInfoOffset to give the Information value of a synthetic
// check condition.
constexpr ULONG PASS_THROUGH_SENSE_BYTES = 18;

// The I/O manager copies Information bytes of the system buffer back to a pass-through caller, so
// an answer the filter gives itself never claims more than the caller's output buffer holds.
ULONG_PTR WithinOutputBuffer(const RequestView* view, ULONGLONG bytes) {
  // Clamps to the caller's output length: 56 bytes against an OutputBufferLength of 40 gives 40.
  return bytes < view->OutputBufferLength ? static_cast<ULONG_PTR>(bytes) : view->OutputBufferLength;
}

// GET CONFIGURATION answer fields.
constexpr ULONG FEATURE_HEADER_BYTES = 4;
constexpr ULONG PROFILE_DESCRIPTOR_BYTES = 4;
constexpr UCHAR PROFILE_CURRENT = 0x01;
// Only this feature code has its descriptors walked by HideCurrentProfile.
constexpr USHORT FEATURE_PROFILE_LIST = 0x0000;

// Media event answer fields.
constexpr UCHAR MEDIA_CLASS_REQUESTED = 0x10;  // CDB byte 4
constexpr ULONG EVENT_CLASS_REQUEST_BYTE = 4;
constexpr UCHAR MEDIA_EVENT_HEADER[4] = {0x00, 0x06, 0x04, 0x10};
constexpr ULONG EVENT_CODE_BYTE = 4;
// Bit MEDIA_PRESENT of this byte tells whether a medium is in the drive, and every media-event
// rewrite below edits it.
constexpr ULONG MEDIA_STATUS_BYTE = 5;
constexpr UCHAR MEDIA_PRESENT = 0x02;
constexpr UCHAR MEDIA_NOTIFICATION_CLASS = 0x04;
constexpr UCHAR EVENT_NEW_MEDIA = 0x02;

// Writes fixed-format sense data for code into sense (length bytes), each field only where it fits.
void WriteFixedSense(PUCHAR sense, ULONG length, ULONG code) {
  // Zeroes the whole buffer and then writes only the fields whose offset lies inside it: with
  // length 8, the response code, key and additional length are written, and ASC (12) and ASCQ (13)
  // are dropped.
  RtlZeroMemory(sense, length);
  const struct {
    ULONG Offset;
    UCHAR Value;
  } fields[] = {{SENSE_RESPONSE_CODE, SENSE_CURRENT_FIXED},
                {SENSE_KEY, SenseCodeKey(code)},
                {SENSE_ADDITIONAL_LENGTH, SENSE_ADDITIONAL_BYTES},
                {SENSE_ASC, SenseCodeAsc(code)},
                {SENSE_ASCQ, SenseCodeAscq(code)}};
  for (const auto& field : fields) {
    if (length > field.Offset) {
      sense[field.Offset] = field.Value;
    }
  }
}

// REQUEST SENSE answered by the filter: the sense data is the request's own data, and the command
// itself succeeds, as on a device.
NTSTATUS AnswerRequestSense(PIRP irp, RequestView* view, ULONG senseCode) {
  // A failed mapping leaves nothing to release, and the classifier's Delivered treats
  // STATUS_INSUFFICIENT_RESOURCES as a sense answer that was not given.
  BufferMapping mapping;
  if (!MapRequestBuffer(irp, view, &mapping)) {
    irp->IoStatus.Status = STATUS_INSUFFICIENT_RESOURCES;
    irp->IoStatus.Information = 0;
    return STATUS_INSUFFICIENT_RESOURCES;
  }
  // Takes the smaller of the requested and the mapped lengths: 252 requested against an 18-byte
  // mapping writes 18 bytes.
  const ULONG length = view->DataTransferLength < mapping.Length ? view->DataTransferLength : mapping.Length;
  // Address is null when there was no MDL and the view's own DataBuffer is null; nothing is
  // written then, but an SRB still reports length bytes.
  if (mapping.Address != nullptr) {
    WriteFixedSense(static_cast<PUCHAR>(mapping.Address), length, senseCode);
  }
  ReleaseBufferMapping(&mapping);
  // An SRB gets a successful command with Information equal to the sense bytes written.
  if (view->Srb != nullptr) {
    view->Srb->SrbStatus = SRB_STATUS_SUCCESS;
    view->Srb->ScsiStatus = SCSISTAT_GOOD;
    irp->IoStatus.Status = STATUS_SUCCESS;
    irp->IoStatus.Information = length;
    return STATUS_SUCCESS;
  }
  // A pass-through request gets only a GOOD status byte, and the IRP status already there is
  // returned unchanged.
  if (view->ScsiStatusSlot != nullptr) {
    *view->ScsiStatusSlot = SCSISTAT_GOOD;
  }
  return irp->IoStatus.Status;
}

// The check condition itself, in the view's sense buffer and status byte.
NTSTATUS AnswerCheckCondition(PIRP irp, RequestView* view, ULONG senseCode, NTSTATUS status) {
  // Both a buffer and a nonzero length are needed before the sense is written or autosense is
  // claimed.
  const bool hasSense = view->SenseBuffer != nullptr && view->SenseLength != 0;
  if (view->Srb != nullptr) {
    UCHAR srbStatus = SRB_STATUS_ERROR;
    // Autosense is only claimed where there is a sense buffer the caller can read.
    if (hasSense) {
      srbStatus |= SRB_STATUS_AUTOSENSE_VALID;
    }
    // The queue is reported frozen unless the SRB asked for no freeze.
    if ((view->Srb->SrbFlags & SRB_FLAGS_NO_QUEUE_FREEZE) == 0) {
      srbStatus |= SRB_STATUS_QUEUE_FROZEN;
    }
    view->Srb->SrbStatus = srbStatus;
  }
  if (view->ScsiStatusSlot != nullptr) {
    *view->ScsiStatusSlot = SenseCodeStatus(senseCode);
  }
  if (hasSense) {
    WriteFixedSense(view->SenseBuffer, view->SenseLength, senseCode);
  }
  // Only SRBs take the status argument; a pass-through request keeps whatever IoStatus.Status
  // already holds.
  if (view->Srb != nullptr) {
    irp->IoStatus.Status = status;
    irp->IoStatus.Information = 0;
    return status;
  }
  // Information reaches the end of the 18 sense bytes so that the header and sense are copied
  // back: SenseInfoOffset 48 gives 66, clamped to OutputBufferLength.
  if (view->PassThrough != nullptr) {
    irp->IoStatus.Information =
        WithinOutputBuffer(view, ULONGLONG{view->PassThrough->SenseInfoOffset} + PASS_THROUGH_SENSE_BYTES);
  } else if (view->PassThroughDirect != nullptr) {
    irp->IoStatus.Information =
        WithinOutputBuffer(view, ULONGLONG{view->PassThroughDirect->SenseInfoOffset} + PASS_THROUGH_SENSE_BYTES);
  }
  return irp->IoStatus.Status;
}

// Reports the 8 bytes of a media event answered by the filter as the data the request moved.
void ReportMediaEventTransfer(PIRP irp, RequestView* view) {
  if (view->Srb != nullptr) {
    view->Srb->SrbStatus = SRB_STATUS_SUCCESS;
    view->Srb->ScsiStatus = SCSISTAT_GOOD;
    view->Srb->DataTransferLength = MEDIA_EVENT_BYTES;
    irp->IoStatus.Information = MEDIA_EVENT_BYTES;
  } else if (view->PassThrough != nullptr) {
    view->PassThrough->ScsiStatus = SCSISTAT_GOOD;
    view->PassThrough->DataTransferLength = MEDIA_EVENT_BYTES;
    // The event data sits in the system buffer at DataBufferOffset, so the copy-back must cover
    // its 8 bytes past that offset.
    irp->IoStatus.Information =
        WithinOutputBuffer(view, ULONGLONG{view->PassThrough->DataBufferOffset} + MEDIA_EVENT_BYTES);
  } else if (view->PassThroughDirect != nullptr) {
    view->PassThroughDirect->ScsiStatus = SCSISTAT_GOOD;
    view->PassThroughDirect->DataTransferLength = MEDIA_EVENT_BYTES;
    // A direct request's data goes straight to the caller's buffer, so Information runs only up to
    // the sense offset.
    irp->IoStatus.Information = WithinOutputBuffer(view, view->PassThroughDirect->SenseInfoOffset);
  }
  // Success is set even when the view carries neither an SRB nor a pass-through header.
  irp->IoStatus.Status = STATUS_SUCCESS;
}

// Where the sense data of a completed request is: its autosense buffer, or for REQUEST SENSE the
// data it returned.
struct CompletedSense {
  const UCHAR* Bytes;
  ULONG Length;
  // Status byte the device returned; it becomes the top byte of the code SenseCodeOf builds.
  UCHAR ScsiStatus;
  // Only SRB_STATUS_AUTOSENSE_VALID is tested, and without it Bytes is never read.
  UCHAR SrbStatus;
};

// Packs status, key, ASC and ASCQ into one ULONG from the high byte down: status 0x02 with key
// 0x03, ASC 0x11 and ASCQ 0x01 gives 0x02031101.
ULONG SenseCodeOf(const CompletedSense& sense) {
  ULONG code = static_cast<ULONG>(sense.ScsiStatus) << 24;
  // With bit 0 cleared, a status of 0 or 4 gives a code holding the status byte alone, as do an
  // unmarked autosense and missing bytes.
  const UCHAR status = static_cast<UCHAR>(sense.ScsiStatus & ~1U);
  if ((sense.SrbStatus & SRB_STATUS_AUTOSENSE_VALID) == 0 || status == 0 || status == 4 || sense.Bytes == nullptr) {
    return code;
  }
  // Each byte is read only when Length covers its offset: a 13-byte buffer gives key and ASC, and
  // its ASCQ stays 0.
  if (sense.Length > SENSE_KEY) code |= static_cast<ULONG>(sense.Bytes[SENSE_KEY]) << 16;
  if (sense.Length > SENSE_ASC) code |= static_cast<ULONG>(sense.Bytes[SENSE_ASC]) << 8;
  if (sense.Length > SENSE_ASCQ) code |= sense.Bytes[SENSE_ASCQ];
  return code;
}

// The sense code of a REQUEST SENSE, read from the data it returned (within the transferred bytes).
ULONG RequestSenseCode(PIRP irp, RequestView* view) {
  BufferMapping mapping;
  // A buffer that cannot be mapped gives code 0, the same as no sense at all.
  if (!MapRequestBuffer(irp, view, &mapping)) {
    return 0;
  }
  // Trims to the smallest of the requested length, the mapped length and the count the completed
  // request reports it moved.
  ULONG length = view->DataTransferLength < mapping.Length ? view->DataTransferLength : mapping.Length;
  if (view->TransferLengthSlot != nullptr && *view->TransferLengthSlot < length) {
    length = *view->TransferLengthSlot;
  }
  // The returned data is treated as valid autosense under CHECK CONDITION, so SenseCodeOf reads it
  // through the same path.
  const CompletedSense sense{static_cast<const UCHAR*>(mapping.Address), length, SCSISTAT_CHECK_CONDITION,
                             SRB_STATUS_AUTOSENSE_VALID};
  const ULONG code = SenseCodeOf(sense);
  // The code is taken before the release, because sense.Bytes points into the mapping.
  ReleaseBufferMapping(&mapping);
  return code;
}

// The sense bytes a pass-through request's header reports the device returned.
ULONG PassThroughSenseReturned(const RequestView* view) {
  if (view->PassThrough != nullptr) {
    return view->PassThrough->SenseInfoLength;
  }
  // Without either header no sense count is known, and 0 is returned.
  return view->PassThroughDirect != nullptr ? view->PassThroughDirect->SenseInfoLength : 0;
}

ULONG AutosenseCode(PIRP irp, const RequestView* view) {
  // Starts from the view's sense length and lowers it to the SRB's SenseInfoBufferLength when that
  // is smaller.
  ULONG length = view->SenseLength;
  if (view->Srb != nullptr && view->Srb->SenseInfoBufferLength < length) {
    length = view->Srb->SenseInfoBufferLength;
  }
  if (view->Srb == nullptr) {
    // A pass-through request the device refused holds only what its caller wrote in the status
    // and sense fields; one it carried out reports how much sense it returned.
    if (!NT_SUCCESS(irp->IoStatus.Status)) {
      return 0;
    }
    const ULONG returned = PassThroughSenseReturned(view);
    // For pass-through requests, only the sense bytes the header reports as returned are read.
    length = returned < length ? returned : length;
  }
  // A pass-through request has no SRB status and counts as valid autosense; with no status slot
  // its status is 0, and the code is then 0.
  const CompletedSense sense{view->SenseBuffer, length,
                             view->ScsiStatusSlot != nullptr ? *view->ScsiStatusSlot : UCHAR{0},
                             view->Srb != nullptr ? view->Srb->SrbStatus : SRB_STATUS_AUTOSENSE_VALID};
  return SenseCodeOf(sense);
}

// A removable disk that reported no medium and now answers without error has a medium again: the
// host must verify its volume.
void TrackMediumPresence(FilterExtension* extension, PIRP irp, const RequestView* view, USHORT condition) {
  // Only removable media that are not optical are tracked.
  const bool removableDisk =
      (extension->Flags & FLAG_REMOVABLE) != 0 && (extension->Flags & FLAG_OPTICAL) == 0;
  // Opcodes that succeed without a medium prove nothing about presence, so they leave the flag
  // alone.
  if (!removableDisk || IsUsableWhileNotReady(ViewOpcode(*view))) {
    return;
  }
  // Only an SRB's status is changed to STATUS_VERIFY_REQUIRED; a pass-through request keeps its
  // own status.
  if ((extension->Flags & FLAG_MEDIUM_ABSENT) && condition == 0 && view->Srb != nullptr) {
    irp->IoStatus.Status = STATUS_VERIFY_REQUIRED;
  }
  // Written only when it changes: completions on other processors share the byte without a lock.
  const bool absent = condition == CONDITION_NO_MEDIUM;
  if (((extension->Flags & FLAG_MEDIUM_ABSENT) != 0) != absent) {
    extension->Flags = static_cast<UCHAR>(absent ? extension->Flags | FLAG_MEDIUM_ABSENT
                                                 : extension->Flags & ~FLAG_MEDIUM_ABSENT);
  }
}

}  // namespace

// Rewrites a device's event answer so that a new-media event reads as no event with no medium
// present.
void HideNewMediaEvent(PUCHAR data, ULONG valid) {
  if (data == nullptr) {
    return;
  }
  if (valid >= 2) {
    // Trusts only the length the answer declares: bytes 0x00 0x06 declare 8 bytes, so a valid
    // count of 20 drops to 8.
    const ULONG declared = ((static_cast<ULONG>(data[0]) << 8) | data[1]) + 2;
    valid = declared < valid ? declared : valid;
  }
  // The rewrite needs the full 8 bytes, a notification class of 4 in the low three bits of byte 2,
  // and event code 2 in the low nibble of byte 4.
  if (valid >= MEDIA_EVENT_BYTES && (data[2] & 0x07) == MEDIA_NOTIFICATION_CLASS &&
      (data[EVENT_CODE_BYTE] & 0x0F) == EVENT_NEW_MEDIA) {
    // Keeps the high nibble of the event byte and zeroes the event code.
    data[EVENT_CODE_BYTE] = static_cast<UCHAR>(data[EVENT_CODE_BYTE] & 0xF0);
    data[MEDIA_STATUS_BYTE] = static_cast<UCHAR>(data[MEDIA_STATUS_BYTE] & ~MEDIA_PRESENT);
  }
}

void HideCurrentProfile(PUCHAR data, ULONG valid) {
  if (data == nullptr || valid < CONFIGURATION_HEADER_BYTES) {
    return;
  }
  // Header bytes 6 and 7 are zeroed whenever the header is present, before any feature is looked
  // at.
  data[6] = 0;
  data[7] = 0;
  ULONG feature = CONFIGURATION_HEADER_BYTES;
  // Each feature is a 4-byte header plus the length held in its byte 3: a feature at 8 with length
  // 8 ends at 20, where the next one starts.
  while (feature + FEATURE_HEADER_BYTES <= valid) {
    const USHORT code = LoadBe16(data + feature);
    const ULONG additional = data[feature + 3];
    const ULONG end = feature + FEATURE_HEADER_BYTES + additional;
    if (code == FEATURE_PROFILE_LIST && additional != 0) {
      // Descriptors are cleared only while they lie wholly within both the feature and the valid
      // bytes: a feature at 8 with length 8 yields descriptors at 12 and 16.
      for (ULONG profile = feature + FEATURE_HEADER_BYTES;
           profile + PROFILE_DESCRIPTOR_BYTES <= end && profile + PROFILE_DESCRIPTOR_BYTES <= valid;
           profile += PROFILE_DESCRIPTOR_BYTES) {
        // Clears PROFILE_CURRENT in byte 2 of each descriptor and leaves the rest of the byte.
        data[profile + 2] = static_cast<UCHAR>(data[profile + 2] & ~PROFILE_CURRENT);
      }
    }
    feature = end;
  }
}

// Opcodes that pass while the locked view reports no medium; FailNotReady, the classifier's
// ReportMediumChange and TrackMediumPresence all consult this list.
bool IsUsableWhileNotReady(UCHAR opcode) {
  switch (opcode) {
    case SCSIOP_INQUIRY:
    case SCSIOP_MODE_SENSE:
    case SCSIOP_START_STOP_UNIT:
    case SCSIOP_MEDIUM_REMOVAL:
    case SCSIOP_READ_FORMATTED_CAPACITY:
    case SCSIOP_GET_CONFIGURATION:
    case SCSIOP_GET_EVENT_STATUS:
    case 0x4F:
    case SCSIOP_MODE_SENSE10:
    case SCSIOP_MECHANISM_STATUS:
      return true;
    default:
      return false;
  }
}

NTSTATUS CompleteWithSense(FilterExtension* extension, PIRP irp, RequestView* view, ULONG senseCode,
                           NTSTATUS status) {
  (void)extension;
  const UCHAR opcode = ViewOpcode(*view);
  // INQUIRY is never answered synthetically, so a caller always gets SCSI_NOT_HANDLED back for it.
  if (opcode == SCSIOP_INQUIRY) {
    return SCSI_NOT_HANDLED;
  }
  // A REQUEST SENSE with code 0 falls through to a check condition instead of returning zeroed
  // sense data.
  if (opcode == SCSIOP_REQUEST_SENSE && senseCode != 0) {
    return AnswerRequestSense(irp, view, senseCode);
  }
  return AnswerCheckCondition(irp, view, senseCode, status);
}

NTSTATUS FailNotReady(FilterExtension* extension, PIRP irp, RequestView* view) {
  // Either case returns SCSI_NOT_HANDLED and leaves the request untouched for the caller to
  // forward.
  if ((view->ViewFlags & VIEW_IGNORE_NOT_READY) || IsUsableWhileNotReady(ViewOpcode(*view))) {
    return SCSI_NOT_HANDLED;
  }
  return AnswerWithoutKey(extension, irp, view);
}

NTSTATUS AnswerWithoutKey(FilterExtension* extension, PIRP irp, RequestView* view) {
  // A fixed disk that uses the disk layout reports a not-ready disk; removable and other media
  // report that no medium is present.
  if (UsesDiskLayout(extension) && (extension->Flags & FLAG_REMOVABLE) == 0) {
    return CompleteWithSense(extension, irp, view, SENSE_CODE_NOT_READY_DISK, STATUS_DEVICE_NOT_READY);
  }
  return CompleteWithSense(extension, irp, view, SENSE_CODE_NOT_READY_NO_MEDIUM, STATUS_IO_DEVICE_ERROR);
}

void CountMediumAbsentAnswer(FilterExtension* extension) {
  // Counts down and stops at zero; a call at 0 sets the flags at once. With a countdown of 2, the
  // first call leaves 1 and the second sets both flags.
  if (extension->MediaAbsentCountdown > 0) {
    --extension->MediaAbsentCountdown;
  }
  if (extension->MediaAbsentCountdown == 0) {
    extension->Flags = static_cast<UCHAR>(extension->Flags | FLAG_UNIT_ATTENTION | FLAG_NEW_MEDIA_EVENT);
  }
}

NTSTATUS AnswerMediaEvent(FilterExtension* extension, PIRP irp, RequestView* view) {
  const bool mediaRequested = view->CdbLength > EVENT_CLASS_REQUEST_BYTE &&
                              (view->Cdb[EVENT_CLASS_REQUEST_BYTE] & MEDIA_CLASS_REQUESTED) != 0;
  // Answers only when the CDB asks for the media class and the request moves at least 8 bytes;
  // otherwise the caller forwards it.
  if (view->DataTransferLength < MEDIA_EVENT_BYTES || !mediaRequested) {
    return SCSI_NOT_HANDLED;
  }
  BufferMapping mapping;
  const bool mapped = MapRequestBuffer(irp, view, &mapping);
  // A mapping shorter than the 8-byte answer is treated like a failed one.
  if (!mapped || mapping.Address == nullptr || mapping.Length < MEDIA_EVENT_BYTES) {
    // Only a successful mapping has a partial MDL to free.
    if (mapped) {
      ReleaseBufferMapping(&mapping);
    }
    irp->IoStatus.Status = STATUS_INSUFFICIENT_RESOURCES;
    irp->IoStatus.Information = 0;
    return STATUS_INSUFFICIENT_RESOURCES;
  }
  auto* data = static_cast<PUCHAR>(mapping.Address);
  // Only the first four bytes come from the fixed header; FillMediaEventStatus then edits bytes 4
  // and 5 in place.
  RtlCopyMemory(data, MEDIA_EVENT_HEADER, sizeof(MEDIA_EVENT_HEADER));
  FillMediaEventStatus(extension, data);
  ReleaseBufferMapping(&mapping);
  ReportMediaEventTransfer(irp, view);
  return STATUS_SUCCESS;
}

void FillMediaEventStatus(FilterExtension* extension, UCHAR* eventData) {
  // A pending removal event is reported first and cleared. Its event code bits end with the low
  // two set, and the presence bit is cleared.
  if (extension->Flags & FLAG_REMOVAL_EVENT) {
    eventData[EVENT_CODE_BYTE] = static_cast<UCHAR>((eventData[EVENT_CODE_BYTE] & 0xF3) | 0x03);
    eventData[MEDIA_STATUS_BYTE] = static_cast<UCHAR>(eventData[MEDIA_STATUS_BYTE] & ~MEDIA_PRESENT);
    extension->Flags = static_cast<UCHAR>(extension->Flags & ~FLAG_REMOVAL_EVENT);
  }
  // While the countdown runs, the medium reads as absent. When this call's count reaches zero it
  // sets FLAG_NEW_MEDIA_EVENT, so the next call reports the new medium: with a countdown of 1,
  // this answer shows no medium and the next one shows new media.
  if (extension->MediaAbsentCountdown != 0) {
    eventData[MEDIA_STATUS_BYTE] = static_cast<UCHAR>(eventData[MEDIA_STATUS_BYTE] & ~MEDIA_PRESENT);
    CountMediumAbsentAnswer(extension);
  } else if (extension->Flags & FLAG_NEW_MEDIA_EVENT) {
    // Sets the event code's low bits to 2 and the presence bit, then consumes the flag so that the
    // event is reported once.
    eventData[EVENT_CODE_BYTE] = static_cast<UCHAR>((eventData[EVENT_CODE_BYTE] & 0xF2) | 0x02);
    eventData[MEDIA_STATUS_BYTE] = static_cast<UCHAR>(eventData[MEDIA_STATUS_BYTE] | MEDIA_PRESENT);
    extension->Flags = static_cast<UCHAR>(extension->Flags & ~FLAG_NEW_MEDIA_EVENT);
  } else if (IsLockedState(extension->State)) {
    eventData[MEDIA_STATUS_BYTE] = static_cast<UCHAR>(eventData[MEDIA_STATUS_BYTE] & ~MEDIA_PRESENT);
  }
}

ULONG InspectCompletionSense(FilterExtension* extension, PIRP irp, RequestView* view) {
  // Nothing of a pass-through request the device refused is the device's, REQUEST SENSE data
  // included.
  const bool refusedPassThrough = view->Srb == nullptr && !NT_SUCCESS(irp->IoStatus.Status);
  // REQUEST SENSE is read from its returned data and other opcodes from autosense; a refused
  // pass-through REQUEST SENSE yields 0.
  const ULONG code = ViewOpcode(*view) != SCSIOP_REQUEST_SENSE ? AutosenseCode(irp, view)
                     : refusedPassThrough                       ? 0
                                                                : RequestSenseCode(irp, view);
  const USHORT condition = SenseCodeCondition(code);
  // A medium change or a missing medium drops the medium's state before presence is tracked.
  if (condition == CONDITION_MEDIUM_CHANGED || condition == CONDITION_NO_MEDIUM) {
    ResetMediumState(extension);
  }
  TrackMediumPresence(extension, irp, view, condition);
  return code;
}

void AnswerLockedAfterVerify(FilterExtension* extension, PIRP irp, RequestView* view) {
  const UCHAR opcode = ViewOpcode(*view);
  if (opcode != SCSIOP_GET_CONFIGURATION && opcode != SCSIOP_GET_EVENT_STATUS) {
    // For other opcodes the not-ready answer is written into the request; its result is ignored,
    // so an exempt opcode keeps the device's answer.
    FailNotReady(extension, irp, view);
    return;
  }
  BufferMapping mapping;
  // When the mapping fails, the request fails with STATUS_INSUFFICIENT_RESOURCES and the device's
  // data is left unhidden.
  if (!MapRequestBuffer(irp, view, &mapping)) {
    irp->IoStatus.Status = STATUS_INSUFFICIENT_RESOURCES;
    irp->IoStatus.Information = 0;
    return;
  }
  auto* data = static_cast<PUCHAR>(mapping.Address);
  // Hides only what the device returned: the smallest of the requested, the mapped and the
  // reported transfer lengths.
  ULONG valid = view->DataTransferLength < mapping.Length ? view->DataTransferLength : mapping.Length;
  if (view->TransferLengthSlot != nullptr && *view->TransferLengthSlot < valid) {
    valid = *view->TransferLengthSlot;
  }
  // With no address, valid becomes 0, so neither rewrite touches anything.
  if (data == nullptr) {
    valid = 0;
  }
  if (opcode == SCSIOP_GET_CONFIGURATION) {
    HideCurrentProfile(data, valid);
  } else {
    HideNewMediaEvent(data, valid);
  }
  ReleaseBufferMapping(&mapping);
}
