// Values shared by the simulated devices, the class driver and the device-control caller: sense
// triples, the outcome of one SCSI command as a caller sees it, and CDB builders.
#pragma once

#include <algorithm>
#include <array>
#include <cstdint>
#include <iterator>
#include <span>
#include <vector>

#include "platform/wdm.h"

namespace sim {

// Sense key, additional sense code and qualifier of a check condition.
struct SenseTriple {
  UCHAR Key = 0;
  UCHAR Asc = 0;
  UCHAR Ascq = 0;
  friend bool operator==(const SenseTriple&, const SenseTriple&) = default;
};

// The conditions the devices report.
inline constexpr SenseTriple SENSE_NO_MEDIUM{SCSI_SENSE_NOT_READY, 0x3A, 0x00};
inline constexpr SenseTriple SENSE_MEDIUM_CHANGED{SCSI_SENSE_UNIT_ATTENTION, 0x28, 0x00};
inline constexpr SenseTriple SENSE_POWER_ON_RESET{SCSI_SENSE_UNIT_ATTENTION, 0x29, 0x00};
inline constexpr SenseTriple SENSE_INVALID_OPCODE{SCSI_SENSE_ILLEGAL_REQUEST, 0x20, 0x00};
inline constexpr SenseTriple SENSE_LBA_OUT_OF_RANGE{SCSI_SENSE_ILLEGAL_REQUEST, 0x21, 0x00};
inline constexpr SenseTriple SENSE_INVALID_FIELD_IN_CDB{SCSI_SENSE_ILLEGAL_REQUEST, 0x24, 0x00};
inline constexpr SenseTriple SENSE_REMOVAL_PREVENTED{SCSI_SENSE_ILLEGAL_REQUEST, 0x53, 0x02};
inline constexpr SenseTriple SENSE_UNRECOVERED_READ_ERROR{SCSI_SENSE_MEDIUM_ERROR, 0x11, 0x00};
inline constexpr SenseTriple SENSE_WRITE_ERROR{SCSI_SENSE_MEDIUM_ERROR, 0x0C, 0x00};
inline constexpr SenseTriple SENSE_WRITE_PROTECTED{SCSI_SENSE_DATA_PROTECT, 0x27, 0x00};

// The platform's "device busy" warning status, given to requests refused while the queue is frozen.
inline constexpr NTSTATUS STATUS_DEVICE_BUSY_WARNING = MakeStatus(0x80000011);

// Which way data moves for a command.
enum class DataDirection { None, In, Out };

// Size of a read or write CDB.
enum class CdbSize : UCHAR { Six = 6, Ten = 10, Twelve = 12 };

// A CDB of up to 16 bytes.
struct Cdb {
  std::array<UCHAR, 16> Bytes{};
  UCHAR Length = 0;
  UCHAR Opcode() const { return Bytes[0]; }
};

// The sense bytes a request came back with, held in place: an SRB's sense buffer is at most 255
// bytes (its length is one byte), so a result needs no heap. Reads like a vector of bytes.
class SenseBytes {
 public:
  using value_type = UCHAR;
  using size_type = std::size_t;
  using iterator = UCHAR*;
  using const_iterator = const UCHAR*;
  using reverse_iterator = std::reverse_iterator<iterator>;
  using const_reverse_iterator = std::reverse_iterator<const_iterator>;
  static constexpr std::size_t CAPACITY = 255;

  SenseBytes() = default;
  // The first CAPACITY bytes at most.
  explicit SenseBytes(std::span<const UCHAR> bytes);
  // Copies only the bytes in use: the rest is never read.
  SenseBytes(const SenseBytes& other) : size_(other.size_) { std::copy_n(other.bytes_.data(), size_, bytes_.data()); }
  SenseBytes& operator=(const SenseBytes& other) {
    size_ = other.size_;
    std::copy_n(other.bytes_.data(), size_, bytes_.data());
    return *this;
  }

