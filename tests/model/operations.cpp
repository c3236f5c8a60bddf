#include "tests/model/operations.h"

#include <array>
#include <sstream>

namespace model {

const char* KindName(OpKind kind) {
  static constexpr std::array<const char*, static_cast<std::size_t>(OpKind::Count)> names = {
      "host-write", "host-read", "pass-through-write", "pass-through-read", "create", "unlock",
      "lock", "erase", "write-note", "read-note", "info", "new-driver", "change-medium",
      "remove-and-insert", "switch-completion", "faulty-write", "faulty-read", "pool-short-write",
      "pool-short-read", "faulty-control"};
  return names[static_cast<std::size_t>(kind)];
}

std::string Describe(const Op& op) {
  std::ostringstream out;
  out << KindName(op.Kind) << " " << op.A << " " << op.B << " " << op.C << " " << op.D;
  return out.str();
}

namespace {

// Relative weights: host traffic dominates, as on a real machine, with control operations and
// the world's events often enough that every state is visited many times in a few hundred steps.
constexpr std::array<unsigned, static_cast<std::size_t>(OpKind::Count)> WEIGHTS = {
    /*HostWrite*/ 24, /*HostRead*/ 20, /*PassThroughWrite*/ 4, /*PassThroughRead*/ 4,
    /*Create*/ 4, /*Unlock*/ 10, /*Lock*/ 4, /*Erase*/ 2, /*WriteNote*/ 3, /*ReadNote*/ 3, /*Info*/ 3,
    /*NewDriver*/ 4, /*ChangeMedium*/ 2, /*RemoveAndInsert*/ 2, /*SwitchCompletion*/ 2,
    /*FaultyWrite*/ 3, /*FaultyRead*/ 2, /*PoolShortWrite*/ 2, /*PoolShortRead*/ 2,
    /*FaultyControl*/ 3};

}  // namespace

RunConfig ConfigForSeed(std::uint64_t seed) {
  std::mt19937_64 random(seed * 0x9E3779B97F4A7C15ULL + 1);
  RunConfig config;
  config.Seed = seed;
  config.Device = static_cast<DeviceKind>(random() % 3);
  config.StartAsynchronous = (random() & 1) != 0;
  switch (config.Device) {
    case DeviceKind::UsbFloppy: config.Blocks = 2880; break;  // a 1.44 MB disk
    default: config.Blocks = 48 + static_cast<std::uint32_t>(random() % 400); break;
  }
  return config;
}

std::vector<Op> OperationsForSeed(std::uint64_t seed, std::size_t steps) {
  std::mt19937_64 random(seed);
  unsigned total = 0;
  for (unsigned weight : WEIGHTS) total += weight;
  std::vector<Op> ops;
  ops.reserve(steps);
  for (std::size_t i = 0; i < steps; ++i) {
    unsigned pick = static_cast<unsigned>(random() % total);
    std::size_t kind = 0;
    while (pick >= WEIGHTS[kind]) pick -= WEIGHTS[kind++];
    Op op;
    op.Kind = static_cast<OpKind>(kind);
    op.A = static_cast<std::uint32_t>(random());
    op.B = static_cast<std::uint32_t>(random());
    op.C = static_cast<std::uint32_t>(random());
    op.D = static_cast<std::uint32_t>(random());
    ops.push_back(op);
  }
  return ops;
}

}  // namespace model
