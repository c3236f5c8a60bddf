// FilterExtension: the per-device record of the filter, allocated by the platform as the device
// extension of the filter device object and shared by every routine of the driver without a lock.
// It is zero-filled when the device is created and lives exactly as long as the device object.
#pragma once

#include <cstddef>

#include "crypto/cipher_context.h"
#include "device/device_name.h"
#include "format/sector.h"
#include "platform/wdm.h"

// Pool tags, as the platform stores them (the bytes E n c S / E n c P in memory).
constexpr ULONG EncS = 0x53636E45;  // every record the filter allocates
constexpr ULONG EncP = 0x50636E45;  // data buffers of the filter's own transfers, bounce buffers

// Medium states (State). Even states 2, 4, 6 are locked, odd states 3, 5, 7 open.
constexpr UCHAR STATE_UNDETERMINED = 0;        // no medium recognised yet; the next reads decide
constexpr UCHAR STATE_PLAIN = 1;               // no valid header: every request passes unchanged
constexpr UCHAR STATE_DISK_LOCKED = 2;         // disk layout, no key loaded
constexpr UCHAR STATE_DISK_UNLOCKED = 3;       // disk layout, logical sector 0 at DataStartSector
constexpr UCHAR STATE_REMOVABLE_LOCKED = 4;    // removable layout, no key loaded
constexpr UCHAR STATE_REMOVABLE_UNLOCKED = 5;  // removable layout, sector n at n + DataStartSector
constexpr UCHAR STATE_FLOPPY_LOCKED = 6;       // floppy layout, no key loaded
constexpr UCHAR STATE_FLOPPY_UNLOCKED = 7;     // floppy layout, sector 0 served from BootSector

// Flags bits. The low three describe the device and survive a medium reset.
constexpr UCHAR FLAG_REMOVABLE = 0x01;         // INQUIRY reports a removable medium
constexpr UCHAR FLAG_FLOPPY = 0x02;            // removable direct-access "USB-FDU" floppy unit
constexpr UCHAR FLAG_OPTICAL = 0x04;           // INQUIRY peripheral device type 5 (CD/DVD)
constexpr UCHAR FLAG_MEDIUM_ABSENT = 0x08;     // the last sense data reported no medium
constexpr UCHAR FLAG_EVENTS_SUPPORTED = 0x10;  // the device answered the event-status probe
constexpr UCHAR FLAG_UNIT_ATTENTION = 0x20;    // the next request is answered UNIT ATTENTION
constexpr UCHAR FLAG_NEW_MEDIA_EVENT = 0x40;   // a new-medium event is owed
constexpr UCHAR FLAG_REMOVAL_EVENT = 0x80;     // a medium-removal event is owed

// Flags2 bits.
constexpr UCHAR FLAG2_LOCK_PENDING = 0x01;    // a deferred lock waits for the next write of sector 0
constexpr UCHAR FLAG2_CAPACITY_KNOWN = 0x02;  // SectorCount and BlockSize describe the present medium

// Plug and Play states (PnpState, PreviousPnpState). Value 3 is not used.
constexpr ULONG PNP_NOT_STARTED = 0;
constexpr ULONG PNP_STARTED = 1;
constexpr ULONG PNP_STOPPED = 2;  // stop requested or stopped
constexpr ULONG PNP_REMOVE_PENDING = 4;
constexpr ULONG PNP_SURPRISE_REMOVED = 5;
constexpr ULONG PNP_REMOVED = 6;

constexpr ULONG INQUIRY_DATA_LENGTH = 36;
constexpr UCHAR INQUIRY_NOT_FETCHED = 0xFF;  // InquiryData byte 0 until the data has been fetched

// Disk and removable layouts: where logical sector 0 lives, and its plain image (disk layout).
struct DiskLayout {
  ULONG DataStartSector;                 // physical LBA of the encrypted image of logical sector 0
  UCHAR FirstDataSector[SECTOR_BYTES];   // plain image of logical sector 0 (disk layout)
};

