// What the SCSI path tests share: disk stacks with the filter over small simulated media, commands
// sent from the class driver above the filter, and header sectors written the way a preparation
// writes them (magic and MD5 check value).
#pragma once

#include <array>
#include <memory>
#include <vector>

#include "crypto/md5.h"
#include "device/filter_extension.h"
#include "device/header_sector.h"
#include "system/disk_stack.h"
#include "tests/driver/filter_test_support.h"

namespace scsitest {

using drivertest::ExtensionOf;
using Sector = std::array<UCHAR, SECTOR_BYTES>;

inline const char* PersonalityName(sim::Personality kind) {
  switch (kind) {
    case sim::Personality::FixedDisk: return "FixedDisk";
    case sim::Personality::RemovableDisk: return "RemovableDisk";
    case sim::Personality::UsbFloppy: return "UsbFloppy";
    case sim::Personality::DvdRam: return "DvdRam";
  }
  return "?";
}

// A started stack with the filter over a small zeroed medium.
inline std::unique_ptr<sim::DiskStack> MakeStack(sim::Personality kind,
                                                 sim::Completion mode = sim::Completion::Synchronous) {
  sim::DiskStackOptions options = drivertest::StackOptions(kind);
  options.Device.Mode = mode;
  return std::make_unique<sim::DiskStack>(std::move(options));
}

inline FilterExtension& Ext(sim::DiskStack& stack) { return ExtensionOf(stack.FilterDevice()); }

// Sends a command from the class driver. Data in or out through a buffer of bufferBytes.
inline sim::ScsiResult Send(sim::DiskStack& stack, const sim::Cdb& command,
                            sim::DataDirection direction = sim::DataDirection::None, ULONG bufferBytes = 0,
                            std::vector<UCHAR>* data = nullptr, UCHAR senseLength = 18) {
  std::vector<UCHAR> local(bufferBytes);
  std::vector<UCHAR>& buffer = data != nullptr ? *data : local;
  if (buffer.size() < bufferBytes) buffer.resize(bufferBytes);
  sim::ScsiRequest request;
  request.Command = command;
  request.Direction = direction;
  request.Buffer = std::span<UCHAR>(buffer.data(), bufferBytes);
  request.SenseLength = senseLength;
  return stack.Class().Execute(request);
}

inline sim::ScsiResult Read10(sim::DiskStack& stack, ULONG lba = 0, ULONG blocks = 1, ULONG blockBytes = 512) {
  return Send(stack, sim::cdb::Read(sim::CdbSize::Ten, lba, blocks), sim::DataDirection::In, blocks * blockBytes);
}

inline sim::ScsiResult TestUnitReady(sim::DiskStack& stack) { return Send(stack, sim::cdb::TestUnitReady()); }

// The first request at PASSIVE_LEVEL makes the filter fetch the INQUIRY data and set the device
// flags; tests that look at the flags send one first.
inline void Prime(sim::DiskStack& stack) {
  TestUnitReady(stack);
  stack.Device().ClearLog();
}

inline void WriteDigest(Sector& sector, ULONG first, ULONG length, ULONG digestOffset) {
  Md5Context context;
  Md5Init(&context);
  Md5Update(&context, sector.data() + first, static_cast<uint16_t>(length));
  Md5Final(sector.data() + digestOffset, &context);
}

// A master boot record carrying a disk-layout header: one partition entry, magic, digest.
inline Sector DiskHeaderSector() {
  Sector sector{};
  sector[0] = 0xEB;
  sector[1] = 0xFE;
  for (ULONG i = 2; i < 16; ++i) sector[i] = 0x90;
  std::copy(std::begin(HEADER_MAGIC), std::end(HEADER_MAGIC), sector.begin() + DISK_HEADER_MAGIC);
  const UCHAR entry[16] = {0x00, 0x01, 0x01, 0x00, 0x06, 0x0F, 0x3F, 0x10, 0x02, 0x00, 0x00, 0x00, 0x7E, 0x00, 0x00, 0x00};
  std::copy(std::begin(entry), std::end(entry), sector.begin() + DISK_PARTITION_TABLE);
  WriteDigest(sector, DISK_PARTITION_TABLE, DISK_PARTITION_TABLE_BYTES, DISK_HEADER_DIGEST);
  sector[510] = 0x55;
  sector[511] = 0xAA;
  return sector;
}

// A FAT boot sector carrying a removable/floppy-layout header.
inline Sector BootHeaderSector() {
  Sector sector{};
  const UCHAR start[] = {0xEB, 0xFE, 0x90, 'Z', 'I', 'R', 'U', 'V', 'A', 'Z', '2', 0x00, 0x02, 0x01, 0x08, 0x00, 0x02};
  std::copy(std::begin(start), std::end(start), sector.begin());
  std::copy(std::begin(HEADER_MAGIC), std::end(HEADER_MAGIC), sector.begin() + BOOT_HEADER_MAGIC);
  WriteDigest(sector, BOOT_HEADER_DIGESTED, BOOT_HEADER_DIGESTED_BYTES, BOOT_HEADER_DIGEST);
  sector[510] = 0x55;
  sector[511] = 0xAA;
  return sector;
}

// Puts a primed stack's medium into the locked state of its layout by verifying a header sector.
inline void LockWithHeader(sim::DiskStack& stack, const Sector& sector) {
  Prime(stack);
  VerifyHeaderSector(&Ext(stack), sector.data());
}

}  // namespace scsitest
