// The stack the data-path benchmarks run over: the class-driver stand-in, the filter holding an
// open removable medium (or a plain one) and a simulated device over a memory store or over one
// that moves no bytes.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "system/disk_stack.h"

namespace bench {

using Bytes = std::vector<UCHAR>;

constexpr ULONG BLOCK_BYTES = 512;
constexpr ULONG MEDIUM_BLOCKS = 32768;  // 16 MiB
constexpr ULONG DATA_START = 8;

enum Operation : int64_t { READ = 0, WRITE = 1 };
enum Backend : int64_t { AUTOMATIC = 0, PORTABLE = 1 };
enum Store : int64_t { MEMORY = 0, NO_COPY = 1 };
inline constexpr const char* OPERATION_NAMES[] = {"read", "write"};
inline constexpr const char* BACKEND_NAMES[] = {"auto", "portable"};
inline constexpr const char* STORE_NAMES[] = {"memory", "no-copy"};

Bytes Filled(std::size_t count, UCHAR seed);

// Selects the benchmark's backend for its duration: "portable" is the path without AES
// instructions (the constant-time permute backend).
class BackendScope {
 public:
  explicit BackendScope(int64_t backend);
  ~BackendScope();
  BackendScope(const BackendScope&) = delete;
  BackendScope& operator=(const BackendScope&) = delete;
};

// A started stack whose filter either holds the medium open in the removable layout under a key
// of keyBits, or takes it for plain; an asynchronous device completes on `completionThreads` workers.
class BenchStack {
 public:
  BenchStack(bool encrypted, uint32_t keyBits, int64_t store, sim::Completion mode = sim::Completion::Synchronous,
             unsigned completionThreads = 1);
  sim::ClassDevice& Class() { return stack_->Class(); }

 private:
  std::unique_ptr<sim::DiskStack> stack_;
};

// Median rates in MB/s of every benchmark run so far, by benchmark name.
using RateTable = std::map<std::string, std::vector<double>>;
double Median(const RateTable& rates, const std::string& name);

// Registers the in-flight runs (after the cases registered before it).
void RegisterInFlightBenchmarks();

// Prints the in-flight curve: per operation and request size, the rate at each number of requests
// in flight and its ratio to one in flight.
void PrintInFlightSummary(const RateTable& rates);

}  // namespace bench
