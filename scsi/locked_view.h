// The answers the filter gives in place of the device while a medium is locked or a medium change
// is being announced: synthetic check conditions with fixed-format sense data, the not-ready
// policy and the opcodes exempt from it, media-event answers, the rewrites that hide a locked medium
// in answers passed up (new-media events, current profiles), and the sense inspection applied to
// every completed request.
//
// Sense code: one 32-bit value, SCSI status << 24 | sense key << 16 | ASC << 8 | ASCQ.
#pragma once

#include "device/filter_extension.h"
#include "platform/wdm.h"
#include "scsi/request_view.h"

constexpr ULONG SENSE_CODE_MEDIUM_CHANGED = 0x02062800;     // UNIT ATTENTION 28/00
constexpr ULONG SENSE_CODE_FORMAT_FAILED = 0x02033101;      // MEDIUM ERROR 31/01
constexpr ULONG SENSE_CODE_NOT_READY_DISK = 0x02020403;     // NOT READY 04/03 (fixed disk layout)
constexpr ULONG SENSE_CODE_NOT_READY_NO_MEDIUM = 0x02023A00;  // NOT READY 3A/00

// Parts of a sense code.
constexpr UCHAR SenseCodeStatus(ULONG code) { return static_cast<UCHAR>(code >> 24); }
constexpr UCHAR SenseCodeKey(ULONG code) { return static_cast<UCHAR>(code >> 16); }
constexpr UCHAR SenseCodeAsc(ULONG code) { return static_cast<UCHAR>(code >> 8); }
constexpr UCHAR SenseCodeAscq(ULONG code) { return static_cast<UCHAR>(code); }
// ASC and ASCQ of a sense code as one 16-bit value (0x2800: medium may have changed).
constexpr USHORT SenseCodeCondition(ULONG code) { return static_cast<USHORT>(code); }
constexpr USHORT CONDITION_MEDIUM_CHANGED = 0x2800;
constexpr USHORT CONDITION_NO_MEDIUM = 0x3A00;

constexpr ULONG MEDIA_EVENT_BYTES = 8;
constexpr ULONG CONFIGURATION_HEADER_BYTES = 8;  // GET CONFIGURATION header; current profile at 6..7

// Any IRQL. True for the opcodes that a drive without a medium still executes, which are exempt
// from the not-ready answer and from the owed medium-change attention.
bool IsUsableWhileNotReady(UCHAR opcode);

// IRQL <= DISPATCH_LEVEL. Fills in irp (and its SRB or pass-through header) as a device answering
// CHECK CONDITION with senseCode would, and sets its status; the caller completes it. For REQUEST
// SENSE the sense data goes into the request's own data buffer and the request succeeds.
// Returns the status to complete with (status for an SRB, the request's own status for
// pass-through, STATUS_INSUFFICIENT_RESOURCES when REQUEST SENSE data cannot be mapped), or
// SCSI_NOT_HANDLED for INQUIRY, which is never answered synthetically.
NTSTATUS CompleteWithSense(FilterExtension* extension, PIRP irp, RequestView* view, ULONG senseCode,
                           NTSTATUS status);

// IRQL <= DISPATCH_LEVEL. Answers irp as a drive without a usable medium: NOT READY 04/03 with
// STATUS_DEVICE_NOT_READY for the disk layout on a fixed device, NOT READY 3A/00 with
// STATUS_IO_DEVICE_ERROR otherwise. SCSI_NOT_HANDLED for requests with the ignore-not-ready mark
// and for opcodes usable while not ready. The caller completes the request.
NTSTATUS FailNotReady(FilterExtension* extension, PIRP irp, RequestView* view);

// IRQL <= DISPATCH_LEVEL. Answers a read or write of an open medium that finds the key gone or
// changed since it was dispatched (a lock, a new key or a medium change came in between) with the
// not-ready answer FailNotReady gives, also for requests it would leave alone: their data was
// never ciphered with the medium's key and must not be handed on. The caller completes it.
NTSTATUS AnswerWithoutKey(FilterExtension* extension, PIRP irp, RequestView* view);

// IRQL <= DISPATCH_LEVEL. Answers a GET EVENT STATUS NOTIFICATION that asks for the media class
// with the filter's own 8-byte media event (see FillMediaEventStatus); the caller completes it.
// SCSI_NOT_HANDLED when the request does not ask for media events or has room for fewer than 8
// bytes; STATUS_INSUFFICIENT_RESOURCES when its buffer cannot be mapped.
NTSTATUS AnswerMediaEvent(FilterExtension* extension, PIRP irp, RequestView* view);

// Any IRQL. Counts one request or poll answered as if no medium were present: the countdown
// decreases while positive, and once it is 0 the host is owed the medium-change attention and the
// new-media event.
void CountMediumAbsentAnswer(FilterExtension* extension);

// Any IRQL. Adjusts the event code (byte 4) and media-present bit (byte 5) of an 8-byte media event
// answer at eventData to what the host is owed: a removal event, no medium while the countdown
// runs, then a new-media event; a locked medium is never present.
void FillMediaEventStatus(FilterExtension* extension, UCHAR* eventData);

// IRQL <= DISPATCH_LEVEL. The sense code of a completed request (its SCSI status, with key, ASC and
// ASCQ when autosense data is valid; 0 when it completed GOOD). A medium change or missing medium
// resets the medium state; on removable disks a medium that comes back turns the first good SRB
// into STATUS_VERIFY_REQUIRED.
ULONG InspectCompletionSense(FilterExtension* extension, PIRP irp, RequestView* view);

// Any IRQL. Clears a new-media event (event code 2 becomes 0, media present cleared) in GET EVENT
// STATUS NOTIFICATION data of valid bytes, limited to the length the data declares.
void HideNewMediaEvent(PUCHAR data, ULONG valid);

// Any IRQL. Clears the current profile (bytes 6 and 7) and the current bit of every profile
// descriptor of a GET CONFIGURATION answer, within valid bytes.
void HideCurrentProfile(PUCHAR data, ULONG valid);

// IRQL <= DISPATCH_LEVEL. Answers the request on whose behalf LBA 0 was just verified, when the
// medium turned out locked: GET CONFIGURATION data loses its current profile, GET EVENT STATUS
// NOTIFICATION data its new-media event, and any other request is answered not ready. The caller
// completes the request (STATUS_INSUFFICIENT_RESOURCES when its data cannot be mapped).
void AnswerLockedAfterVerify(FilterExtension* extension, PIRP irp, RequestView* view);
