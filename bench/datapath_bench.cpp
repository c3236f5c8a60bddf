// End-to-end read and write throughput through the whole stack (class-driver stand-in, filter,
// simulated memory device) on an open removable medium, beside the same stack holding a plain
// medium and beside the bare sector cipher over the same bytes. After the run a summary prints,
// per operation, key size, request size and AES backend, the median rates and the ratios
// encrypted / plain stack and encrypted stack / bare cipher.
//
//   datapath_bench --benchmark_repetitions=5 --benchmark_min_time=0.2
//
// Each benchmark runs on the AES backend the processor offers ("auto") and on the portable one, and
// over two devices: a memory device that copies every block ("memory"), and one whose store moves
// no bytes ("no-copy"), which leaves the cost of the stack and the filter themselves. The in-flight
// runs (inflight_runs.cpp) add the curve of throughput against requests outstanding at once.
#include <benchmark/benchmark.h>

#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

#include "bench/bench_stack.h"
#include "crypto/cipher_context.h"
#include "crypto/sector_cipher.h"
#include "platform/harness.h"
#include "system/class_driver.h"

namespace {

using namespace bench;

void SetThroughput(benchmark::State& state, int64_t bytes) {
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * bytes);
}

// Arguments: operation, encrypted (1) or plain (0), request bytes, key bits, backend, store.
void StackBench(benchmark::State& state) {
  const BackendScope backend(state.range(4));
  BenchStack stack(state.range(1) != 0, static_cast<uint32_t>(state.range(3)), state.range(5));
  const auto bytes = static_cast<ULONG>(state.range(2));
  const ULONG blocks = bytes / BLOCK_BYTES;
  const ULONG span = MEDIUM_BLOCKS - DATA_START - blocks;
  Bytes buffer = Filled(bytes, 3);
  ULONG lba = 0;
  for (auto _ : state) {
    const sim::ScsiResult result = state.range(0) == READ ? stack.Class().Read(lba, blocks, buffer)
                                                          : stack.Class().Write(lba, blocks, buffer);
    if (result.Status != STATUS_SUCCESS) {
      state.SkipWithError("request failed");
      break;
    }
    benchmark::DoNotOptimize(buffer.data());
    lba = (lba + blocks) % span;
  }
  SetThroughput(state, bytes);
}

// Arguments: operation, request bytes, key bits, backend. The cipher alone over the same bytes, in
// place for reads as the read path deciphers, into a second buffer for writes as the write path
// enciphers into its bounce buffer.
void CipherBench(benchmark::State& state) {
  const BackendScope backend(state.range(3));
  const Bytes key = Filled(32, 0x5C);
  CipherContext context{};
  CipherInit(&context, static_cast<uint32_t>(state.range(2)), key.data(), static_cast<int32_t>(state.range(2) / 8));
  const auto bytes = static_cast<ULONG>(state.range(1));
  Bytes buffer = Filled(bytes, 1);
  Bytes output(bytes);
  uint32_t sector = 0;
  for (auto _ : state) {
    if (state.range(0) == READ) {
      SectorDecrypt(&context, buffer.data(), sector, bytes / BLOCK_BYTES, BLOCK_BYTES);
    } else {
      SectorEncrypt(&context, output.data(), buffer.data(), sector, bytes / BLOCK_BYTES, BLOCK_BYTES);
    }
    benchmark::DoNotOptimize(output.data());
    benchmark::DoNotOptimize(buffer.data());
    sector += bytes / BLOCK_BYTES;
  }
  SetThroughput(state, bytes);
}

