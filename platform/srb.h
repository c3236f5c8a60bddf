// The storage stack's request block (SRB), its constants, the SCSI pass-through headers and the
// SCSI command and sense values shared by the filter and the simulated devices.
#pragma once

#include "platform/io.h"

struct SCSI_REQUEST_BLOCK {
  USHORT Length;
  UCHAR Function;
  UCHAR SrbStatus;
  UCHAR ScsiStatus;
  UCHAR PathId;
  UCHAR TargetId;
  UCHAR Lun;
  UCHAR QueueTag;
  UCHAR QueueAction;
  UCHAR CdbLength;
  UCHAR SenseInfoBufferLength;
  ULONG SrbFlags;
  ULONG DataTransferLength;
  ULONG TimeOutValue;
  PVOID DataBuffer;
  PVOID SenseInfoBuffer;
  SCSI_REQUEST_BLOCK* NextSrb;
  PVOID OriginalRequest;
  PVOID SrbExtension;
  ULONG QueueSortKey;
  UCHAR Cdb[16];
};
using PSCSI_REQUEST_BLOCK = SCSI_REQUEST_BLOCK*;

// The value a driver stores in Length: the record's size on the 32-bit platform.
constexpr USHORT SCSI_REQUEST_BLOCK_SIZE = 64;

// SRB functions.
constexpr UCHAR SRB_FUNCTION_EXECUTE_SCSI = 0x00;
constexpr UCHAR SRB_FUNCTION_CLAIM_DEVICE = 0x01;
constexpr UCHAR SRB_FUNCTION_RELEASE_QUEUE = 0x04;
constexpr UCHAR SRB_FUNCTION_RELEASE_DEVICE = 0x06;
constexpr UCHAR SRB_FUNCTION_SHUTDOWN = 0x07;
constexpr UCHAR SRB_FUNCTION_FLUSH = 0x08;
constexpr UCHAR SRB_FUNCTION_FLUSH_QUEUE = 0x15;

// SRB status; the top two bits are flags.
constexpr UCHAR SRB_STATUS_PENDING = 0x00;
constexpr UCHAR SRB_STATUS_SUCCESS = 0x01;
constexpr UCHAR SRB_STATUS_ABORTED = 0x02;
constexpr UCHAR SRB_STATUS_ERROR = 0x04;
constexpr UCHAR SRB_STATUS_BUSY = 0x05;
constexpr UCHAR SRB_STATUS_INVALID_REQUEST = 0x06;
constexpr UCHAR SRB_STATUS_NO_DEVICE = 0x08;
constexpr UCHAR SRB_STATUS_TIMEOUT = 0x09;
constexpr UCHAR SRB_STATUS_DATA_OVERRUN = 0x12;
constexpr UCHAR SRB_STATUS_REQUEST_FLUSHED = 0x16;
constexpr UCHAR SRB_STATUS_BAD_FUNCTION = 0x22;
constexpr UCHAR SRB_STATUS_QUEUE_FROZEN = 0x40;
constexpr UCHAR SRB_STATUS_AUTOSENSE_VALID = 0x80;
constexpr UCHAR SRB_STATUS(UCHAR status) { return static_cast<UCHAR>(status & 0x3F); }

// SRB flags.
constexpr ULONG SRB_FLAGS_QUEUE_ACTION_ENABLE = 0x00000002;
constexpr ULONG SRB_FLAGS_DISABLE_DISCONNECT = 0x00000004;
constexpr ULONG SRB_FLAGS_DISABLE_SYNCH_TRANSFER = 0x00000008;
constexpr ULONG SRB_FLAGS_BYPASS_FROZEN_QUEUE = 0x00000010;
constexpr ULONG SRB_FLAGS_DISABLE_AUTOSENSE = 0x00000020;
constexpr ULONG SRB_FLAGS_DATA_IN = 0x00000040;
constexpr ULONG SRB_FLAGS_DATA_OUT = 0x00000080;
constexpr ULONG SRB_FLAGS_NO_DATA_TRANSFER = 0x00000000;
constexpr ULONG SRB_FLAGS_UNSPECIFIED_DIRECTION = 0x000000C0;
constexpr ULONG SRB_FLAGS_NO_QUEUE_FREEZE = 0x00000100;
constexpr ULONG SRB_FLAGS_ADAPTER_CACHE_ENABLE = 0x00000200;
constexpr ULONG SRB_FLAGS_PORT_DRIVER_ALLOCSENSE = 0x00200000;

