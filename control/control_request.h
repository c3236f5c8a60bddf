// What every private control operation shares: access to the request's system buffer within the
// lengths the caller gave, the little-endian fields of the records, and completing the request.
#pragma once

#include "platform/wdm.h"

// The system buffer of a METHOD_BUFFERED request. The I/O manager allocates max(InputLength,
// OutputLength) bytes: a record is read only within InputLength and a reply written only within
// OutputLength, so that no access leaves the buffer and no reply is longer than the caller's room.
struct ControlBuffer {
  PUCHAR Data;        // the system buffer; null when both lengths are 0
  ULONG InputLength;  // bytes the caller supplied
  ULONG OutputLength; // bytes the caller can take back
};

// Any IRQL. The system buffer and lengths of irp's current stack location.
ControlBuffer GetControlBuffer(PIRP irp);

// Any IRQL. True when the caller supplied at least bytes bytes of record.
inline bool InputHolds(const ControlBuffer& buffer, ULONG bytes) {
  return buffer.Data != nullptr && buffer.InputLength >= bytes;
}

// Any IRQL. True when the caller has room for at least bytes bytes of reply.
inline bool OutputHolds(const ControlBuffer& buffer, ULONG bytes) {
  return bytes == 0 || (buffer.Data != nullptr && buffer.OutputLength >= bytes);
}

// Any IRQL. The 16- and 32-bit little-endian values at bytes.
inline USHORT LoadRecordLe16(const UCHAR* bytes) {
  return static_cast<USHORT>(bytes[0] | static_cast<USHORT>(bytes[1]) << 8);
}
inline ULONG LoadRecordLe32(const UCHAR* bytes) {
  return static_cast<ULONG>(bytes[0]) | static_cast<ULONG>(bytes[1]) << 8 | static_cast<ULONG>(bytes[2]) << 16 |
         static_cast<ULONG>(bytes[3]) << 24;
}
// Any IRQL. Writes value little-endian at bytes[0..3].
inline void StoreRecordLe32(UCHAR* bytes, ULONG value) {
  bytes[0] = static_cast<UCHAR>(value);
  bytes[1] = static_cast<UCHAR>(value >> 8);
  bytes[2] = static_cast<UCHAR>(value >> 16);
  bytes[3] = static_cast<UCHAR>(value >> 24);
}

// IRQL <= DISPATCH_LEVEL. Completes a private control request with status and information bytes
// of reply, with no priority boost, and returns status. The caller still holds irp's hold of the
// remove lock and gives it back after this.
NTSTATUS CompleteControlRequest(PIRP irp, NTSTATUS status, ULONG_PTR information);