// Registers every case so that each cipher case runs right after the stack cases it is compared
// with: on a shared machine the speed drifts over seconds, and a ratio of two rates taken far
// apart in time would carry that drift.
void RegisterStackAndCipherBenchmarks() {
  for (int64_t operation : {READ, WRITE})
    for (int64_t bytes : {4096, 65536})
      for (int64_t keyBits : {128, 256})
        for (int64_t backend : {AUTOMATIC, PORTABLE}) {
          for (int64_t encrypted : {1, 0})
            for (int64_t store : {MEMORY, NO_COPY}) {
              if (encrypted == 0 && (keyBits != 128 || backend != AUTOMATIC)) continue;  // no cipher involved
              benchmark::RegisterBenchmark("StackBench", StackBench)
                  ->Args({operation, encrypted, bytes, keyBits, backend, store})
                  ->ArgNames({"op", "encrypted", "bytes", "key", "backend", "store"});
            }
          benchmark::RegisterBenchmark("CipherBench", CipherBench)
              ->Args({operation, bytes, keyBits, backend})
              ->ArgNames({"op", "bytes", "key", "backend"});
        }
}

// Collects the rate of every run and prints the ratios at the end.
class RatioReporter : public benchmark::ConsoleReporter {
 public:
  void ReportRuns(const std::vector<Run>& runs) override {
    for (const Run& run : runs) {
      const auto rate = run.counters.find("bytes_per_second");
      if (rate != run.counters.end() && run.run_type == Run::RT_Iteration && !run.error_occurred) {
        Rates[run.benchmark_name()].push_back(rate->second.value / 1e6);
      }
    }
    ConsoleReporter::ReportRuns(runs);
  }

  void PrintSummary() const {
    std::printf("\nMB/s (median); stack/plain and stack/cipher are the encrypted stack's ratios\n");
    std::printf("%-6s %4s %6s %-9s %-8s %10s %10s %10s %12s %12s\n", "op", "key", "bytes", "backend", "store",
                "encrypted", "plain", "cipher", "stack/plain", "stack/cipher");
    for (int64_t operation : {READ, WRITE})
      for (int64_t bytes : {4096, 65536})
        for (int64_t keyBits : {128, 256})
          for (int64_t backend : {AUTOMATIC, PORTABLE})
            for (int64_t store : {MEMORY, NO_COPY}) {
              const double encrypted = Median(Rates, StackName(operation, 1, bytes, keyBits, backend, store));
              const double plain = Median(Rates, StackName(operation, 0, bytes, 128, AUTOMATIC, store));
              const double cipher = Median(Rates, CipherName(operation, bytes, keyBits, backend));
              if (encrypted <= 0 || plain <= 0 || cipher <= 0) continue;
              std::printf("%-6s %4lld %6lld %-9s %-8s %10.1f %10.1f %10.1f %11.0f%% %11.0f%%\n",
                          OPERATION_NAMES[operation], static_cast<long long>(keyBits), static_cast<long long>(bytes),
                          BACKEND_NAMES[backend], STORE_NAMES[store], encrypted, plain, cipher,
                          100 * encrypted / plain, 100 * encrypted / cipher);
            }
    PrintInFlightSummary(Rates);
  }

 private:
  static std::string StackName(int64_t op, int64_t encrypted, int64_t bytes, int64_t key, int64_t backend,
                               int64_t store) {
    return "StackBench/op:" + std::to_string(op) + "/encrypted:" + std::to_string(encrypted) +
           "/bytes:" + std::to_string(bytes) + "/key:" + std::to_string(key) + "/backend:" + std::to_string(backend) +
           "/store:" + std::to_string(store);
  }
  static std::string CipherName(int64_t op, int64_t bytes, int64_t key, int64_t backend) {
    return "CipherBench/op:" + std::to_string(op) + "/bytes:" + std::to_string(bytes) + "/key:" +
           std::to_string(key) + "/backend:" + std::to_string(backend);
  }
  RateTable Rates;
};

}  // namespace

int main(int argc, char** argv) {
  RegisterStackAndCipherBenchmarks();
  RegisterInFlightBenchmarks();
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  standin::ResetWorld();
  RatioReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  reporter.PrintSummary();
  benchmark::Shutdown();
  return 0;
}
