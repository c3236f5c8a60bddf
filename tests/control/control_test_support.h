// What the control tests share: the management tool's side of the control interface (records
// built byte by byte, keys masked with the mask of a seed, replies parsed), and a fixture with a
// disk stack whose host side (the class-driver stand-in) and medium the tests look at.
#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <memory>
#include <random>
#include <span>
#include <string>
#include <vector>

#include "control/control_codes.h"
#include "crypto/md5.h"
#include "device/filter_extension.h"
#include "driver/driver_entry.h"
#include "format/locale.h"
#include "system/disk_stack.h"
#include "tests/support/platform_fixture.h"

namespace controltest {

using Bytes = std::vector<UCHAR>;
using Key = std::array<UCHAR, 32>;
using Seed = std::array<UCHAR, 16>;

inline constexpr Key KEY_A = {0x60, 0x3d, 0xeb, 0x10, 0x15, 0xca, 0x71, 0xbe, 0x2b, 0x73, 0xae,
                              0xf0, 0x85, 0x7d, 0x77, 0x81, 0x1f, 0x35, 0x2c, 0x07, 0x3b, 0x61,
                              0x08, 0xd7, 0x2d, 0x98, 0x10, 0xa3, 0x09, 0x14, 0xdf, 0xf4};
inline constexpr Key KEY_B = {0x2b, 0x7e, 0x15, 0x16, 0x28, 0xae, 0xd2, 0xa6, 0xab, 0xf7, 0x15,
                              0x88, 0x09, 0xcf, 0x4f, 0x3c, 0x11, 0x22, 0x33, 0x44, 0x55, 0x66,
                              0x77, 0x88, 0x99, 0xaa, 0xbb, 0xcc, 0xdd, 0xee, 0xff, 0x01};

// The byte every block of a fresh test medium holds, so that blocks nobody wrote show.
constexpr UCHAR OLD_CONTENT = 0xA5;

inline void PutLe32(Bytes& bytes, std::size_t offset, ULONG value) {
  for (int i = 0; i < 4; ++i) bytes[offset + static_cast<std::size_t>(i)] = static_cast<UCHAR>(value >> (8 * i));
}
inline ULONG GetLe32(const Bytes& bytes, std::size_t offset) {
  ULONG value = 0;
  for (int i = 3; i >= 0; --i) value = value << 8 | bytes[offset + static_cast<std::size_t>(i)];
  return value;
}

// A key of 16 significant bytes as a 32-byte record field: the rest zero.
inline Key Key128(const Key& key) {
  Key padded{};
  std::copy_n(key.begin(), 16, padded.begin());
  return padded;
}

// --- Records, as the management tool lays them out ---------------------------------------------

inline Bytes KeyMaskRequest(const Seed& seed, ULONG length = KEY_SEED_BYTES) {
  Bytes record(KEY_MASK_REQUEST_BYTES);
  PutLe32(record, KEY_MASK_REQUEST_SIZE, KEY_MASK_REQUEST_BYTES);
  PutLe32(record, KEY_MASK_REQUEST_LENGTH, length);
  std::copy(seed.begin(), seed.end(), record.begin() + KEY_MASK_REQUEST_SEED);
  return record;
}

inline Bytes KeyRequest(const Key& maskedKey, ULONG size = KEY_REQUEST_BYTES, ULONG keyLength = KEY_BUFFER_BYTES) {
  Bytes record(KEY_REQUEST_BYTES);
  PutLe32(record, KEY_REQUEST_SIZE, size);
  PutLe32(record, KEY_REQUEST_KEY_LENGTH, keyLength);
  std::copy(maskedKey.begin(), maskedKey.end(), record.begin() + KEY_REQUEST_MASKED_KEY);
  return record;
}

inline Bytes CreateRequest(const Key& maskedKey, USHORT keySizeCode, ULONG size = CREATE_REQUEST_BYTES,
                           ULONG keyLength = KEY_BUFFER_BYTES) {
  Bytes record(CREATE_REQUEST_BYTES);
  PutLe32(record, CREATE_REQUEST_SIZE, size);
  PutLe32(record, CREATE_REQUEST_KEY_LENGTH, keyLength);
  record[CREATE_REQUEST_KEY_SIZE_CODE] = static_cast<UCHAR>(keySizeCode);
  record[CREATE_REQUEST_KEY_SIZE_CODE + 1] = static_cast<UCHAR>(keySizeCode >> 8);
  std::copy(maskedKey.begin(), maskedKey.end(), record.begin() + CREATE_REQUEST_MASKED_KEY);
  return record;
}

inline Bytes NoteBuffer(ULONG length, std::span<const UCHAR> data = {}) {
  Bytes record(NOTE_BUFFER_BYTES);
  PutLe32(record, NOTE_BUFFER_SIZE, NOTE_BUFFER_BYTES);
  PutLe32(record, NOTE_BUFFER_LENGTH, length);
  std::copy_n(data.begin(), std::min<std::size_t>(data.size(), NOTE_MAX_BYTES), record.begin() + NOTE_BUFFER_DATA);
  return record;
}

inline Bytes InfoRequest(ULONG wanted) {
  Bytes record(INFO_REQUEST_BYTES);
  PutLe32(record, 0, wanted);
  return record;
}

// The CRYPTVOL_INFO fields the tests look at.
struct Info {
  NTSTATUS Status = STATUS_PENDING;
  ULONG_PTR Information = 0;
  ULONG Size = 0;
  ULONG DriverVersion = 0;
  std::string Signature;
  UCHAR Revision = 0;
  UCHAR State = 0xFF;
  UCHAR KeySize = 0xFF;
  ULONG MaxKeyBits = 0;
  ULONG DataStartSector = 0;
  Bytes Inquiry;
};

// --- The management tool -----------------------------------------------------------------------

// Talks to one filter device the way the management tool does: it chooses a seed, keeps the mask
// derived from it and sends every key masked.
class Tool {
 public:
  Tool(sim::DeviceControlCaller& caller, sim::ControlTarget target) : caller_(caller), target_(std::move(target)) {}

