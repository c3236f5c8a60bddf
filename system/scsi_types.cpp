// Sense data and CDB builders.
#include "system/scsi_types.h"

#include <cstring>
#include <stdexcept>
#include <string>

#include "system/byte_order.h"

namespace sim {

// Longer input is cut to CAPACITY bytes, and size_ records how many were kept.
SenseBytes::SenseBytes(std::span<const UCHAR> bytes) : size_(static_cast<UCHAR>(std::min(bytes.size(), CAPACITY))) {
  std::copy_n(bytes.begin(), size_, bytes_.begin());
}

// The first 32 bytes are always zeroed whatever count is, so CAPACITY must be at least 32. Only a
// count above 32 needs the second fill.
void SenseBytes::Reset(UCHAR count) {
  // A fixed head of plain stores covers the usual 18-byte buffer; a string instruction for a few
  // bytes would cost more than the stores.
  constexpr std::size_t HEAD = 32;
  std::memset(bytes_.data(), 0, HEAD);
  if (count > HEAD) std::memset(bytes_.data() + HEAD, 0, count - HEAD);
  size_ = count;
}

UCHAR SenseBytes::at(std::size_t at) const {
  // Bounds are checked against the stored size, not the capacity: a byte past size_ throws even
  // though the array holds it.
  if (at >= size_) throw std::out_of_range("sense byte " + std::to_string(at) + " of " + std::to_string(size_));
  return bytes_[at];
}

// Fixed-format positions: the key is the low nibble of byte 2, the ASC is at 12 and the ASCQ at
// 13. A buffer too short for a field leaves that field at SenseTriple's default.
SenseTriple SenseTripleOf(std::span<const UCHAR> sense) {
  SenseTriple triple;
  if (sense.size() > 2) triple.Key = static_cast<UCHAR>(sense[2] & 0x0F);
  if (sense.size() > 12) triple.Asc = sense[12];
  if (sense.size() > 13) triple.Ascq = sense[13];
  return triple;
}

SenseTriple ScsiResult::SenseData() const { return SenseTripleOf(Sense); }

std::array<UCHAR, 18> MakeFixedSense(const SenseTriple& sense, bool hasInformation, ULONG information) {
  std::array<UCHAR, 18> data{};
  data[0] = hasInformation ? 0xF0 : 0x70;  // current error, fixed format; 0x80 = information valid
  data[2] = sense.Key;
  // Information, when valid, fills bytes 3..6, big-endian.
  if (hasInformation) StoreBe32(&data[3], information);
  data[7] = 10;  // additional sense length: bytes 8..17
  data[12] = sense.Asc;
  data[13] = sense.Ascq;
  return data;
}

namespace cdb {
namespace {

// Only length and opcode are set; every other byte keeps Cdb's default.
Cdb Make(UCHAR length, UCHAR opcode) {
  Cdb command;
  command.Length = length;
  command.Bytes[0] = opcode;
  return command;
}

// READ/WRITE in the three sizes; a 6-byte CDB carries a 21-bit LBA and an 8-bit count (0 = 256).
// One named result, built where the caller receives it: a copy of freshly stored bytes would
// wait for the stores.
Cdb ReadWrite(CdbSize size, ULONG lba, ULONG blocks, UCHAR op6, UCHAR op10, UCHAR op12) {
  Cdb command;
  command.Length = static_cast<UCHAR>(size);
  switch (size) {
    case CdbSize::Six:
      command.Bytes[0] = op6;
      // The LBA is cut to 21 bits and the count to 8, so 256 blocks store 0, which the executor
      // reads back as 256.
      StoreBe(&command.Bytes[1], lba & 0x1FFFFF, 3);
      command.Bytes[4] = static_cast<UCHAR>(blocks);
      break;
    // 12-byte: a 32-bit LBA at bytes 2..5 and a 32-bit count at bytes 6..9.
    case CdbSize::Twelve:
      command.Bytes[0] = op12;
      StoreBe32(&command.Bytes[2], lba);
      StoreBe32(&command.Bytes[6], blocks);
      break;
    // Ten, and any size value not named, build a 10-byte CDB with a 16-bit count at bytes 7..8.
    // Length is set to 10 again here for the unnamed values.
    case CdbSize::Ten:
    default:
      command.Length = 10;
      command.Bytes[0] = op10;
      StoreBe32(&command.Bytes[2], lba);
      StoreBe16(&command.Bytes[7], blocks);
      break;
  }
  return command;
}

}  // namespace

Cdb Read(CdbSize size, ULONG lba, ULONG blocks) {
  return ReadWrite(size, lba, blocks, SCSIOP_READ6, SCSIOP_READ, SCSIOP_READ12);
}

Cdb Write(CdbSize size, ULONG lba, ULONG blocks) {
  return ReadWrite(size, lba, blocks, SCSIOP_WRITE6, SCSIOP_WRITE, SCSIOP_WRITE12);
}

Cdb WriteAndVerify10(ULONG lba, ULONG blocks) {
  // Only the 10-byte form is built, so the 6- and 12-byte opcodes are never used and are passed as
  // 0.
  Cdb command = ReadWrite(CdbSize::Ten, lba, blocks, 0, SCSIOP_WRITE_VERIFY, 0);
  return command;
}

Cdb TestUnitReady() { return Make(6, SCSIOP_TEST_UNIT_READY); }

Cdb RequestSense(UCHAR allocationLength) {
  Cdb command = Make(6, SCSIOP_REQUEST_SENSE);
  command.Bytes[4] = allocationLength;
  return command;
}

Cdb Inquiry(UCHAR allocationLength, bool evpd, UCHAR page) {
  Cdb command = Make(6, SCSIOP_INQUIRY);
  command.Bytes[1] = evpd ? 1 : 0;
  command.Bytes[2] = page;
  command.Bytes[4] = allocationLength;
  return command;
}

Cdb ReadCapacity10() { return Make(10, SCSIOP_READ_CAPACITY); }

Cdb ReadFormatCapacities(USHORT allocationLength) {
  Cdb command = Make(10, SCSIOP_READ_FORMATTED_CAPACITY);
  StoreBe16(&command.Bytes[7], allocationLength);
  return command;
}

Cdb ModeSense6(UCHAR pageCode, UCHAR allocationLength) {
  Cdb command = Make(6, SCSIOP_MODE_SENSE);
  command.Bytes[2] = static_cast<UCHAR>(pageCode & 0x3F);
  command.Bytes[4] = allocationLength;
  return command;
}

Cdb ModeSense10(UCHAR pageCode, USHORT allocationLength) {
  Cdb command = Make(10, SCSIOP_MODE_SENSE10);
  command.Bytes[2] = static_cast<UCHAR>(pageCode & 0x3F);
  StoreBe16(&command.Bytes[7], allocationLength);
  return command;
}

Cdb StartStopUnit(bool start, bool loadEject) {
  Cdb command = Make(6, SCSIOP_START_STOP_UNIT);
  // Bit 0 is start and bit 1 is LoEj, the two bits StartStop reads.
  command.Bytes[4] = static_cast<UCHAR>((start ? 0x01 : 0x00) | (loadEject ? 0x02 : 0x00));
  return command;
}

Cdb PreventAllowMediumRemoval(bool prevent) {
  Cdb command = Make(6, SCSIOP_MEDIUM_REMOVAL);
  command.Bytes[4] = prevent ? 1 : 0;
  return command;
}

// FmtData is left clear, so the executor expects no parameter list.
Cdb FormatUnit() { return Make(6, SCSIOP_FORMAT_UNIT); }

Cdb GetConfiguration(UCHAR requestType, USHORT startingFeature, USHORT allocationLength) {
  Cdb command = Make(10, SCSIOP_GET_CONFIGURATION);
  command.Bytes[1] = static_cast<UCHAR>(requestType & 0x03);
  StoreBe16(&command.Bytes[2], startingFeature);
  StoreBe16(&command.Bytes[7], allocationLength);
  return command;
}

Cdb GetEventStatusNotification(UCHAR classMask, USHORT allocationLength, bool polled) {
  Cdb command = Make(10, SCSIOP_GET_EVENT_STATUS);
  // Bit 0 asks for polled mode, the only mode EventStatus accepts.
  command.Bytes[1] = polled ? 1 : 0;
  command.Bytes[4] = classMask;
  StoreBe16(&command.Bytes[7], allocationLength);
  return command;
}

Cdb MechanismStatus(USHORT allocationLength) {
  Cdb command = Make(12, SCSIOP_MECHANISM_STATUS);
  StoreBe16(&command.Bytes[8], allocationLength);
  return command;
}

// Bytes are stored at Length in order, and Length grows by one per byte kept. Once the array is
// full, any further bytes are dropped.
Cdb Raw(std::initializer_list<UCHAR> bytes) {
  Cdb command;
  for (UCHAR byte : bytes) {
    if (command.Length == command.Bytes.size()) break;
    command.Bytes[command.Length++] = byte;
  }
  return command;
}

}  // namespace cdb
}  // namespace sim
