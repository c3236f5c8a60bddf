// Power cut at every write of the driver's medium operations (create, note, erase) and of a run
// of host writes, on each layout. After each cut the medium that persisted is opened afresh by a
// new driver instance and judged: a header-changing operation leaves the old medium or the new one
// (or the in-between state a create leaves when it was cut after its header: the new key opens a
// data area that was not yet prepared, which a format mends); host data differs from what was
// written only in blocks whose write the host was not told had finished.
#include <gtest/gtest.h>

#include <iostream>
#include <map>
#include <set>
#include <sstream>

#include "tests/control/control_test_support.h"
#include "tests/powercut/power_cut_store.h"

namespace controltest {
namespace {

using sim::Personality;

constexpr ULONG DATA_LBA = 40;  // clear of every layout's reserved sectors
constexpr ULONG DATA_BLOCKS = 8;
const std::string OLD_NOTE = "the note before";
const std::string NEW_NOTE = "the note after the operation";

struct LayoutCase {
  const char* Name;
  Personality Kind;
  ULONG Blocks;
};

const LayoutCase LAYOUTS[] = {
    {"disk", Personality::FixedDisk, 256},
    {"removable", Personality::RemovableDisk, 256},
    {"floppy", Personality::UsbFloppy, 2880},
};

// One host write of a run: blocks at an address, and whether the host was told it finished.
struct HostWrite {
  ULONG Lba;
  ULONG Blocks;
};

std::vector<HostWrite> HostWritesFor(Personality kind) {
  if (kind == Personality::UsbFloppy) return {{40, 1}, {50, 3}, {44, 8}, {100, 2}, {40, 2}};
  // Sector 0 alone, a range from sector 0 over the disk layout's data start, and others.
  return {{0, 1}, {10, 3}, {0, 4}, {44, 8}, {100, 1}, {0, 1}};
}

enum class Operation { Create, Note, Erase, HostWrites };

const char* OperationName(Operation operation) {
  switch (operation) {
    case Operation::Create: return "create";
    case Operation::Note: return "note";
    case Operation::Erase: return "erase";
    case Operation::HostWrites: return "host writes";
  }
  return "?";
}

class PowerCutTest : public ControlTest, public ::testing::WithParamInterface<LayoutCase> {
 protected:
  void SetUp() override {
    ControlTest::SetUp();
    setup_ = {GetParam().Kind, GetParam().Blocks, 0};
    oldImage_ = PrepareOldMedium();
  }

  // A medium created under KEY_A with a note and data, as the image every cut starts from.
  Bytes PrepareOldMedium() {
    Build(setup_);
    HostMeetsMedium();
    EXPECT_EQ(Management().SetKeyMask(Seed{}), STATUS_SUCCESS);
    EXPECT_EQ(Management().Create(Key128(KEY_A), 128), STATUS_SUCCESS);
    Settle();
    Bytes data = Pattern(DATA_BLOCKS, 1);
    EXPECT_EQ(HostWrite(DATA_LBA, DATA_BLOCKS, data).Status, STATUS_SUCCESS);
    EXPECT_EQ(Management().WriteNote(OLD_NOTE), STATUS_SUCCESS);
    const Bytes image = Stored(0, setup_.Blocks);
    // The host's view as a fresh driver instance shows it once unlocked.
    Build(setup_, std::make_shared<sim::MemoryStore>(image));
    HostMeetsMedium();
    EXPECT_EQ(Management().SetKeyMask(Seed{}), STATUS_SUCCESS);
    EXPECT_EQ(Management().Unlock(Key128(KEY_A)), STATUS_SUCCESS);
    Settle();
    EXPECT_EQ(HostRead(0, 120, oldView_).Status, STATUS_SUCCESS);
    return image;
  }

  // Consumes the announcements of a state change, as a class driver does.
  void Settle() {
    for (int i = 0; i < 6; ++i) {
      if (NT_SUCCESS(Host(sim::cdb::TestUnitReady()).Status)) break;
    }
  }

  // Opens the old image over `store` and unlocks it, ready for the operation.
  void OpenOld(std::shared_ptr<powercut::PowerCutStore> store) {
    Build(setup_, std::move(store));
    HostMeetsMedium();
    ASSERT_EQ(Management().SetKeyMask(Seed{}), STATUS_SUCCESS);
    ASSERT_EQ(Management().Unlock(Key128(KEY_A)), STATUS_SUCCESS);
    Settle();
  }

  // Runs the operation; for host writes, which ones the host was told finished.
  std::vector<bool> Run(Operation operation) {
    std::vector<bool> finished;
    switch (operation) {
      case Operation::Create: Management().Create(KEY_B, 256); break;
      case Operation::Note: Management().WriteNote(NEW_NOTE); break;
      case Operation::Erase: Management().Erase(Key128(KEY_A)); break;
      case Operation::HostWrites: {
        unsigned seed = 10;
        for (const auto& write : HostWritesFor(setup_.Kind)) {
          Bytes data = Pattern(write.Blocks, seed++);
          finished.push_back(NT_SUCCESS(HostWrite(write.Lba, write.Blocks, data).Status));
        }
        break;
      }
    }
    return finished;
  }