  sim::ControlResult Call(ULONG code, const Bytes& input, ULONG outputLength = 0) {
    // An empty input still points somewhere: the caller copies it with memcpy.
    static const UCHAR nothing = 0;
    const std::span<const UCHAR> bytes = input.empty() ? std::span<const UCHAR>(&nothing, 0) : std::span<const UCHAR>(input);
    return caller_.Call(target_, code, bytes, outputLength);
  }

  NTSTATUS SetKeyMask(const Seed& seed) {
    const NTSTATUS status = Call(IOCTL_CRYPTVOL_SET_KEY_MASK, KeyMaskRequest(seed)).Status;
    if (NT_SUCCESS(status)) {
      Md5Context md5;
      Md5Init(&md5);
      Md5Update(&md5, seed.data(), static_cast<uint16_t>(seed.size()));
      Md5Final(mask_.data(), &md5);
    }
    return status;
  }
  // A random seed, as a real tool takes one.
  NTSTATUS SetRandomKeyMask() {
    std::random_device random;
    Seed seed;
    for (UCHAR& byte : seed) byte = static_cast<UCHAR>(random());
    return SetKeyMask(seed);
  }

  Key Masked(const Key& key) const {
    Key masked = key;
    for (std::size_t i = 0; i < masked.size(); ++i) masked[i] = static_cast<UCHAR>(masked[i] ^ mask_[i % 16]);
    return masked;
  }

  NTSTATUS Unlock(const Key& key) { return Call(IOCTL_CRYPTVOL_UNLOCK, KeyRequest(Masked(key))).Status; }
  NTSTATUS Erase(const Key& key) { return Call(IOCTL_CRYPTVOL_ERASE_VOLUME, KeyRequest(Masked(key))).Status; }
  NTSTATUS Create(const Key& key, ULONG keyBits) {
    const USHORT code = keyBits == 128 ? KEY_SIZE_CODE_128 : KEY_SIZE_CODE_256;
    return Call(IOCTL_CRYPTVOL_CREATE_VOLUME, CreateRequest(Masked(key), code)).Status;
  }
  NTSTATUS Lock() { return Call(IOCTL_CRYPTVOL_LOCK, {}).Status; }

  Info GetInfo(ULONG wanted = INFO_BYTES, ULONG outputLength = INFO_BYTES) {
    const sim::ControlResult result = Call(IOCTL_CRYPTVOL_GET_INFO, InfoRequest(wanted), outputLength);
    Info info;
    info.Status = result.Status;
    info.Information = result.Information;
    if (result.Output.size() < INFO_BYTES) return info;
    const Bytes& out = result.Output;
    info.Size = GetLe32(out, INFO_SIZE);
    info.DriverVersion = GetLe32(out, INFO_DRIVER_VERSION);
    info.Signature.assign(out.begin() + INFO_SIGNATURE, out.begin() + INFO_SIGNATURE + 8);
    info.Revision = out[INFO_REVISION];
    info.State = out[INFO_STATE];
    info.KeySize = out[INFO_KEY_SIZE];
    info.MaxKeyBits = GetLe32(out, INFO_MAX_KEY_BITS);
    info.DataStartSector = GetLe32(out, INFO_DATA_START_SECTOR);
    info.Inquiry.assign(out.begin() + INFO_INQUIRY_DATA, out.begin() + INFO_INQUIRY_DATA + 36);
    return info;
  }

