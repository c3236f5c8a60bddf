// Model-checked random operation of the whole stack. Each seed picks a device (fixed disk,
// removable disk or USB floppy), a medium size and a sequence of operations; every run starts
// from a plain medium in a fresh world. Each run happens in a child process, so that a bug check
// (which stops the process) is reported like any other failure, and a failing sequence is then
// shortened by replaying subsequences until no single operation can be left out.
//
//   model_check --seeds 1-40 --steps 300           the fixed set the test command runs
//   model_check --seeds 1000-4999 --steps 250      a long run (a million steps)
//   model_check --seeds 17 --steps 300 --only 3,8,41   replay a shortened sequence
//
// MODEL_CHECK_COVERAGE=1 in the environment prints how often each outcome was seen per seed.
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <iostream>
#include <sstream>
#include <string>
#include <vector>

#include "tests/model/stack_under_test.h"

namespace {

using model::Op;

struct Options {
  std::uint64_t FirstSeed = 1;
  std::uint64_t LastSeed = 40;
  std::size_t Steps = 300;
  bool Shrink = true;
  std::vector<std::size_t> Only;  // replay only these step indices
};

// Runs a sequence in this process; returns an empty string when it passed.
std::string RunHere(const model::RunConfig& config, const std::vector<std::size_t>& indices,
                    const std::vector<Op>& ops) {
  model::StackUnderTest stack(config);
  for (std::size_t index : indices) {
    if (!stack.Step(index, ops[index]))
      return "step " + std::to_string(index) + " (" + model::Describe(ops[index]) + "): " + stack.Failure();
  }
  if (!stack.Finish()) return "at the end: " + stack.Failure();
  if (std::getenv("MODEL_CHECK_COVERAGE") != nullptr)
    for (const auto& [what, count] : stack.Coverage()) std::cout << "seed " << config.Seed << " " << what << ": " << count << "\n";
  return {};
}

// Runs a sequence in a child process; true when it passed. `quiet` silences the child.
bool RunInChild(const model::RunConfig& config, const std::vector<std::size_t>& indices, const std::vector<Op>& ops,
                bool quiet) {
  std::fflush(nullptr);
  const pid_t child = fork();
  if (child < 0) {
    std::perror("fork");
    std::exit(2);
  }
  if (child == 0) {
    if (quiet) {
      std::freopen("/dev/null", "w", stderr);
      std::freopen("/dev/null", "w", stdout);
    }
    const std::string failure = RunHere(config, indices, ops);
    if (!failure.empty()) std::cerr << "seed " << config.Seed << ": " << failure << "\n";
    std::fflush(nullptr);
    _exit(failure.empty() ? 0 : 1);
  }
  int status = 0;
  waitpid(child, &status, 0);
  return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

// Leaves out chunks of the sequence, halving the chunk size, while the rest still fails.
std::vector<std::size_t> Shorten(const model::RunConfig& config, std::vector<std::size_t> indices,
                                 const std::vector<Op>& ops) {
  for (std::size_t chunk = indices.size() / 2; chunk >= 1; chunk /= 2) {
    for (std::size_t start = 0; start < indices.size();) {
      std::vector<std::size_t> candidate(indices.begin(), indices.begin() + static_cast<std::ptrdiff_t>(start));
      const std::size_t end = std::min(indices.size(), start + chunk);
      candidate.insert(candidate.end(), indices.begin() + static_cast<std::ptrdiff_t>(end), indices.end());
      if (!candidate.empty() && !RunInChild(config, candidate, ops, true)) {
        indices = std::move(candidate);
      } else {
        start += chunk;
      }
    }
  }
  return indices;
}

const char* DeviceName(model::DeviceKind kind) {
  switch (kind) {
    case model::DeviceKind::FixedDisk: return "fixed disk";
    case model::DeviceKind::RemovableDisk: return "removable disk";
    case model::DeviceKind::UsbFloppy: return "USB floppy";
  }
  return "?";
}

bool Parse(int argc, char** argv, Options& options) {
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    auto next = [&]() -> std::string { return i + 1 < argc ? argv[++i] : std::string(); };
    if (arg == "--seeds") {
      const std::string range = next();
      const std::size_t dash = range.find('-');
      options.FirstSeed = std::stoull(range.substr(0, dash));
      options.LastSeed = dash == std::string::npos ? options.FirstSeed : std::stoull(range.substr(dash + 1));
    } else if (arg == "--steps") {
      options.Steps = std::stoull(next());
    } else if (arg == "--no-shrink") {
      options.Shrink = false;
    } else if (arg == "--only") {
      std::stringstream list(next());
      for (std::string item; std::getline(list, item, ',');) options.Only.push_back(std::stoull(item));
    } else {
      std::cerr << "usage: model_check [--seeds A[-B]] [--steps N] [--no-shrink] [--only i,j,...]\n";
      return false;
    }
  }
  return true;
}

}  // namespace

int main(int argc, char** argv) {
  Options options;
  if (!Parse(argc, argv, options)) return 2;
  const auto started = std::chrono::steady_clock::now();
  std::size_t failed = 0;
  std::size_t passed = 0;
  for (std::uint64_t seed = options.FirstSeed; seed <= options.LastSeed; ++seed) {
    const model::RunConfig config = model::ConfigForSeed(seed);
    const std::vector<Op> ops = model::OperationsForSeed(seed, options.Steps);
    std::vector<std::size_t> indices = options.Only;
    if (indices.empty())
      for (std::size_t i = 0; i < ops.size(); ++i) indices.push_back(i);
    if (RunInChild(config, indices, ops, false)) {
      ++passed;
      continue;
    }
    ++failed;
    std::cerr << "FAILED seed " << seed << " (" << DeviceName(config.Device) << ", " << config.Blocks << " blocks, "
              << (config.StartAsynchronous ? "asynchronous" : "synchronous") << " device, " << options.Steps
              << " steps)\n";
    if (options.Shrink && options.Only.empty()) {
      const std::vector<std::size_t> shortest = Shorten(config, indices, ops);
      std::cerr << "Shortened to " << shortest.size() << " operations:\n";
      std::string only;
      for (std::size_t index : shortest) {
        std::cerr << "  " << index << ": " << model::Describe(ops[index]) << "\n";
        only += (only.empty() ? "" : ",") + std::to_string(index);
      }
      RunInChild(config, shortest, ops, false);
      std::cerr << "Replay: model_check --seeds " << seed << " --steps " << options.Steps << " --only " << only << "\n";
    }
  }
  const double seconds =
      std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
  const std::size_t steps = (passed + failed) * (options.Only.empty() ? options.Steps : options.Only.size());
  std::cout << "model_check: " << steps << " steps in " << seconds << " s\n";
  std::cout << "model_check: " << passed << " passed, " << failed << " failed\n";
  return failed == 0 ? 0 : 1;
}
