// The open (plain) view of an encrypted medium, served to block clients: the driver stack built
// over the image file or block device exactly as the tarnwall tool builds it, unlocked once, and
// byte-addressed reads, writes, zeroing and flushes turned into whole-block SCSI requests of the
// class driver. The nbdkit plugin is thin glue over this object.
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <span>
#include <string>
#include <vector>

#include "tools/tarnwall/command_support.h"
#include "tools/tarnwall/key_source.h"
#include "tools/tarnwall/medium_session.h"

namespace tarnwall {

struct ServeOptions {
  std::string Target;     // image file or block device
  std::string As;         // "", "fixed", "removable" or "floppy", as the tool's --as
  bool ReadOnly = false;  // open the target read-only and refuse every write
};

// A run of blocks whose content the open view fixes: the disk layout's reserved block (shown as
// zeros, it holds the encrypted copy of block 0) and the floppy's boot sector and locked volume.
// Writes there are accepted only when they leave the content as it is.
struct FixedBlocks {
  std::uint32_t First = 0;
  std::uint32_t Count = 0;
  std::vector<std::uint8_t> Content;  // Count blocks as the view shows them
};

class ServedMedium {
 public:
  // Opens the target, builds the stack and unlocks the medium with `key`. Throws ToolError with a
  // message for a person: a wrong key, a medium that is not encrypted, a target locked by another
  // writer, a truncated image.
  static std::unique_ptr<ServedMedium> Open(const ServeOptions& options, const MediumKey& key);
  // Locks the medium, flushes the target and takes the stack down.
  ~ServedMedium();
  ServedMedium(const ServedMedium&) = delete;
  ServedMedium& operator=(const ServedMedium&) = delete;

  std::uint64_t SizeBytes() const { return capacity_.Bytes(); }
  std::uint32_t BlockSize() const { return capacity_.BlockSize; }
  bool Writable() const { return writable_; }
  std::string LayoutName() const;
  const std::vector<FixedBlocks>& Fixed() const { return fixed_; }

  // Data operations: byte offsets and lengths, any alignment (partial blocks are read, modified
  // and written back). Each returns 0 or an errno value (EIO, EPERM for a write that would change
  // a fixed block or reach a read-only medium, EINVAL for a range past the end) and leaves a
  // message in LastError() for the server's log. Safe to call from several threads at once.
  int Read(std::span<std::uint8_t> out, std::uint64_t offset);
  // fua: the data is on stable storage when the call returns.
  int Write(std::span<const std::uint8_t> data, std::uint64_t offset, bool fua);
  // Writes zeros (never leaves a hole: a hole would read back as ciphertext deciphered to noise).
  int Zero(std::uint64_t length, std::uint64_t offset, bool fua);
  // SYNCHRONIZE CACHE through the stack: the device flushes its medium to stable storage.
  int Flush();

  // The message of the calling thread's last failed operation.
  static std::string LastError();

 private:
  ServedMedium(std::unique_ptr<OpenMedium> open, bool writable);
  void DescribeView();
  int CheckRange(std::uint64_t length, std::uint64_t offset) const;
  // Whole blocks only.
  int ReadBlocks(std::uint32_t lba, std::uint32_t count, std::span<std::uint8_t> out);
  int WriteBlocks(std::uint32_t lba, std::uint32_t count, std::span<const std::uint8_t> data);
  // Whole blocks, skipping the fixed ones after checking that the data leaves them unchanged.
  int WriteAroundFixed(std::uint32_t lba, std::span<const std::uint8_t> data);
  int ReadModifyWrite(std::span<const std::uint8_t> data, std::uint64_t offset);

  std::unique_ptr<OpenMedium> open_;
  MediumSession& session_;
  bool writable_;
  Capacity capacity_;
  MediumState state_ = MediumState::Undetermined;
  std::vector<FixedBlocks> fixed_;
  std::mutex partialBlocks_;  // one read-modify-write at a time, so two never lose each other's bytes
};

}  // namespace tarnwall