// Floppy layout: the synthetic boot sector presented as logical sector 0.
struct FloppyLayout {
  UCHAR BootSectorReady;            // 1 once BootSector is built
  UCHAR FloppyFormat;               // geometry class 1..4
  UCHAR BootSector[SECTOR_BYTES];   // reserved-sector count (LE16) at offset 14
};

// Two views over the same bytes; the medium's layout decides which one is meaningful.
union LayoutData {
  DiskLayout Disk;
  FloppyLayout Floppy;
};
static_assert(sizeof(LayoutData) == 516);

struct FilterExtension {
  PDEVICE_OBJECT Self;            // the filter device object that owns this record
  PDEVICE_OBJECT LowerDevice;     // the device the filter attached to; every request goes here
  PDEVICE_OBJECT PhysicalDevice;  // the physical device object given to AddDevice
  ULONG Instance;                 // 0..63, the number in the device name
  FilterNameBuffer DeviceName;    // short name "Tarnwall_Filter_XX", NUL-terminated
  ULONG PnpState;                 // PNP_* value
  ULONG PreviousPnpState;         // PnpState before its last change
  UCHAR InquiryData[INQUIRY_DATA_LENGTH];  // standard INQUIRY data; byte 0 0xFF until fetched
  UCHAR Flags;                    // FLAG_* bits
  UCHAR Flags2;                   // FLAG2_* bits
  ULONG SectorCount;              // blocks of the physical medium (last LBA + 1)
  ULONG BlockSize;                // bytes per block; 0 until the first READ CAPACITY answer
  LONG MediaAbsentCountdown;      // further requests answered as if no medium were present
  ULONG BlankReadCount;           // further locked reads answered with zeroed data
  USHORT CurrentProfile;          // current profile reported by GET CONFIGURATION
  UCHAR KeyMask[16];              // key-transfer mask set by the control interface
  CipherContext SectorCipher;     // medium key; its first byte is HeaderFormat, its second KeySize
  CipherContext FixedCipher;      // fixed key of the header format, for the note block
  KeyStampTime StampTime;         // local time of the last key-check block
  UCHAR State;                    // STATE_* value
  UCHAR HeaderSector[SECTOR_BYTES];  // copy of the header sector last verified
  LayoutData Layout;              // layout data of the medium
  UCHAR FirstDataSectorValid;     // 1 while Layout.Disk.FirstDataSector holds logical sector 0
  // Disk layout on media whose blocks are larger than 512 bytes: the rest of the plain logical
  // block 0 behind FirstDataSector (BlockSize - 512 bytes of it in use). Pool (EncP), allocated
  // at PASSIVE_LEVEL when such a medium is first opened or created and kept until the device is
  // removed, so that the data paths never see it change; null until then.
  PUCHAR FirstDataTail;
  // Held by every request inside the filter; removal waits for it before deleting the device.
  IO_REMOVE_LOCK RemoveLock;
  // Serialisation (docs/ARCHITECTURE.md, "Who changes the medium state"). The data paths take
  // neither lock: they read KeyGeneration and check it again after their cipher call.
  KEVENT ControlLock;       // synchronization event, signalled while no control operation runs
  KSPIN_LOCK StateLock;     // held while State, the sector key and the medium's data change
  ULONG KeyGeneration;      // odd while such a change is being made; each change adds 2
  ULONG MediumGeneration;   // counts the media forgotten after a change or removal
  // Reused memory of the data paths (device/request_records.h), from creation to removal.
  NPAGED_LOOKASIDE_LIST RequestRecords;  // EncS: the per-request records of the SCSI path
  NPAGED_LOOKASIDE_LIST WriteRecords;    // EncP: write records, each with a bounce buffer behind it
};

// The fixed-key context sits directly behind the medium-key context.
static_assert(offsetof(FilterExtension, FixedCipher) ==
              offsetof(FilterExtension, SectorCipher) + sizeof(CipherContext));

// Any IRQL. The record of a filter device object.
inline FilterExtension* GetFilterExtension(PDEVICE_OBJECT filterDevice) {
  return static_cast<FilterExtension*>(filterDevice->DeviceExtension);
}
