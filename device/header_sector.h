// Verifying the header sector (LBA 0) of the present medium: the verdict of the header layout
// decides the device's state, and the header format keys the fixed cipher.
#pragma once

#include "device/filter_extension.h"
#include "format/header_layout.h"
#include "platform/wdm.h"

// Any IRQL. Evaluates the header sector of the present medium and selects the state: the locked
// state of its layout when magic and digest hold, STATE_PLAIN otherwise. sector is null (verify the
// copy already in HeaderSector) or the 512 bytes read from LBA 0, which are copied to HeaderSector.
// Called while the State is STATE_UNDETERMINED. The copy, the header format and the state change
// together, so a medium reset never leaves a locked state over a forgotten header.
void VerifyHeaderSector(FilterExtension* extension, const UCHAR* sector);

// Any IRQL. VerifyHeaderSector for sector 0 read by a request dispatched under generation (its
// key generation): verifies only while the state is still STATE_UNDETERMINED and no change was
// made since, so the sector of a medium that was forgotten meanwhile is never taken for the
// present one's. True when it verified.
bool VerifyHeaderSectorOf(FilterExtension* extension, const UCHAR* sector, ULONG generation);

// Any IRQL. When HeaderFormat is 1, keys FixedCipher as AES-128 with the magic text; any other
// format leaves it untouched.
void SetupFixedCipher(FilterExtension* extension);
