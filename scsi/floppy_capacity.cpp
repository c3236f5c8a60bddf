// BuildFloppyBootSector and ReadFormatCapacities.
#include "scsi/floppy_capacity.h"

#include "device/device_state.h"
#include "format/byte_order.h"
#include "format/floppy_boot_sector.h"
#include "format/floppy_geometry.h"
#include "scsi/lower_request.h"

namespace {

constexpr UCHAR FORMAT_CAPACITIES_BYTES = 12;
constexpr ULONG CAPACITY_LIST_LENGTH = 3;
constexpr ULONG CAPACITY_BLOCK_COUNT = 4;
constexpr ULONG CAPACITY_DESCRIPTOR_TYPE = 8;
constexpr ULONG CAPACITY_BLOCK_LENGTH = 9;
constexpr UCHAR DESCRIPTOR_TYPE_MASK = 0x03;
constexpr UCHAR DESCRIPTOR_FORMATTED = 0x02;
constexpr UCHAR DESCRIPTOR_NO_MEDIUM = 0x03;

// Records the capacity of a 12-byte READ FORMAT CAPACITIES answer; the status of the query.
NTSTATUS TakeFormatCapacities(FilterExtension* extension, const UCHAR* answer) {
  if (answer[CAPACITY_LIST_LENGTH] + 4U < FORMAT_CAPACITIES_BYTES) return STATUS_SUCCESS;
  switch (answer[CAPACITY_DESCRIPTOR_TYPE] & DESCRIPTOR_TYPE_MASK) {
    case DESCRIPTOR_FORMATTED:
      return RecordCapacity(extension, LoadBe32(answer + CAPACITY_BLOCK_COUNT), LoadBe24(answer + CAPACITY_BLOCK_LENGTH))
                 ? STATUS_SUCCESS
                 : STATUS_UNRECOGNIZED_MEDIA;
    case DESCRIPTOR_NO_MEDIUM:
      return STATUS_IO_DEVICE_ERROR;
    default:
      return STATUS_UNRECOGNIZED_MEDIA;
  }
}

}  // namespace

NTSTATUS ReadFormatCapacities(FilterExtension* extension) {
  extension->Flags2 &= static_cast<UCHAR>(~FLAG2_CAPACITY_KNOWN);
  auto* answer = static_cast<UCHAR*>(ExAllocatePoolWithTag(NonPagedPool, LOWER_MIN_BUFFER_BYTES, EncP));
  if (answer == nullptr) return STATUS_INSUFFICIENT_RESOURCES;
  RtlZeroMemory(answer, FORMAT_CAPACITIES_BYTES);
  const UCHAR cdb[10] = {SCSIOP_READ_FORMATTED_CAPACITY, 0, 0, 0, 0, 0, 0, 0, FORMAT_CAPACITIES_BYTES, 0};
  NTSTATUS status = SendSrbSynchronous(extension, cdb, sizeof cdb, SRB_FLAGS_DATA_IN, answer, FORMAT_CAPACITIES_BYTES);
  if (NT_SUCCESS(status)) status = TakeFormatCapacities(extension, answer);
  ExFreePoolWithTag(answer, EncP);
  return status;
}

NTSTATUS BuildFloppyBootSector(FilterExtension* extension, const FloppyGeometry** chosen) {
  if (chosen != nullptr) {
    *chosen = nullptr;
  }
  FloppyLayout& floppy = extension->Layout.Floppy;
  floppy.FloppyFormat = FLOPPY_CLASS_NONE;
  extension->Flags |= FLAG_FLOPPY;
  if ((extension->Flags2 & FLAG2_CAPACITY_KNOWN) == 0) {
    if (KeGetCurrentIrql() > PASSIVE_LEVEL) return STATUS_INVALID_LEVEL;
    const NTSTATUS status = ReadFormatCapacities(extension);
    if (!NT_SUCCESS(status)) return status;
    // An answer too short to carry a capacity leaves SectorCount and BlockSize as they were, which
    // may describe an earlier medium: no geometry can be trusted then.
    if ((extension->Flags2 & FLAG2_CAPACITY_KNOWN) == 0) return STATUS_UNRECOGNIZED_MEDIA;
  }
  const FloppyGeometry* geometry = FindFloppyGeometry(extension->BlockSize, extension->SectorCount);
  if (geometry == nullptr) return STATUS_UNRECOGNIZED_MEDIA;
  // Built aside and copied in, so that a read serving BootSector meanwhile never sees it zeroed.
  UCHAR sector[SECTOR_BYTES] = {};
  FillFloppyBootSector(sector, *geometry, extension->BlockSize, extension->SectorCount);
  RtlCopyMemory(floppy.BootSector, sector, SECTOR_BYTES);
  floppy.FloppyFormat = geometry->Class;
  floppy.BootSectorReady = 1;
  if (chosen != nullptr) {
    *chosen = geometry;
  }
  return STATUS_SUCCESS;
}