// Queue actions.
constexpr UCHAR SRB_SIMPLE_TAG_REQUEST = 0x20;

// SCSI status bytes.
constexpr UCHAR SCSISTAT_GOOD = 0x00;
constexpr UCHAR SCSISTAT_CHECK_CONDITION = 0x02;
constexpr UCHAR SCSISTAT_BUSY = 0x08;

// Sense keys.
constexpr UCHAR SCSI_SENSE_NO_SENSE = 0x00;
constexpr UCHAR SCSI_SENSE_RECOVERED_ERROR = 0x01;
constexpr UCHAR SCSI_SENSE_NOT_READY = 0x02;
constexpr UCHAR SCSI_SENSE_MEDIUM_ERROR = 0x03;
constexpr UCHAR SCSI_SENSE_HARDWARE_ERROR = 0x04;
constexpr UCHAR SCSI_SENSE_ILLEGAL_REQUEST = 0x05;
constexpr UCHAR SCSI_SENSE_UNIT_ATTENTION = 0x06;
constexpr UCHAR SCSI_SENSE_DATA_PROTECT = 0x07;

// Additional sense codes used in the tree.
constexpr UCHAR SCSI_ADSENSE_NO_SENSE = 0x00;
constexpr UCHAR SCSI_ADSENSE_LUN_NOT_READY = 0x04;
constexpr UCHAR SCSI_ADSENSE_UNRECOVERED_ERROR = 0x11;
constexpr UCHAR SCSI_ADSENSE_ILLEGAL_COMMAND = 0x20;
constexpr UCHAR SCSI_ADSENSE_ILLEGAL_BLOCK = 0x21;
constexpr UCHAR SCSI_ADSENSE_INVALID_CDB = 0x24;
constexpr UCHAR SCSI_ADSENSE_WRITE_PROTECT = 0x27;
constexpr UCHAR SCSI_ADSENSE_MEDIUM_CHANGED = 0x28;
constexpr UCHAR SCSI_ADSENSE_BUS_RESET = 0x29;
constexpr UCHAR SCSI_ADSENSE_FORMAT_COMMAND_FAILED = 0x31;
constexpr UCHAR SCSI_ADSENSE_NO_MEDIA_IN_DEVICE = 0x3A;

// Fixed-format sense data is at least 18 bytes.
constexpr ULONG SENSE_BUFFER_SIZE = 18;

// Operation codes (SPC, SBC, MMC) used in the tree.
constexpr UCHAR SCSIOP_TEST_UNIT_READY = 0x00;
constexpr UCHAR SCSIOP_REQUEST_SENSE = 0x03;
constexpr UCHAR SCSIOP_FORMAT_UNIT = 0x04;
constexpr UCHAR SCSIOP_READ6 = 0x08;
constexpr UCHAR SCSIOP_WRITE6 = 0x0A;
constexpr UCHAR SCSIOP_INQUIRY = 0x12;
constexpr UCHAR SCSIOP_MODE_SELECT = 0x15;
constexpr UCHAR SCSIOP_MODE_SENSE = 0x1A;
constexpr UCHAR SCSIOP_START_STOP_UNIT = 0x1B;
constexpr UCHAR SCSIOP_RECEIVE_DIAGNOSTIC = 0x1C;
constexpr UCHAR SCSIOP_MEDIUM_REMOVAL = 0x1E;
constexpr UCHAR SCSIOP_READ_FORMATTED_CAPACITY = 0x23;
constexpr UCHAR SCSIOP_READ_CAPACITY = 0x25;
constexpr UCHAR SCSIOP_READ = 0x28;
constexpr UCHAR SCSIOP_WRITE = 0x2A;
constexpr UCHAR SCSIOP_WRITE_VERIFY = 0x2E;
constexpr UCHAR SCSIOP_VERIFY = 0x2F;
constexpr UCHAR SCSIOP_SYNCHRONIZE_CACHE = 0x35;
constexpr UCHAR SCSIOP_GET_CONFIGURATION = 0x46;
constexpr UCHAR SCSIOP_GET_EVENT_STATUS = 0x4A;
constexpr UCHAR SCSIOP_READ_DISC_INFORMATION = 0x51;
constexpr UCHAR SCSIOP_MODE_SELECT10 = 0x55;
constexpr UCHAR SCSIOP_MODE_SENSE10 = 0x5A;
constexpr UCHAR SCSIOP_READ16 = 0x88;
constexpr UCHAR SCSIOP_WRITE16 = 0x8A;
constexpr UCHAR SCSIOP_READ12 = 0xA8;
constexpr UCHAR SCSIOP_WRITE12 = 0xAA;
constexpr UCHAR SCSIOP_MECHANISM_STATUS = 0xBD;