  NTSTATUS WriteNote(const std::string& text) {
    const Bytes data(text.begin(), text.end());
    return Call(IOCTL_CRYPTVOL_WRITE_NOTE, NoteBuffer(static_cast<ULONG>(data.size()), data)).Status;
  }
  // The note's first `length` bytes (Data only), with the request's status and information.
  sim::ControlResult ReadNote(ULONG length) {
    return Call(IOCTL_CRYPTVOL_READ_NOTE, NoteBuffer(length), NOTE_BUFFER_BYTES);
  }

 private:
  sim::DeviceControlCaller& caller_;
  sim::ControlTarget target_;
  std::array<UCHAR, 16> mask_{};
};

// The Data bytes of a READ_NOTE reply as text.
inline std::string NoteText(const sim::ControlResult& result) {
  if (result.Output.size() <= NOTE_BUFFER_DATA) return {};
  return {result.Output.begin() + NOTE_BUFFER_DATA, result.Output.end()};
}

// --- The stack ---------------------------------------------------------------------------------

struct StackSetup {
  sim::Personality Kind = sim::Personality::RemovableDisk;
  ULONG Blocks = 2048;
  ULONG BlockSize = 0;  // 0: the personality's
};

inline ULONG BlockSizeOf(const StackSetup& setup) {
  if (setup.BlockSize) return setup.BlockSize;
  return setup.Kind == sim::Personality::DvdRam ? 2048 : 512;
}

class ControlTest : public PlatformTest {
 protected:
  void TearDown() override {
    tool_.reset();
    stack_.reset();
    SelectLocaleForLanguage(0);
    PlatformTest::TearDown();
  }

  // A started stack over a medium of setup.Blocks blocks filled with OLD_CONTENT (or over store).
  void Build(const StackSetup& setup, std::shared_ptr<sim::BackingStore> store = nullptr) {
    setup_ = setup;
    sim::DiskStackOptions options;
    options.Device.Kind = setup.Kind;
    options.Store = store ? std::move(store)
                          : std::make_shared<sim::MemoryStore>(
                                Bytes(std::size_t{setup.Blocks} * BlockSizeOf(setup), OLD_CONTENT));
    options.Medium.BlockSize = BlockSizeOf(setup);
    options.Filter = DriverEntry;
    tool_.reset();
    stack_ = std::make_unique<sim::DiskStack>(std::move(options));
    ASSERT_NE(stack_->FilterDevice(), nullptr);
    tool_ = std::make_unique<Tool>(stack_->Control(), sim::ControlTarget::Of(stack_->Class().Fdo()));
  }

  // Removes the stack and builds a fresh one (a new filter instance) over the same stored blocks.
  void Rebuild() {
    std::shared_ptr<sim::BackingStore> store = stack_->Device().Store();
    tool_.reset();
    stack_.reset();
    Build(setup_, std::move(store));
  }

  FilterExtension& Ext() { return *GetFilterExtension(stack_->FilterDevice()); }
  sim::SimulatedDevice& Device() { return stack_->Device(); }
  sim::DiskStack& Stack() { return *stack_; }
  Tool& Management() { return *tool_; }
  ULONG BlockSize() const { return BlockSizeOf(setup_); }

  // What the host does when it meets the disk: asks whether it is ready, its capacity and sector 0.
  // Leaves the filter in the state the medium's header selects.
  void HostMeetsMedium() {
    Host(sim::cdb::TestUnitReady());
    Bytes capacity(8);
    Host(sim::cdb::ReadCapacity10(), sim::DataDirection::In, capacity);
    Bytes sector;
    HostRead(0, 1, sector);
  }

  sim::ScsiResult Host(const sim::Cdb& command, sim::DataDirection direction = sim::DataDirection::None,
                       std::span<UCHAR> buffer = {}) {
    return stack_->Class().Command(command, direction, buffer);
  }
  sim::ScsiResult HostRead(ULONG lba, ULONG blocks, Bytes& data) {
    data.assign(std::size_t{blocks} * BlockSize(), 0x5A);
    return stack_->Class().Read(lba, blocks, data);
  }
  sim::ScsiResult HostWrite(ULONG lba, ULONG blocks, Bytes& data) { return stack_->Class().Write(lba, blocks, data); }

  // A plain pattern of `blocks` blocks.
  Bytes Pattern(ULONG blocks, unsigned seed) const {
    Bytes data(std::size_t{blocks} * BlockSize());
    for (std::size_t i = 0; i < data.size(); ++i) data[i] = static_cast<UCHAR>((i * 131 + seed * 29 + (i >> 9)) & 0xFF);
    return data;
  }

  Bytes Stored(ULONG lba, ULONG count) const { return stack_->Device().ReadBlocks(lba, count); }

  StackSetup setup_;
  std::unique_ptr<sim::DiskStack> stack_;
  std::unique_ptr<Tool> tool_;
};

inline bool IsSense(const sim::ScsiResult& result, const sim::SenseTriple& sense) {
  return result.AutosenseValid() && result.SenseData() == sense;
}

}  // namespace controltest
