// The tool's subcommands. Each takes its parsed options, prints what a person needs on standard
// output (progress and notices on standard error) and throws ToolError on failure.
#pragma once

#include <cstdint>
#include <string>

#include "tools/tarnwall/key_source.h"

namespace tarnwall {

// Options every command that opens a medium shares.
struct MediumOptions {
  std::string Target;  // image file or block device
  std::string As;      // personality override: "", "fixed", "removable" or "floppy"
  KeyOptions Key;
  bool Quiet = false;
  bool Batch = false;  // ask no confirmation (commands that destroy data)
};

struct CreateOptions {
  MediumOptions Medium;
  std::string Layout = "auto";  // auto, disk, removable, floppy
  unsigned KeyBits = 0;         // 128 or 256; 0 = 256 or the raw key's size
  std::string Size;             // create a new image file of this size
};

struct EraseOptions {
  MediumOptions Medium;
  bool Wipe = false;   // also overwrite the whole medium with zeros
  bool Force = false;  // erase without the key (confirmed)
};

struct InfoOptions {
  MediumOptions Medium;
  bool Unlock = false;   // ask for the key (also implied by a key option) to show the open view
  bool Verbose = false;  // also the device's and the driver's identifiers
  bool Json = false;     // one JSON object instead of lines
};

struct CheckOptions {
  MediumOptions Medium;
  bool Json = false;
};

struct TransferOptions {
  MediumOptions Medium;
  std::string PlainFile;
  bool Progress = true;  // a bar on a terminal
  bool Force = false;    // export: replace an existing plain file
};

struct BlockOptions {
  MediumOptions Medium;
  std::uint32_t Lba = 0;
  std::uint32_t Count = 1;  // read only
  std::string File;         // "-" or empty: standard output / input
  bool Force = false;       // read: replace an existing output file
};

struct NoteOptions {
  MediumOptions Medium;
  std::string Text;
  std::string File;  // note set: take the note from this file instead
};

struct RekeyOptions {
  MediumOptions Medium;  // Medium.Key: the current key
  KeyOptions NewKey;
  unsigned KeyBits = 0;  // of the new key: 128 or 256; 0 = 256 or the raw key's size
  std::string Journal;   // where the journal is kept; empty: beside an image file
  bool Progress = true;
};

void RunCreate(const CreateOptions& options);
void RunRekey(const RekeyOptions& options);
void RunInfo(const InfoOptions& options);
void RunCheck(const CheckOptions& options);
void RunExport(const TransferOptions& options);
void RunImport(const TransferOptions& options);
void RunRead(const BlockOptions& options);
void RunWrite(const BlockOptions& options);
void RunNoteGet(const NoteOptions& options);
void RunNoteSet(const NoteOptions& options);
void RunErase(const EraseOptions& options);
void RunBenchmark();

}  // namespace tarnwall
