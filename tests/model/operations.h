// The operations of a model-checked run: what a host, a management tool and the world around a
// device do to the stack, drawn blindly from a seed. An operation names its choices as raw random
// numbers that are only given meaning against the state at the moment it runs, so that any
// subsequence of a run is still a run (which is what shortening a failing sequence needs).
#pragma once

#include <cstdint>
#include <random>
#include <string>
#include <vector>

namespace model {

enum class OpKind : std::uint8_t {
  HostWrite,        // a write from the class driver: CDB form, range and data
  HostRead,         // a read from the class driver
  PassThroughWrite, // WRITE(10) through IOCTL_SCSI_PASS_THROUGH or its direct form
  PassThroughRead,
  Create,           // create a medium under key (A) with size (B)
  Unlock,           // unlock with key (A) and size (B): right or wrong
  Lock,
  Erase,            // erase, proving key (A) and size (B)
  WriteNote,        // a note of length (A)
  ReadNote,
  Info,
  NewDriver,        // the stack is removed and built afresh over the same medium
  ChangeMedium,     // the medium is taken out and put back (the device reports the change)
  RemoveAndInsert,  // the medium is away for a while: the host sees no medium, then it is back
  SwitchCompletion, // the device switches between synchronous and asynchronous completion
  FaultyWrite,      // the device fails the next write command, then a host write is sent
  FaultyRead,       // the device fails the next read command, then a host read is sent
  PoolShortWrite,   // the (A)-th pool allocation from now fails, then a host write is sent
  PoolShortRead,
  FaultyControl,    // a device fault or a failing allocation armed, then create, erase or a note write
  Count
};

struct Op {
  OpKind Kind = OpKind::Info;
  std::uint32_t A = 0;  // meaning depends on the kind (range selector, key, length, ...)
  std::uint32_t B = 0;
  std::uint32_t C = 0;
  std::uint32_t D = 0;
};

const char* KindName(OpKind kind);
std::string Describe(const Op& op);

// The device a run is made on.
enum class DeviceKind : std::uint8_t { FixedDisk, RemovableDisk, UsbFloppy };

struct RunConfig {
  std::uint64_t Seed = 0;
  DeviceKind Device = DeviceKind::RemovableDisk;
  std::uint32_t Blocks = 256;
  bool StartAsynchronous = false;
};

// The run a seed stands for: its device and its operations.
RunConfig ConfigForSeed(std::uint64_t seed);
std::vector<Op> OperationsForSeed(std::uint64_t seed, std::size_t steps);

}  // namespace model