  // Makes it `count` zero bytes, as a sense buffer is handed down.
  void Reset(UCHAR count);
  std::size_t size() const { return size_; }
  bool empty() const { return size_ == 0; }
  UCHAR* data() { return bytes_.data(); }
  const UCHAR* data() const { return bytes_.data(); }
  iterator begin() { return bytes_.data(); }
  iterator end() { return bytes_.data() + size_; }
  const_iterator begin() const { return bytes_.data(); }
  const_iterator end() const { return bytes_.data() + size_; }
  reverse_iterator rbegin() { return reverse_iterator(end()); }
  reverse_iterator rend() { return reverse_iterator(begin()); }
  const_reverse_iterator rbegin() const { return const_reverse_iterator(end()); }
  const_reverse_iterator rend() const { return const_reverse_iterator(begin()); }
  UCHAR& operator[](std::size_t at) { return bytes_[at]; }
  UCHAR operator[](std::size_t at) const { return bytes_[at]; }
  // Throws std::out_of_range past the end.
  UCHAR at(std::size_t at) const;

  friend bool operator==(const SenseBytes& a, const SenseBytes& b) { return std::ranges::equal(a, b); }
  friend bool operator==(const SenseBytes& a, const std::vector<UCHAR>& b) { return std::ranges::equal(a, b); }

 private:
  // Not cleared on construction (a result is made for every request): only the first size_
  // bytes are ever written before they are read.
  std::array<UCHAR, CAPACITY> bytes_;
  UCHAR size_ = 0;
};

// Key, ASC and ASCQ from fixed-format sense bytes 2, 12 and 13 (zero where the bytes are short).
SenseTriple SenseTripleOf(std::span<const UCHAR> sense);

// The outcome of one SCSI request, as the caller saw it after completion.
struct ScsiResult {
  NTSTATUS Status = STATUS_PENDING;  // the IRP's final IoStatus.Status
  ULONG_PTR Information = 0;         // the IRP's IoStatus.Information
  UCHAR SrbStatus = 0;               // with its flag bits (queue frozen, autosense valid)
  UCHAR ScsiStatus = 0;
  ULONG DataTransferLength = 0;      // the length the SRB reports after completion
  SenseBytes Sense;                  // the sense buffer as the SRB left it (its full length)

  // SRB status without the flag bits.
  UCHAR SrbStatusCode() const { return SRB_STATUS(SrbStatus); }
  bool AutosenseValid() const { return (SrbStatus & SRB_STATUS_AUTOSENSE_VALID) != 0; }
  bool QueueFrozen() const { return (SrbStatus & SRB_STATUS_QUEUE_FROZEN) != 0; }
  // Key, ASC and ASCQ from fixed-format sense bytes 2, 12 and 13 (zero where the buffer is short).
  SenseTriple SenseData() const;
};

// Fixed-format (70h) sense data, 18 bytes, for a triple; `information` goes to bytes 3..6 with the
// valid bit when `hasInformation` is set.
std::array<UCHAR, 18> MakeFixedSense(const SenseTriple& sense, bool hasInformation = false, ULONG information = 0);

// CDB builders for the commands the tests and tools use.
namespace cdb {
Cdb Read(CdbSize size, ULONG lba, ULONG blocks);
Cdb Write(CdbSize size, ULONG lba, ULONG blocks);
Cdb WriteAndVerify10(ULONG lba, ULONG blocks);
Cdb TestUnitReady();
Cdb RequestSense(UCHAR allocationLength = 18);
Cdb Inquiry(UCHAR allocationLength = 36, bool evpd = false, UCHAR page = 0);
Cdb ReadCapacity10();
Cdb ReadFormatCapacities(USHORT allocationLength = 0xFC);
// pageCode 0x3F asks for every page.
Cdb ModeSense6(UCHAR pageCode, UCHAR allocationLength = 0xC0);
Cdb ModeSense10(UCHAR pageCode, USHORT allocationLength = 0xC0);
// start/loadEject as in START STOP UNIT: (false, true) ejects, (true, true) loads.
Cdb StartStopUnit(bool start, bool loadEject);
Cdb PreventAllowMediumRemoval(bool prevent);
Cdb FormatUnit();
// requestType: 0 all features, 1 current ones, 2 the one at startingFeature.
Cdb GetConfiguration(UCHAR requestType, USHORT startingFeature, USHORT allocationLength);
// Polled GET EVENT STATUS NOTIFICATION for the given class mask (0x10 = media).
Cdb GetEventStatusNotification(UCHAR classMask, USHORT allocationLength, bool polled = true);
Cdb MechanismStatus(USHORT allocationLength = 8);
// Any bytes, taken as they are.
Cdb Raw(std::initializer_list<UCHAR> bytes);
}  // namespace cdb

}  // namespace sim
