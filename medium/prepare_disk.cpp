// PrepareDiskMedium: the header inside a master boot record with one partition, and an empty
// master boot record as the encrypted logical sector 0.
#include "device/device_state.h"
#include "device/header_sector.h"
#include "device/key_check.h"
#include "format/byte_order.h"
#include "medium/medium_io.h"
#include "medium/prepare_header.h"
#include "medium/prepare_medium.h"

namespace {

constexpr UCHAR NOP = 0x90;
constexpr ULONG BOOT_CODE_BYTES = 16;  // EB FE, then NOPs up to the magic
constexpr UCHAR PARTITION_TYPE = 0x1D;
constexpr ULONG LARGE_DISK_BLOCKS = 2097152;  // from here on the geometry has 255 heads, 63 sectors
constexpr ULONG MAX_CYLINDER = 1023;

// The CHS geometry the partition entry is described in.
struct PartitionGeometry {
  UCHAR EndHead;
  UCHAR SectorsPerTrack;  // also the first sector of the partition
  ULONG BlocksPerCylinder;
};

PartitionGeometry GeometryFor(ULONG blocks) {
  if (blocks < LARGE_DISK_BLOCKS) return {0x3F, 32, 2016};
  return {0xFE, 63, 16002};
}

void StoreLe32(UCHAR* bytes, ULONG value) {
  StoreLe16(bytes, value);
  StoreLe16(bytes + 2, value >> 16);
}

// The first partition entry of a medium of `blocks` blocks (bytes 446 to 461).
void FillPartitionEntry(UCHAR* entry, ULONG blocks) {
  const PartitionGeometry geometry = GeometryFor(blocks);
  ULONG endCylinder = blocks / geometry.BlocksPerCylinder;
  if (endCylinder > MAX_CYLINDER) endCylinder = MAX_CYLINDER;
  entry[0] = 0x00;  // not active
  entry[1] = 0x01;  // start head 1
  entry[2] = 0x01;  // start sector 1, cylinder 0
  entry[3] = 0x00;
  entry[4] = PARTITION_TYPE;
  entry[5] = geometry.EndHead;
  entry[6] = static_cast<UCHAR>(geometry.SectorsPerTrack | (endCylinder >> 8) << 6);
  entry[7] = static_cast<UCHAR>(endCylinder);
  StoreLe32(entry + 8, geometry.SectorsPerTrack);
  StoreLe32(entry + 12, blocks - geometry.SectorsPerTrack);
}

void BuildDiskHeader(FilterExtension* extension) {
  UCHAR* header = extension->HeaderSector;
  RtlZeroMemory(header, SECTOR_BYTES);
  header[0] = 0xEB;
  header[1] = 0xFE;
  RtlFillMemory(header + 2, BOOT_CODE_BYTES - 2, NOP);
  RtlCopyMemory(header + DISK_HEADER_MAGIC, HEADER_MAGIC, HEADER_MAGIC_BYTES);
  extension->SectorCipher.HeaderFormat = HEADER_FORMAT_1;
  FillPartitionEntry(header + DISK_PARTITION_TABLE, extension->SectorCount);
  header[BOOT_SIGNATURE_OFFSET] = 0x55;
  header[BOOT_SIGNATURE_OFFSET + 1] = 0xAA;
  extension->Layout.Disk.DataStartSector = DISK_DATA_START;
  extension->FirstDataSectorValid = 0;
  StoreHeaderDigest(extension, DISK_PARTITION_TABLE, DISK_PARTITION_TABLE_BYTES, DISK_HEADER_DIGEST);
  BuildKeyCheckBlock(extension, header + DISK_HEADER_KEY_CHECK);
}

}  // namespace

NTSTATUS PrepareDiskMedium(FilterExtension* extension) {
  if (!IsPreparableBlockSize(extension->BlockSize) ||
      extension->SectorCount <= GeometryFor(extension->SectorCount).SectorsPerTrack) {
    return STATUS_UNRECOGNIZED_MEDIA;
  }
  // Room for the whole block 0 of media with larger blocks, before anything is written.
  NTSTATUS status = EnsureFirstDataTail(extension);
  if (!NT_SUCCESS(status)) return status;
  BuildDiskHeader(extension);
  // Through a zeroed work buffer of one whole block, so that media with blocks larger than the
  // header sector get a complete sector.
  status = WriteEncryptedSectors(extension, 0, 1, extension->HeaderSector, SECTOR_BYTES, false, 0);
  if (!NT_SUCCESS(status)) return status;
  UCHAR* emptyBootRecord = extension->Layout.Disk.FirstDataSector;
  RtlZeroMemory(emptyBootRecord, SECTOR_BYTES);
  emptyBootRecord[BOOT_SIGNATURE_OFFSET] = 0x55;
  emptyBootRecord[BOOT_SIGNATURE_OFFSET + 1] = 0xAA;
  // The rest of block 0 is zero, as the zeroed work buffer writes it.
  if (extension->FirstDataTail != nullptr) {
    RtlZeroMemory(extension->FirstDataTail, FIRST_DATA_TAIL_BYTES);
  }
  // A failure here leaves a header under the new key over a data area that is not readable under
  // it, so the preparation as a whole has failed.
  status = WriteEncryptedSectors(extension, DISK_DATA_START, 1, emptyBootRecord, SECTOR_BYTES, true, 0);
  return status;
}
