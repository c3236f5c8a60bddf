// Small synchronous commands of the filter to its medium: READ CAPACITY, reads and writes of whole
// sectors, and reads and writes that pass the data through the sector cipher on the way. They wait
// for the device, so they run at PASSIVE_LEVEL only (control operations and preparations).
#pragma once

#include "device/filter_extension.h"
#include "platform/wdm.h"
#include "scsi/medium_status.h"


// PASSIVE_LEVEL. READ CAPACITY(10); on success records SectorCount (last address + 1) and
// BlockSize and sets FLAG2_CAPACITY_KNOWN. Returns the command's status or
// STATUS_INSUFFICIENT_RESOURCES.
NTSTATUS ReadCapacity10(FilterExtension* extension);

// PASSIVE_LEVEL. READ(10) of count sectors from firstSector into buffer, a non-paged buffer of
// length bytes (count x BlockSize for a whole transfer). count is at most 65535.
NTSTATUS ReadSectors(FilterExtension* extension, ULONG firstSector, ULONG count, PVOID buffer, ULONG length);

// PASSIVE_LEVEL. WRITE(10) of count sectors at firstSector from buffer; arguments as for
// ReadSectors.
NTSTATUS WriteSectors(FilterExtension* extension, ULONG firstSector, ULONG count, PVOID buffer, ULONG length);

// PASSIVE_LEVEL. Reads count sectors at firstSector into a work buffer; when decrypt is set,
// deciphers them under SectorCipher with firstPosition as the position of the first one; then
// copies the first length bytes (at most count x BlockSize) to destination. Returns the read's
// status, STATUS_DEVICE_NOT_READY (nothing copied) when decrypt is set and no key is loaded any
// more, STATUS_INVALID_PARAMETER for a length beyond the sectors read, or
// STATUS_INSUFFICIENT_RESOURCES.
NTSTATUS ReadDecryptedSectors(FilterExtension* extension, ULONG firstSector, ULONG count, PVOID destination,
                              ULONG length, bool decrypt, ULONG firstPosition);

// PASSIVE_LEVEL. Writes count sectors at firstSector from a zeroed work buffer that receives the
// first length bytes of source (none when source is null); when encrypt is set the sectors are
// enciphered under SectorCipher first, with firstPosition as the position of the first one.
// Returns the write's status, STATUS_DEVICE_NOT_READY (nothing written: neither zeros nor plain
// data reach the medium) when encrypt is set and no key is loaded any more,
// STATUS_INVALID_PARAMETER for a length beyond the sectors written, or
// STATUS_INSUFFICIENT_RESOURCES.
NTSTATUS WriteEncryptedSectors(FilterExtension* extension, ULONG firstSector, ULONG count, const void* source,
                               ULONG length, bool encrypt, ULONG firstPosition);
