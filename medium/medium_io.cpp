// READ CAPACITY, READ(10) and WRITE(10) through the synchronous request, with the sector cipher.
#include "medium/medium_io.h"

#include "crypto/sector_cipher.h"
#include "device/device_state.h"
#include "format/byte_order.h"
#include "scsi/lower_request.h"

namespace {

constexpr UCHAR READ_CAPACITY_BYTES = 8;
constexpr ULONG MAX_SECTORS_PER_COMMAND = 0xFFFF;  // the 16-bit count of a 10-byte CDB

// A 10-byte READ(10) or WRITE(10).
NTSTATUS TransferSectors(FilterExtension* extension, UCHAR opcode, ULONG requestFlags, ULONG firstSector,
                         ULONG count, PVOID buffer, ULONG length) {
  if (count > MAX_SECTORS_PER_COMMAND) return STATUS_INVALID_PARAMETER;
  UCHAR cdb[10] = {opcode};
  StoreBe32(cdb + 2, firstSector);
  StoreBe16(cdb + 7, count);
  return SendSrbSynchronous(extension, cdb, sizeof cdb, requestFlags, buffer, length);
}

// The bytes of count sectors, and the size of a work buffer for them: never below the filter's
// minimum transfer buffer, and enough for the sector cipher, which works in whole 512-byte groups.
// False when count sectors cannot be moved in one command or buffer.
bool WorkBufferSize(const FilterExtension* extension, ULONG count, ULONG* sectorBytes, ULONG* bufferBytes) {
  const ULONGLONG blockSize = extension->BlockSize;
  const ULONGLONG cipherStride = (blockSize + SECTOR_BYTES - 1) / SECTOR_BYTES * SECTOR_BYTES;
  const ULONGLONG bytes = count * blockSize;
  ULONGLONG buffer = count * cipherStride;
  if (count > MAX_SECTORS_PER_COMMAND || buffer > 0xFFFFFFFFULL) return false;
  if (buffer < LOWER_MIN_BUFFER_BYTES) buffer = LOWER_MIN_BUFFER_BYTES;
  *sectorBytes = static_cast<ULONG>(bytes);
  *bufferBytes = static_cast<ULONG>(buffer);
  return true;
}

// A zeroed work buffer for count sectors that holds at least length bytes, from the pool (the
// caller frees it with EncP); *sectorBytes is what the count sectors move on the device.
NTSTATUS AllocateWorkBuffer(const FilterExtension* extension, ULONG count, ULONG length, ULONG* sectorBytes,
                            UCHAR** work) {
  ULONG bufferBytes = 0;
  if (!WorkBufferSize(extension, count, sectorBytes, &bufferBytes) || length > *sectorBytes) {
    return STATUS_INVALID_PARAMETER;
  }
  *work = static_cast<UCHAR*>(ExAllocatePoolWithTag(NonPagedPool, bufferBytes, EncP));
  if (*work == nullptr) return STATUS_INSUFFICIENT_RESOURCES;
  RtlZeroMemory(*work, bufferBytes);
  return STATUS_SUCCESS;
}

}  // namespace

NTSTATUS ReadCapacity10(FilterExtension* extension) {
  auto* answer = static_cast<UCHAR*>(ExAllocatePoolWithTag(NonPagedPool, LOWER_MIN_BUFFER_BYTES, EncP));
  if (answer == nullptr) return STATUS_INSUFFICIENT_RESOURCES;
  RtlZeroMemory(answer, READ_CAPACITY_BYTES);
  const UCHAR cdb[10] = {SCSIOP_READ_CAPACITY};
  const NTSTATUS status = SendSrbSynchronous(extension, cdb, sizeof cdb, SRB_FLAGS_DATA_IN, answer,
                                             READ_CAPACITY_BYTES);
  const bool recorded = NT_SUCCESS(status) && RecordCapacity(extension, LoadBe32(answer) + 1, LoadBe32(answer + 4));
  ExFreePoolWithTag(answer, EncP);
  return NT_SUCCESS(status) && !recorded ? STATUS_UNRECOGNIZED_MEDIA : status;
}

NTSTATUS ReadSectors(FilterExtension* extension, ULONG firstSector, ULONG count, PVOID buffer, ULONG length) {
  return TransferSectors(extension, SCSIOP_READ, SRB_FLAGS_DATA_IN, firstSector, count, buffer, length);
}

NTSTATUS WriteSectors(FilterExtension* extension, ULONG firstSector, ULONG count, PVOID buffer, ULONG length) {
  return TransferSectors(extension, SCSIOP_WRITE, SRB_FLAGS_DATA_OUT, firstSector, count, buffer, length);
}

NTSTATUS ReadDecryptedSectors(FilterExtension* extension, ULONG firstSector, ULONG count, PVOID destination,
                              ULONG length, bool decrypt, ULONG firstPosition) {
  ULONG sectorBytes = 0;
  UCHAR* work = nullptr;
  const NTSTATUS allocated = AllocateWorkBuffer(extension, count, length, &sectorBytes, &work);
  if (!NT_SUCCESS(allocated)) return allocated;
  NTSTATUS status = ReadSectors(extension, firstSector, count, work, sectorBytes);
  if (NT_SUCCESS(status) && decrypt &&
      !SectorDecrypt(&extension->SectorCipher, work, firstPosition, count, extension->BlockSize)) {
    status = STATUS_DEVICE_NOT_READY;
  }
  if (NT_SUCCESS(status)) {
    RtlCopyMemory(destination, work, length);
  }
  ExFreePoolWithTag(work, EncP);
  return status;
}

NTSTATUS WriteEncryptedSectors(FilterExtension* extension, ULONG firstSector, ULONG count, const void* source,
                               ULONG length, bool encrypt, ULONG firstPosition) {
  ULONG sectorBytes = 0;
  UCHAR* work = nullptr;
  const NTSTATUS allocated = AllocateWorkBuffer(extension, count, length, &sectorBytes, &work);
  if (!NT_SUCCESS(allocated)) return allocated;
  if (source != nullptr) RtlCopyMemory(work, source, length);
  NTSTATUS status = STATUS_DEVICE_NOT_READY;
  if (!encrypt || SectorEncrypt(&extension->SectorCipher, work, work, firstPosition, count, extension->BlockSize)) {
    status = WriteSectors(extension, firstSector, count, work, sectorBytes);
  }
  ExFreePoolWithTag(work, EncP);
  return status;
}