// Control codes of the storage stack.
constexpr ULONG IOCTL_SCSI_BASE = FILE_DEVICE_CONTROLLER;
constexpr ULONG IOCTL_SCSI_PASS_THROUGH = CTL_CODE(IOCTL_SCSI_BASE, 0x0401, METHOD_BUFFERED, FILE_READ_ACCESS | FILE_WRITE_ACCESS);
constexpr ULONG IOCTL_SCSI_PASS_THROUGH_DIRECT = CTL_CODE(IOCTL_SCSI_BASE, 0x0405, METHOD_BUFFERED, FILE_READ_ACCESS | FILE_WRITE_ACCESS);
static_assert(IOCTL_SCSI_PASS_THROUGH == 0x0004D004);
static_assert(IOCTL_SCSI_PASS_THROUGH_DIRECT == 0x0004D014);

constexpr UCHAR SCSI_IOCTL_DATA_OUT = 0;
constexpr UCHAR SCSI_IOCTL_DATA_IN = 1;
constexpr UCHAR SCSI_IOCTL_DATA_UNSPECIFIED = 2;

// Pass-through headers in the 32-bit platform's layout, as callers place them in the system
// buffer: 44 bytes each. DataBufferOffset is an offset into the system buffer; the direct form's
// DataBuffer is a 32-bit user address.
#pragma pack(push, 4)
struct SCSI_PASS_THROUGH {
  USHORT Length;
  UCHAR ScsiStatus;
  UCHAR PathId;
  UCHAR TargetId;
  UCHAR Lun;
  UCHAR CdbLength;
  UCHAR SenseInfoLength;
  UCHAR DataIn;
  ULONG DataTransferLength;
  ULONG TimeOutValue;
  ULONG DataBufferOffset;
  ULONG SenseInfoOffset;
  UCHAR Cdb[16];
};
struct SCSI_PASS_THROUGH_DIRECT {
  USHORT Length;
  UCHAR ScsiStatus;
  UCHAR PathId;
  UCHAR TargetId;
  UCHAR Lun;
  UCHAR CdbLength;
  UCHAR SenseInfoLength;
  UCHAR DataIn;
  ULONG DataTransferLength;
  ULONG TimeOutValue;
  ULONG DataBuffer;
  ULONG SenseInfoOffset;
  UCHAR Cdb[16];
};
#pragma pack(pop)
using PSCSI_PASS_THROUGH = SCSI_PASS_THROUGH*;
using PSCSI_PASS_THROUGH_DIRECT = SCSI_PASS_THROUGH_DIRECT*;
static_assert(sizeof(SCSI_PASS_THROUGH) == 44);
static_assert(sizeof(SCSI_PASS_THROUGH_DIRECT) == 44);
static_assert(offsetof(SCSI_PASS_THROUGH, Cdb) == 28);

// A user address of the simulated 32-bit user space, as carried in SCSI_PASS_THROUGH_DIRECT.
inline PVOID UserAddressToPointer(ULONG userAddress) {
  return reinterpret_cast<PVOID>(static_cast<ULONG_PTR>(userAddress));
}
