// One run of the driver over a target: the stand-in kernel, the filter driver loaded over a
// simulated device whose medium is the target, and the class driver on top. The tool reaches the
// driver only as the real management tool and file systems do: through the filter's private
// control codes, sent to its named device, and through SCSI reads and writes of the class driver.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "system/disk_stack.h"
#include "tools/tarnwall/control_records.h"
#include "tools/tarnwall/key_source.h"
#include "tools/tarnwall/target.h"

namespace tarnwall {

// The INQUIRY identity of the device.
struct DeviceIdentity {
  std::string Vendor;
  std::string Product;
  std::string Revision;
  bool Removable = false;
  std::uint8_t DeviceType = 0;
};

// Size of the medium as the open (or plain) view shows it.
struct Capacity {
  std::uint64_t Blocks = 0;
  std::uint32_t BlockSize = 0;
  std::uint64_t Bytes() const { return Blocks * BlockSize; }
};

class MediumSession {
 public:
  // Builds the stack over `target` with `personality`; blockSize is the medium's block size. The
  // filter then looks at the medium as a system would when the device arrives.
  MediumSession(Target& target, sim::Personality personality, std::uint32_t blockSize);
  // Locks an open removable medium, flushes the target and takes the stack down.
  ~MediumSession();
  MediumSession(const MediumSession&) = delete;
  MediumSession& operator=(const MediumSession&) = delete;

  sim::Personality Personality() const { return personality_; }
  const DeviceIdentity& Identity() const { return identity_; }
  // The filter's device name ("\Device\..."), or empty when the driver does not report it.
  const std::string& FilterName() const { return filterName_; }

  // The driver's information record. Throws ToolError when the driver does not answer.
  DriverInfo Info();
  MediumState State() { return Info().State; }

  // Sends a fresh key-transfer mask and the masked key. Returns the driver's status; on success
  // the medium's open view is ready for I/O.
  std::uint32_t Unlock(const MediumKey& key);
  // Prepares the medium under `key` (keyBits 128 or 256). Returns the driver's status.
  std::uint32_t Create(const MediumKey& key, unsigned keyBits);
  // Erases the header (key needed unless the medium is plain). Returns the driver's status.
  std::uint32_t Erase(const MediumKey* key);
  // Locks the medium. Returns the driver's status.
  std::uint32_t Lock();
  // Reads the note: status, and up to 256 plain bytes.
  std::uint32_t ReadNote(std::vector<std::uint8_t>& note);
  // Writes the note (at most 256 bytes). Returns the driver's status.
  std::uint32_t WriteNote(const std::vector<std::uint8_t>& note);

  // READ CAPACITY through the stack (the open view's size while unlocked). Throws ToolError.
  Capacity ReadCapacity();
  // Sends TEST UNIT READY until the device is ready or a bounded number of attempts saw a medium
  // change or a missing medium (the way a state change is announced). True when ready.
  bool Settle();
  sim::ClassDevice& Class() { return stack_->Class(); }
  sim::SimulatedDevice& Device() { return stack_->Device(); }

 private:
  sim::ControlResult Control(std::uint32_t code, const std::vector<std::uint8_t>& input, std::uint32_t outputLength);
  // Sends a new random mask seed and returns the masked copy of the key (32 bytes).
  SecretBytes MaskKey(const MediumKey& key, unsigned keyBits);
  void Arrive();
  void ReadIdentity();
  void FindFilterName();

  Target& target_;
  sim::Personality personality_;
  std::unique_ptr<sim::DiskStack> stack_;
  sim::ControlTarget control_;
  DeviceIdentity identity_;
  std::string filterName_;
};

}  // namespace tarnwall
