// The commands that move a medium's blocks in a form the encrypting paths do not carry: the
// 16-byte READ and WRITE, WRITE AND VERIFY(12/16), WRITE SAME, WRITE LONG, READ LONG, COMPARE AND
// WRITE, ORWRITE, VERIFY with byte compare, the variable-length group and READ CD. Sent on, they
// would store the caller's plain data on an encrypted medium at unshifted addresses (over the
// header and the locked volume) or hand up ciphertext, so an encrypted medium refuses them.
#pragma once

#include "platform/wdm.h"
#include "scsi/request_view.h"

// ILLEGAL REQUEST 20/00: invalid command operation code.
constexpr ULONG SENSE_CODE_INVALID_OPCODE = 0x02052000;

// Any IRQL. True when view's command moves medium blocks past the cipher. optical: the device is a
// CD/DVD device, whose command set gives some of the same opcodes other meanings.
bool MovesBlocksPastTheCipher(const RequestView& view, bool optical);
