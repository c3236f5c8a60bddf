// MovesBlocksPastTheCipher.
#include "scsi/uncarried_commands.h"

namespace {

constexpr UCHAR OP_READ_LONG10 = 0x3E;
constexpr UCHAR OP_WRITE_LONG10 = 0x3F;
constexpr UCHAR OP_WRITE_SAME10 = 0x41;
constexpr UCHAR OP_UNMAP = 0x42;  // READ SUB-CHANNEL on optical devices
constexpr UCHAR OP_VARIABLE_LENGTH = 0x7F;
constexpr UCHAR OP_READ16 = 0x88;
constexpr UCHAR OP_COMPARE_AND_WRITE = 0x89;
constexpr UCHAR OP_WRITE16 = 0x8A;
constexpr UCHAR OP_ORWRITE16 = 0x8B;
constexpr UCHAR OP_WRITE_AND_VERIFY16 = 0x8E;
constexpr UCHAR OP_VERIFY16 = 0x8F;
constexpr UCHAR OP_WRITE_SAME16 = 0x93;
constexpr UCHAR OP_SERVICE_ACTION_IN16 = 0x9E;
constexpr UCHAR OP_SERVICE_ACTION_OUT16 = 0x9F;
constexpr UCHAR OP_VERIFY12 = 0xAF;
constexpr UCHAR OP_WRITE_AND_VERIFY12 = 0xAE;
constexpr UCHAR OP_READ_CD_MSF = 0xB9;
constexpr UCHAR OP_READ_CD = 0xBE;

constexpr UCHAR SERVICE_ACTION_MASK = 0x1F;
constexpr UCHAR SERVICE_ACTION_LONG = 0x11;  // READ LONG(16), WRITE LONG(16)
constexpr UCHAR VERIFY_BYTE_CHECK = 0x02;    // BYTCHK: the command carries data to compare

// Bytes past CdbLength read as 0, so a CDB too short to hold byte 1 never counts as having BYTCHK
// or the long service action.
UCHAR CdbByte(const RequestView& view, ULONG index) { return view.CdbLength > index ? view.Cdb[index] : 0; }

}  // namespace

// True when the CDB's opcode is in the set below; some opcodes count only on one device kind or
// with a bit of byte 1 set, and any other opcode gives false.
bool MovesBlocksPastTheCipher(const RequestView& view, bool optical) {
  if (view.Cdb == nullptr || view.CdbLength == 0) {
    return false;
  }
  switch (view.Cdb[0]) {
    case OP_READ_LONG10:
    case OP_WRITE_LONG10:
    case OP_WRITE_SAME10:
    case OP_VARIABLE_LENGTH:
    case OP_READ16:
    case OP_COMPARE_AND_WRITE:
    case OP_WRITE16:
    case OP_ORWRITE16:
    case OP_WRITE_AND_VERIFY16:
    case OP_WRITE_SAME16:
    case OP_WRITE_AND_VERIFY12:
      return true;
    // On optical devices this opcode is READ SUB-CHANNEL, so only a non-optical device counts it.
    case OP_UNMAP:
      return !optical;
    case OP_READ_CD_MSF:
    case OP_READ_CD:
      return optical;
    // A verify counts only when BYTCHK is set, because only then does the command carry data.
    case SCSIOP_VERIFY:
    case OP_VERIFY12:
    case OP_VERIFY16:
      return (CdbByte(view, 1) & VERIFY_BYTE_CHECK) != 0;
    // Only the LONG service action (low five bits of byte 1) counts among these service actions.
    case OP_SERVICE_ACTION_IN16:
    case OP_SERVICE_ACTION_OUT16:
      return (CdbByte(view, 1) & SERVICE_ACTION_MASK) == SERVICE_ACTION_LONG;
    default:
      return false;
  }
}
