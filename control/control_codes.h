// The private control interface of the filter as the management tool sees it: the nine control
// codes and the byte layout of their records. Every code is METHOD_BUFFERED, so a request's input
// and output share one system buffer of max(input, output) bytes; the layouts below describe that
// buffer before and after the call. All integers are little-endian.
//
// Calling order of the tool: SET_KEY_MASK with 16 random seed bytes (the mask is their MD5
// digest), then UNLOCK, ERASE_VOLUME or CREATE_VOLUME with the key XORed byte by byte with
// mask[i mod 16]; LOCK, GET_INFO, GET_DEVICE_NAME and the note codes need no key.
#pragma once

#include "platform/wdm.h"

// Device type FILE_DEVICE_UNKNOWN, METHOD_BUFFERED, FILE_ANY_ACCESS.
constexpr ULONG CryptvolCode(ULONG function) {
  return CTL_CODE(FILE_DEVICE_UNKNOWN, function, METHOD_BUFFERED, FILE_ANY_ACCESS);
}

constexpr ULONG IOCTL_CRYPTVOL_GET_INFO = CryptvolCode(0x901);         // in: u32 bytes wanted; out: CRYPTVOL_INFO
constexpr ULONG IOCTL_CRYPTVOL_GET_DEVICE_NAME = CryptvolCode(0x902);  // out: short name, UTF-16, NUL
constexpr ULONG IOCTL_CRYPTVOL_SET_KEY_MASK = CryptvolCode(0x910);     // in: CRYPTVOL_KEY_MASK_REQUEST
constexpr ULONG IOCTL_CRYPTVOL_CREATE_VOLUME = CryptvolCode(0x911);    // in: CRYPTVOL_CREATE_REQUEST
constexpr ULONG IOCTL_CRYPTVOL_ERASE_VOLUME = CryptvolCode(0x912);     // in: CRYPTVOL_KEY_REQUEST
constexpr ULONG IOCTL_CRYPTVOL_UNLOCK = CryptvolCode(0x913);           // in: CRYPTVOL_KEY_REQUEST
constexpr ULONG IOCTL_CRYPTVOL_LOCK = CryptvolCode(0x914);             // no record
constexpr ULONG IOCTL_CRYPTVOL_READ_NOTE = CryptvolCode(0x91E);        // in/out: CRYPTVOL_NOTE_BUFFER
constexpr ULONG IOCTL_CRYPTVOL_WRITE_NOTE = CryptvolCode(0x91F);       // in: CRYPTVOL_NOTE_BUFFER
static_assert(IOCTL_CRYPTVOL_GET_INFO == 0x00222404 && IOCTL_CRYPTVOL_WRITE_NOTE == 0x0022247C);

// Statuses of the control operations that the platform headers do not name.
constexpr NTSTATUS STATUS_WRONG_PASSWORD = MakeStatus(0xC000006A);  // the key does not open the medium

// The key-transfer mask and the keys.
constexpr ULONG KEY_MASK_BYTES = 16;     // MD5 digest of the seed
constexpr ULONG KEY_SEED_BYTES = 16;
constexpr ULONG KEY_BUFFER_BYTES = 32;   // a key as carried in the records: 16 or 32 significant bytes

// CRYPTVOL_KEY_MASK_REQUEST, 24 bytes.
constexpr ULONG KEY_MASK_REQUEST_SIZE = 0;    // u32, not checked
constexpr ULONG KEY_MASK_REQUEST_LENGTH = 4;  // u32, must be KEY_SEED_BYTES
constexpr ULONG KEY_MASK_REQUEST_SEED = 8;    // u8[16]
constexpr ULONG KEY_MASK_REQUEST_BYTES = 24;

// CRYPTVOL_KEY_REQUEST, 40 bytes (unlock and erase).
constexpr ULONG KEY_REQUEST_SIZE = 0;        // u32, must be KEY_REQUEST_BYTES
constexpr ULONG KEY_REQUEST_KEY_LENGTH = 4;  // u32, must be KEY_BUFFER_BYTES
constexpr ULONG KEY_REQUEST_MASKED_KEY = 8;  // u8[32]
constexpr ULONG KEY_REQUEST_BYTES = 40;

