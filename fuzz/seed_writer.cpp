// Writes the seed inputs of the control-code, SCSI-command and device-answer targets into
// fuzz/corpus/, each built with the project's own encoders: the management tool's control
// records, the class driver's CDB builders and the simulated device's own answers. The medium and
// image seeds come from the tarnwall tool itself (make_corpora.sh).
//
//   seed_writer CORPUS_DIR
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <string>
#include <vector>

#include "fuzz/fuzz_support.h"
#include "tools/tarnwall/control_records.h"

namespace {

using fuzzsupport::Bytes;
namespace fs = std::filesystem;

void Put16(Bytes& out, std::uint32_t value) {
  out.push_back(static_cast<std::uint8_t>(value));
  out.push_back(static_cast<std::uint8_t>(value >> 8));
}
void Append(Bytes& out, const Bytes& bytes) { out.insert(out.end(), bytes.begin(), bytes.end()); }
Bytes Cdb16(const sim::Cdb& cdb) { return Bytes(cdb.Bytes.begin(), cdb.Bytes.end()); }

void Save(const fs::path& dir, const std::string& name, const Bytes& bytes) {
  fs::create_directories(dir);
  std::ofstream(dir / name, std::ios::binary).write(reinterpret_cast<const char*>(bytes.data()),
                                                      static_cast<std::streamsize>(bytes.size()));
}

// control_codes: kind, state, then (op, record length, record, output length) or pass-through.
void ControlSeeds(const fs::path& dir) {
  std::array<std::uint8_t, 32> key{};
  std::copy_n(fuzzsupport::SEED_KEY, 32, key.begin());
  std::array<std::uint8_t, 16> seed{};
  const std::vector<std::pair<std::uint8_t, Bytes>> records = {
      {0, tarnwall::EncodeInfoRequest(64)},        {2, tarnwall::EncodeKeyMaskRequest(seed)},
      {3, tarnwall::EncodeCreateRequest(256, key)}, {4, tarnwall::EncodeKeyRequest(key)},
      {5, tarnwall::EncodeKeyRequest(key)},        {6, {}},
      {7, tarnwall::EncodeNoteBuffer(256)},        {8, tarnwall::EncodeNoteBuffer(5, Bytes{'h', 'e', 'l', 'l', 'o'})},
      {1, {}},
  };
  for (std::uint8_t kind = 0; kind < 4; ++kind) {
    for (std::uint8_t state = 0; state < 3; ++state) {
      Bytes seedInput{kind, state};
      for (const auto& [op, record] : records) {
        seedInput.push_back(op);
        Put16(seedInput, static_cast<std::uint32_t>(record.size()));
        Append(seedInput, record);
        Put16(seedInput, 300);
      }
      Save(dir, "records-" + std::to_string(kind) + "-" + std::to_string(state), seedInput);
    }
  }
  // Pass-through READ(10) and WRITE(10) of two blocks in both forms.
  const std::uint32_t block = 512;
  for (std::uint8_t form : {std::uint8_t{10}, std::uint8_t{11}, std::uint8_t{12}}) {
    for (bool write : {false, true}) {
      Bytes seedInput{1, 1, form};
      Append(seedInput, Cdb16(write ? sim::cdb::Write(sim::CdbSize::Ten, 4, 2) : sim::cdb::Read(sim::CdbSize::Ten, 4, 2)));
      seedInput.push_back(10 - 6);                                          // CDB length 10
      seedInput.push_back(write ? SCSI_IOCTL_DATA_OUT : SCSI_IOCTL_DATA_IN);  // direction
      Put16(seedInput, 2 * block);
      Append(seedInput, Bytes(2 * block, 0x33));
      seedInput.push_back(0);   // flags: defaults for every offset and length
      seedInput.push_back(32);  // sense length
      if (form == 10) seedInput.push_back(0);  // no header edits
      Save(dir, std::string("pass-through-") + std::to_string(form) + (write ? "-write" : "-read"), seedInput);
    }
  }
  // A WRITE(10) of two blocks whose data is one block long, in every form.
  for (std::uint8_t form : {std::uint8_t{10}, std::uint8_t{11}, std::uint8_t{12}}) {
    Bytes seedInput{1, 1, form};
    Append(seedInput, Cdb16(sim::cdb::Write(sim::CdbSize::Ten, 4, 2)));
    seedInput.push_back(10 - 6);
    seedInput.push_back(SCSI_IOCTL_DATA_OUT);
    Put16(seedInput, block);
    Append(seedInput, Bytes(block, 0x44));
    seedInput.push_back(1);  // flags: DataTransferLength given
    Put16(seedInput, block);
    Put16(seedInput, 0);
    seedInput.push_back(32);
    if (form == 10) seedInput.push_back(0);
    Save(dir, "pass-through-" + std::to_string(form) + "-short-write", seedInput);
  }
  // Direct pass-through reads and writes whose data address is the caller's choice: in user
  // space, across its end, in system space.
  for (const std::uint32_t address : {0x00010000U, 0x7FFEFC00U, 0x80000000U, 0xFFFFF000U}) {
    for (bool write : {false, true}) {
      Bytes seedInput{1, 1, 12};
      Append(seedInput, Cdb16(write ? sim::cdb::Write(sim::CdbSize::Ten, 4, 2) : sim::cdb::Read(sim::CdbSize::Ten, 4, 2)));
      seedInput.push_back(10 - 6);
      seedInput.push_back(write ? SCSI_IOCTL_DATA_OUT : SCSI_IOCTL_DATA_IN);
      Put16(seedInput, 2 * block);
      Append(seedInput, Bytes(2 * block, 0x55));
      seedInput.push_back(128);  // flags: a data address of its own
      seedInput.push_back(32);
      Put16(seedInput, address & 0xFFFF);
      Put16(seedInput, address >> 16);
      char name[64];
      std::snprintf(name, sizeof name, "direct-at-%08x-%s", address, write ? "write" : "read");
      Save(dir, name, seedInput);
    }
  }
}

// scsi_commands: kind, state, mode, then (CDB, length, direction, flags, buffer length, buffer).
void CommandSeeds(const fs::path& dir) {
  struct Command {
    const char* Name;
    sim::Cdb Cdb;
    sim::DataDirection Direction;
    std::uint32_t Bytes;
  };
  const std::vector<Command> commands = {
      {"read6", sim::cdb::Read(sim::CdbSize::Six, 0, 2), sim::DataDirection::In, 1024},
      {"read10", sim::cdb::Read(sim::CdbSize::Ten, 7, 3), sim::DataDirection::In, 1536},
      {"read12", sim::cdb::Read(sim::CdbSize::Twelve, 1, 1), sim::DataDirection::In, 512},
      {"write6", sim::cdb::Write(sim::CdbSize::Six, 0, 1), sim::DataDirection::Out, 512},
      {"write10", sim::cdb::Write(sim::CdbSize::Ten, 2, 2), sim::DataDirection::Out, 1024},
      {"write12", sim::cdb::Write(sim::CdbSize::Twelve, 9, 1), sim::DataDirection::Out, 512},
      {"write-verify", sim::cdb::WriteAndVerify10(3, 1), sim::DataDirection::Out, 512},
      {"capacity", sim::cdb::ReadCapacity10(), sim::DataDirection::In, 8},
      {"format-capacities", sim::cdb::ReadFormatCapacities(), sim::DataDirection::In, 0xFC},
      {"mode-sense", sim::cdb::ModeSense10(0x3F), sim::DataDirection::In, 0xC0},
      {"configuration", sim::cdb::GetConfiguration(1, 0, 64), sim::DataDirection::In, 64},
      {"event", sim::cdb::GetEventStatusNotification(0x10, 8), sim::DataDirection::In, 8},
      {"format-unit", sim::cdb::FormatUnit(), sim::DataDirection::None, 0},
      {"inquiry", sim::cdb::Inquiry(), sim::DataDirection::In, 36},
  };
  for (std::uint8_t kind = 0; kind < 4; ++kind) {
    for (std::uint8_t state = 0; state < 3; ++state) {
      for (const Command& command : commands) {
        Bytes seedInput{kind, state, 0};
        Append(seedInput, Cdb16(command.Cdb));
        seedInput.push_back(static_cast<std::uint8_t>(command.Cdb.Length - 6));
        seedInput.push_back(static_cast<std::uint8_t>(command.Direction));
        seedInput.push_back(1);  // flags: a buffer even without data
        Put16(seedInput, command.Bytes);
        Append(seedInput, Bytes(command.Bytes, 0x44));
        Save(dir, std::string(command.Name) + "-" + std::to_string(kind) + "-" + std::to_string(state), seedInput);
      }
    }
  }
}

// device_answers: kind, created, mode, answers (opcode index, length, data), faults, sense limit,
// then host operations. The answers are the simulated device's own, asked through a stack.
void AnswerSeeds(const fs::path& dir) {
  const std::vector<std::pair<std::uint8_t, sim::Cdb>> asked = {
      {0, sim::cdb::ReadCapacity10()},  {1, sim::cdb::ReadFormatCapacities()},    {2, sim::cdb::ModeSense6(0x3F)},
      {3, sim::cdb::ModeSense10(0x3F)}, {4, sim::cdb::Inquiry()},                 {5, sim::cdb::GetConfiguration(1, 0, 64)},
      {6, sim::cdb::GetEventStatusNotification(0x10, 8)}, {7, sim::cdb::RequestSense()},
  };
  const sim::Personality kinds[] = {sim::Personality::FixedDisk, sim::Personality::RemovableDisk,
                                    sim::Personality::UsbFloppy, sim::Personality::DvdRam};
  for (std::uint8_t kind = 0; kind < 4; ++kind) {
    const std::uint64_t bytes = kind == 2 ? 2880 * 512 : kind == 3 ? 512 * 2048 : 512 * 512;
    auto stack = fuzzsupport::BuildStack(kinds[kind], std::make_shared<sim::MemoryStore>(bytes));
    for (const auto& [index, cdb] : asked) {
      Bytes answer(72, 0);
      const sim::ScsiResult result = stack->Class().Command(cdb, sim::DataDirection::In, answer);
      answer.resize(std::min<std::size_t>(result.DataTransferLength, 71));
      for (std::uint8_t created = 0; created < 2; ++created) {
        Bytes seedInput{kind, created, 0, 1, index};
        seedInput.push_back(static_cast<std::uint8_t>(answer.size()));
        Append(seedInput, answer);
        seedInput.push_back(0);  // no faults
        seedInput.push_back(0);  // full sense
        for (std::uint8_t op = 0; op < 10; ++op) {
          seedInput.push_back(op);
          Put16(seedInput, 3);
        }
        Save(dir, "answer-" + std::to_string(kind) + "-" + std::to_string(index) + "-" + std::to_string(created),
             seedInput);
      }
    }
    fuzzsupport::TearDownAndCheck(stack);
  }
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2) {
    std::cerr << "usage: seed_writer CORPUS_DIR\n";
    return 2;
  }
  const fs::path corpus = argv[1];
  ControlSeeds(corpus / "control_codes");
  CommandSeeds(corpus / "scsi_commands");
  AnswerSeeds(corpus / "device_answers");
  return 0;
}