  // What a fresh driver instance finds on the image.
  std::string Judge(Operation operation, const Bytes& image, const std::vector<bool>& finished) {
    Build(setup_, std::make_shared<sim::MemoryStore>(image));
    HostMeetsMedium();
    if (Management().GetInfo().State == STATE_PLAIN) return operation == Operation::Erase ? "erased" : "BROKEN: plain";
    Management().SetKeyMask(Seed{});
    if (Management().Unlock(Key128(KEY_A)) == STATUS_SUCCESS) {
      Settle();
      const sim::ControlResult note = Management().ReadNote(256);
      const std::string text = NoteText(note).substr(0, NoteText(note).find('\0'));
      Bytes view;
      if (!NT_SUCCESS(HostRead(0, 120, view).Status)) return "BROKEN: old key opens, reads fail";
      if (operation == Operation::HostWrites) return JudgeHostWrites(view, finished);
      if (operation == Operation::Note && text == NEW_NOTE && view == oldView_) return "new";
      if (text != OLD_NOTE) return "BROKEN: old key opens, note is \"" + text + "\"";
      return view == oldView_ ? "old" : "BROKEN: old key opens, data changed";
    }
    if (operation == Operation::Create && Management().Unlock(KEY_B) == STATUS_SUCCESS) {
      Settle();
      if (Management().ReadNote(256).Status != STATUS_INVALID_DEVICE_REQUEST) return "BROKEN: new medium has a note";
      Bytes first;
      if (!NT_SUCCESS(HostRead(0, 1, first).Status)) return "BROKEN: new key opens, reads fail";
      Bytes empty(BlockSize(), 0);
      if (setup_.Kind == Personality::FixedDisk) empty[510] = 0x55, empty[511] = 0xAA;
      if (setup_.Kind == Personality::UsbFloppy) {
        // The floppy's first data sector is its first FAT sector: media byte, FF, FF.
        HostRead(4, 1, first);
        empty[0] = 0xF0, empty[1] = 0xFF, empty[2] = 0xFF;
      }
      return first == empty ? "new" : "new key, data area not prepared";
    }
    return "BROKEN: neither key opens";
  }

  // Blocks written by a finished write must hold it; others the old data or any later unfinished
  // write's data.
  std::string JudgeHostWrites(const Bytes& view, const std::vector<bool>& finished) {
    std::vector<std::set<Bytes>> allowed(120);
    for (ULONG b = 0; b < 120; ++b) allowed[b].insert(Slice(oldView_, b));
    unsigned seed = 10;
    std::size_t index = 0;
    for (const auto& write : HostWritesFor(setup_.Kind)) {
      const Bytes data = Pattern(write.Blocks, seed++);
      for (ULONG b = 0; b < write.Blocks; ++b) {
        const ULONG lba = write.Lba + b;
        if (setup_.Kind == Personality::FixedDisk && lba == 2) continue;  // the hidden image of sector 0
        if (finished[index]) allowed[lba].clear();
        allowed[lba].insert(Slice(data, b));
      }
      ++index;
    }
    std::size_t unfinished = 0;
    for (bool done : finished) unfinished += done ? 0 : 1;
    for (ULONG b = 0; b < 120; ++b) {
      if (setup_.Kind == Personality::FixedDisk && b == 2) continue;
      if (!allowed[b].contains(Slice(view, b))) return "BROKEN: block " + std::to_string(b) + " holds neither old nor written data";
    }
    return unfinished == 0 ? "all written" : "acknowledged writes kept";
  }

  static Bytes Slice(const Bytes& bytes, ULONG block) {
    return Bytes(bytes.begin() + static_cast<std::ptrdiff_t>(block) * 512,
                 bytes.begin() + static_cast<std::ptrdiff_t>(block + 1) * 512);
  }

  // Cuts the operation at each of its writes in turn (whole and torn) and tallies the outcomes.
  void Sweep(Operation operation) {
    auto counting = std::make_shared<powercut::PowerCutStore>(oldImage_);
    OpenOld(counting);
    const std::size_t before = counting->Writes();
    Run(operation);
    const std::vector<std::size_t> sizes = counting->WriteSectors();
    const std::size_t writes = counting->Writes() - before;
    ASSERT_GT(writes, 0U);

    std::map<std::string, unsigned> outcomes;
    unsigned cuts = 0;
    for (std::size_t k = 0; k < writes; ++k) {
      for (bool torn : {false, true}) {
        if (torn && sizes[before + k] < 2) continue;
        SCOPED_TRACE(std::string(OperationName(operation)) + " cut at write " + std::to_string(k + 1) +
                     (torn ? " (torn)" : ""));
        auto store = std::make_shared<powercut::PowerCutStore>(oldImage_, before + k, torn);
        OpenOld(store);
        const std::vector<bool> finished = Run(operation);
        const Bytes image = store->Image();
        const std::string outcome = Judge(operation, image, finished);
        EXPECT_EQ(outcome.rfind("BROKEN", 0), std::string::npos) << outcome;
        ++outcomes[outcome];
        ++cuts;
      }
    }
    std::ostringstream row;
    row << "| " << OperationName(operation) << " | " << GetParam().Name << " | " << writes << " | " << cuts << " | ";
    bool first = true;
    for (const auto& [outcome, count] : outcomes) {
      row << (first ? "" : ", ") << outcome << " " << count;
      first = false;
    }
    row << " |";
    std::cout << row.str() << "\n";
  }

  StackSetup setup_;
  Bytes oldImage_;
  Bytes oldView_;
};

TEST_P(PowerCutTest, Create) { Sweep(Operation::Create); }
TEST_P(PowerCutTest, Note) { Sweep(Operation::Note); }
TEST_P(PowerCutTest, Erase) { Sweep(Operation::Erase); }
TEST_P(PowerCutTest, HostWrites) { Sweep(Operation::HostWrites); }

INSTANTIATE_TEST_SUITE_P(Layouts, PowerCutTest, ::testing::ValuesIn(LAYOUTS),
                         [](const ::testing::TestParamInfo<LayoutCase>& layout) { return std::string(layout.param.Name); });

}  // namespace
}  // namespace controltest