// CRYPTVOL_CREATE_REQUEST, 44 bytes.
constexpr ULONG CREATE_REQUEST_SIZE = 0;           // u32, must be CREATE_REQUEST_BYTES
constexpr ULONG CREATE_REQUEST_KEY_LENGTH = 4;     // u32, must be KEY_BUFFER_BYTES
constexpr ULONG CREATE_REQUEST_KEY_SIZE_CODE = 8;  // u16, KEY_SIZE_CODE_128 or KEY_SIZE_CODE_256
constexpr ULONG CREATE_REQUEST_RESERVED = 10;      // u16, not read
constexpr ULONG CREATE_REQUEST_MASKED_KEY = 12;    // u8[32]; 16 bytes taken for a 128-bit key
constexpr ULONG CREATE_REQUEST_BYTES = 44;
constexpr USHORT KEY_SIZE_CODE_128 = 2;
constexpr USHORT KEY_SIZE_CODE_256 = 4;

// CRYPTVOL_NOTE_BUFFER, 8 + 256 bytes.
constexpr ULONG NOTE_BUFFER_SIZE = 0;    // u32, not read
constexpr ULONG NOTE_BUFFER_LENGTH = 4;  // u32: read, bytes wanted (above 256 gives 256); write, bytes given
constexpr ULONG NOTE_BUFFER_DATA = 8;    // u8[256], the plain note
constexpr ULONG NOTE_BUFFER_HEADER_BYTES = 8;
constexpr ULONG NOTE_MAX_BYTES = 256;
constexpr ULONG NOTE_BUFFER_BYTES = NOTE_BUFFER_HEADER_BYTES + NOTE_MAX_BYTES;

// CRYPTVOL_INFO, 64 bytes, the reply of IOCTL_CRYPTVOL_GET_INFO.
constexpr ULONG INFO_SIZE = 0;               // u32, INFO_BYTES
constexpr ULONG INFO_DRIVER_VERSION = 4;     // u32, major in bits 31-24, minor 23-16, build 15-0
constexpr ULONG INFO_SIGNATURE = 8;          // char[8] "VX-GUARD", no terminator
constexpr ULONG INFO_REVISION = 16;          // u8, INFO_REVISION_VALUE
constexpr ULONG INFO_RESERVED = 17;          // u8, 0
constexpr ULONG INFO_STATE = 18;             // u8, the device state (STATE_*)
constexpr ULONG INFO_KEY_SIZE = 19;          // u8, 0 no key, 1 128-bit, 2 256-bit
constexpr ULONG INFO_MAX_KEY_BITS = 20;      // u32, 256
constexpr ULONG INFO_DATA_START_SECTOR = 24; // u32, first data sector in state 5, else 0
constexpr ULONG INFO_INQUIRY_DATA = 28;      // u8[36], the device's standard INQUIRY data
constexpr ULONG INFO_BYTES = 64;
constexpr ULONG INFO_REQUEST_BYTES = 4;      // the u32 of bytes wanted

constexpr ULONG DRIVER_VERSION = 0x020A006D;  // 2.10, build 109
constexpr UCHAR INFO_SIGNATURE_TEXT[8] = {'V', 'X', '-', 'G', 'U', 'A', 'R', 'D'};
constexpr UCHAR INFO_REVISION_VALUE = 6;
constexpr ULONG MAX_KEY_BITS = 256;

// SCSI pass-through: the 8 bytes directly behind the 44-byte header that exempt a request from the
// answers the filter gives while it announces a medium change. They count only when the sense area
// starts at PASS_THROUGH_MARKER_END or later, i.e. when the caller left room for them.
constexpr ULONG PASS_THROUGH_HEADER_BYTES = 44;
constexpr UCHAR PASS_THROUGH_MARKER[8] = {'I', 'g', 'N', 'o', 't', 'R', 'd', 'y'};
constexpr ULONG PASS_THROUGH_MARKER_END = PASS_THROUGH_HEADER_BYTES + sizeof(PASS_THROUGH_MARKER);
