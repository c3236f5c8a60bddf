// The block address and block count inside READ and WRITE CDBs of the 6-, 10- and 12-byte forms.
#pragma once

#include "platform/wdm.h"

// Any IRQL. Reads the LBA and block count of cdb by its command group (opcode >> 5): group 0
// (6 bytes) a 21-bit LBA and a one-byte count, groups 1 and 2 (10 bytes) a 32-bit LBA and a 16-bit
// count, group 5 (12 bytes) a 32-bit LBA and a 32-bit count. For other groups *lba and *count keep
// their previous values. A 6-byte count of 0 is reported as 0.
void CdbGetRange(const UCHAR* cdb, ULONG* lba, ULONG* count);

// Any IRQL. Stores lba and count into cdb in the layout of its command group; other groups are left
// untouched. A 6-byte CDB keeps the top three bits of byte 1 and takes only the low 21 bits of lba
// and the low 8 bits of count.
void CdbSetRange(UCHAR* cdb, ULONG lba, ULONG count);
