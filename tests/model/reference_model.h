// What the host must see, kept apart from the driver: the medium's state and layout, its key and
// note, and the host's view block by block. Written from how a user of the driver describes it
// (create, unlock, lock, erase; what a layout keeps for itself), not from the driver's code.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "tests/model/operations.h"

namespace model {

enum class Layout : std::uint8_t { Disk, Removable, Floppy };
enum class Medium : std::uint8_t { Plain, Locked, Unlocked };

// What the model knows about one block of the host's view.
enum class BlockKnowledge : std::uint8_t {
  Unknown,    // never written in this state: the first read tells (and must then stay)
  Known,      // the bytes below are what a read must return
  Unsettled,  // a write the host was told failed: any content, until written again
  Unchecked,  // a block a layout hides (the disk layout's image of sector 0 at DataStartSector)
};

struct HostBlock {
  BlockKnowledge Knowledge = BlockKnowledge::Unknown;
  std::vector<std::uint8_t> Bytes;
};

// Geometry every encrypted layout shares with the model: where the data starts and which sectors
// the layout keeps for itself.
inline constexpr std::uint32_t DISK_DATA_START = 2;       // a created disk-layout medium
inline constexpr std::uint32_t REMOVABLE_DATA_START = 8;  // a created removable-layout medium
inline constexpr std::uint32_t FLOPPY_RESERVED = 4;       // a 1.44 MB floppy's locked volume
inline constexpr std::uint32_t BLOCK = 512;

struct ReferenceModel {
  Layout Shape = Layout::Removable;
  bool RemovableDevice = true;  // lock takes effect at once; a fixed disk's lock waits
  std::uint32_t MediumBlocks = 0;

  Medium State = Medium::Plain;
  std::uint32_t KeyIndex = 0;   // the key the medium was created under
  std::uint32_t KeyBits = 128;
  std::optional<std::string> Note;  // the note, while the medium is encrypted
  bool LockPending = false;         // fixed disk: a lock waits for the next write of sector 0
  bool KeySizeKnown = true;         // false after a lock carried out by a write (not checked)

  // The host's view of an encrypted medium while unlocked (kept while locked: unlocking again
  // must show it unchanged).
  std::vector<HostBlock> Blocks;

  // Blocks the host sees while the medium is open.
  std::uint32_t HostCapacity() const {
    if (State == Medium::Plain) return MediumBlocks;
    return Shape == Layout::Removable ? MediumBlocks - REMOVABLE_DATA_START : MediumBlocks;
  }
  // Blocks at the start of the medium that host writes must never change while it is encrypted.
  std::uint32_t ProtectedPhysicalBlocks() const {
    switch (Shape) {
      case Layout::Disk: return 1;
      case Layout::Removable: return REMOVABLE_DATA_START;
      case Layout::Floppy: return FLOPPY_RESERVED;
    }
    return 1;
  }
  // Info's state byte: 1 plain, then locked/unlocked pairs per layout.
  std::uint8_t InfoState() const {
    if (State == Medium::Plain) return 1;
    const std::uint8_t base = Shape == Layout::Disk ? 2 : Shape == Layout::Removable ? 4 : 6;
    return static_cast<std::uint8_t>(base + (State == Medium::Unlocked ? 1 : 0));
  }

  // A freshly created medium: the host's view holds only what creation promises.
  void Created(std::uint32_t key, std::uint32_t bits) {
    State = Medium::Unlocked;
    KeyIndex = key;
    KeyBits = bits;
    Note.reset();
    LockPending = false;
    KeySizeKnown = true;
    Blocks.assign(HostCapacity(), HostBlock{});
    switch (Shape) {
      case Layout::Disk: {
        // Sector 0 reads as an empty partition table; the image's own sector is hidden.
        std::vector<std::uint8_t> mbr(BLOCK, 0);
        mbr[510] = 0x55;
        mbr[511] = 0xAA;
        Blocks[0] = {BlockKnowledge::Known, mbr};
        Blocks[DISK_DATA_START].Knowledge = BlockKnowledge::Unchecked;
        break;
      }
      case Layout::Removable:
        for (std::uint32_t i = 0; i < 32 && i < Blocks.size(); ++i)
          Blocks[i] = {BlockKnowledge::Known, std::vector<std::uint8_t>(BLOCK, 0)};
        break;
      case Layout::Floppy:
        // Sector 0 is the synthetic boot sector (learned); the other reserved ones read as zeros.
        for (std::uint32_t i = 1; i < FLOPPY_RESERVED; ++i)
          Blocks[i] = {BlockKnowledge::Known, std::vector<std::uint8_t>(BLOCK, 0)};
        break;
    }
  }

  // After the driver forgot the medium (a new driver instance, a medium change) blocks whose
  // content was never settled are learned afresh.
  void Forgotten() {
    if (State == Medium::Unlocked) State = Medium::Locked;
    LockPending = false;
    KeySizeKnown = true;
    for (HostBlock& block : Blocks)
      if (block.Knowledge == BlockKnowledge::Unsettled) block.Knowledge = BlockKnowledge::Unknown;
  }

  // Whether a key (index, bits) opens the medium: a 128-bit medium also opens with the 32-byte
  // key whose first half is its key (the 128-bit reading is tried first).
  bool KeyOpens(std::uint32_t key, std::uint32_t bits) const {
    return key == KeyIndex && (KeyBits == 128 || bits == 256);
  }
};

}  // namespace model
