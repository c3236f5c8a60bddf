// End-to-end read and write throughput through the whole stack (class-driver stand-in, filter,
// simulated memory device) on an open removable medium, beside the same stack holding a plain
// medium and beside the bare sector cipher over the same bytes. After the run a summary prints,
// per operation, key size, request size and AES backend, the median rates and the ratios
// encrypted / plain stack and encrypted stack / bare cipher, and that last ratio again as measured
// with the stack and the cipher in alternating batches within one case.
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
#include <ctime>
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

// Requests of one size through a stack, each on the blocks after the last, wrapping before the end.
class StackRequests {
 public:
  StackRequests(BenchStack& stack, int64_t operation, ULONG bytes)
      : stack_(stack), read_(operation == READ), blocks_(bytes / BLOCK_BYTES),
        span_(MEDIUM_BLOCKS - DATA_START - blocks_), buffer_(Filled(bytes, 3)) {}

  // False when the request failed.
  bool Next() {
    const sim::ScsiResult result = read_ ? stack_.Class().Read(lba_, blocks_, buffer_)
                                         : stack_.Class().Write(lba_, blocks_, buffer_);
    benchmark::DoNotOptimize(buffer_.data());
    lba_ = (lba_ + blocks_) % span_;
    return result.Status == STATUS_SUCCESS;
  }

 private:
  BenchStack& stack_;
  bool read_;
  ULONG blocks_;
  ULONG span_;
  Bytes buffer_;
  ULONG lba_ = 0;
};

// The bare sector cipher over the same bytes as a request: in place for reads, as the read path
// deciphers, and into a second buffer for writes, as the write path enciphers into its bounce
// buffer.
class CipherPasses {
 public:
  CipherPasses(int64_t operation, ULONG bytes, uint32_t keyBits)
      : read_(operation == READ), blocks_(bytes / BLOCK_BYTES), buffer_(Filled(bytes, 1)), output_(bytes) {
    const Bytes key = Filled(32, 0x5C);
    CipherInit(&context_, keyBits, key.data(), static_cast<int32_t>(keyBits / 8));
  }

  void Next() {
    if (read_) {
      SectorDecrypt(&context_, buffer_.data(), sector_, blocks_, BLOCK_BYTES);
    } else {
      SectorEncrypt(&context_, output_.data(), buffer_.data(), sector_, blocks_, BLOCK_BYTES);
    }
    benchmark::DoNotOptimize(output_.data());
    benchmark::DoNotOptimize(buffer_.data());
    sector_ += blocks_;
  }

 private:
  bool read_;
  ULONG blocks_;
  Bytes buffer_;
  Bytes output_;
  CipherContext context_{};
  uint32_t sector_ = 0;
};

// Arguments: operation, encrypted (1) or plain (0), request bytes, key bits, backend, store.
void StackBench(benchmark::State& state) {
  const BackendScope backend(state.range(4));
  BenchStack stack(state.range(1) != 0, static_cast<uint32_t>(state.range(3)), state.range(5));
  const auto bytes = static_cast<ULONG>(state.range(2));
  StackRequests requests(stack, state.range(0), bytes);
  for (auto _ : state) {
    if (!requests.Next()) {
      state.SkipWithError("request failed");
      break;
    }
  }
  SetThroughput(state, bytes);
}

// Arguments: operation, request bytes, key bits, backend.
void CipherBench(benchmark::State& state) {
  const BackendScope backend(state.range(3));
  const auto bytes = static_cast<ULONG>(state.range(1));
  CipherPasses passes(state.range(0), bytes, static_cast<uint32_t>(state.range(2)));
  for (auto _ : state) passes.Next();
  SetThroughput(state, bytes);
}

// Requests (and cipher passes) per batch of the paired measurement: enough (tens of microseconds)
// that reading the thread's processor time, a system call, weighs nothing in either sum, few enough
// that the two batches of a pair see the machine at the same speed.
constexpr int PAIRED_BATCH = 64;

// Processor time this thread has used: a batch that loses the processor to another program is
// not charged for the time it waited.
double ThreadSeconds() {
  timespec now{};
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &now);
  return static_cast<double>(now.tv_sec) + static_cast<double>(now.tv_nsec) * 1e-9;
}

// Arguments: operation, request bytes, key bits, store; encrypted stack on the backend the
// processor offers. Batches of stack requests alternate with batches of the bare cipher over the
// same bytes, and each is timed on its own (processor time of this thread). The reported time and
// rate are the stack's; the counter "stack_per_cipher" is the stack's rate over the cipher's, from
// the two sums of time over the whole run. A shared machine's speed drifts over milliseconds to
// seconds; StackBench and CipherBench run one after the other and their ratio carries that drift,
// this one does not.
void PairedStackBench(benchmark::State& state) {
  const BackendScope backend(AUTOMATIC);
  const auto keyBits = static_cast<uint32_t>(state.range(2));
  BenchStack stack(true, keyBits, state.range(3));
  const auto bytes = static_cast<ULONG>(state.range(1));
  StackRequests requests(stack, state.range(0), bytes);
  CipherPasses passes(state.range(0), bytes, keyBits);
  double stackSeconds = 0;
  double cipherSeconds = 0;
  for (auto _ : state) {
    const double start = ThreadSeconds();
    bool succeeded = true;
    for (int request = 0; request < PAIRED_BATCH; ++request) succeeded = requests.Next() && succeeded;
    const double between = ThreadSeconds();
    for (int pass = 0; pass < PAIRED_BATCH; ++pass) passes.Next();
    const double end = ThreadSeconds();
    if (!succeeded) {
      state.SkipWithError("request failed");
      break;
    }
    stackSeconds += between - start;
    cipherSeconds += end - between;
    state.SetIterationTime(between - start);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * PAIRED_BATCH * bytes);
  if (stackSeconds > 0) state.counters["stack_per_cipher"] = cipherSeconds / stackSeconds;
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
          if (backend != AUTOMATIC) continue;
          benchmark::RegisterBenchmark("PairedStackBench", PairedStackBench)
              ->Args({operation, bytes, keyBits, NO_COPY})
              ->ArgNames({"op", "bytes", "key", "store"})
              ->UseManualTime();
        }
}

// Collects the rate of every run and prints the ratios at the end.
class RatioReporter : public benchmark::ConsoleReporter {
 public:
  void ReportRuns(const std::vector<Run>& runs) override {
    for (const Run& run : runs) {
      const auto rate = run.counters.find("bytes_per_second");
      if (run.run_type != Run::RT_Iteration || run.error_occurred) continue;
      if (rate != run.counters.end()) Rates[run.benchmark_name()].push_back(rate->second.value / 1e6);
      const auto paired = run.counters.find("stack_per_cipher");
      if (paired != run.counters.end()) PairedRatios[run.benchmark_name()].push_back(paired->second.value);
    }
    ConsoleReporter::ReportRuns(runs);
  }

  void PrintSummary() const {
    std::printf("\nMB/s (median); stack/plain and stack/cipher are the encrypted stack's ratios; paired is\n"
                "stack/cipher measured in alternating batches within one case (PairedStackBench)\n");
    std::printf("%-6s %4s %6s %-9s %-8s %10s %10s %10s %12s %12s %8s\n", "op", "key", "bytes", "backend", "store",
                "encrypted", "plain", "cipher", "stack/plain", "stack/cipher", "paired");
    for (int64_t operation : {READ, WRITE})
      for (int64_t bytes : {4096, 65536})
        for (int64_t keyBits : {128, 256})
          for (int64_t backend : {AUTOMATIC, PORTABLE})
            for (int64_t store : {MEMORY, NO_COPY}) {
              const double encrypted = Median(Rates, StackName(operation, 1, bytes, keyBits, backend, store));
              const double plain = Median(Rates, StackName(operation, 0, bytes, 128, AUTOMATIC, store));
              const double cipher = Median(Rates, CipherName(operation, bytes, keyBits, backend));
              if (encrypted <= 0 || plain <= 0 || cipher <= 0) continue;
              std::printf("%-6s %4lld %6lld %-9s %-8s %10.1f %10.1f %10.1f %11.0f%% %11.0f%%",
                          OPERATION_NAMES[operation], static_cast<long long>(keyBits), static_cast<long long>(bytes),
                          BACKEND_NAMES[backend], STORE_NAMES[store], encrypted, plain, cipher,
                          100 * encrypted / plain, 100 * encrypted / cipher);
              const double paired = Median(PairedRatios, PairedName(operation, bytes, keyBits, store));
              if (paired > 0) std::printf(" %7.0f%%", 100 * paired);
              std::printf("\n");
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
  static std::string PairedName(int64_t op, int64_t bytes, int64_t key, int64_t store) {
    return "PairedStackBench/op:" + std::to_string(op) + "/bytes:" + std::to_string(bytes) + "/key:" +
           std::to_string(key) + "/store:" + std::to_string(store) + "/manual_time";
  }
  RateTable Rates;
  RateTable PairedRatios;  // the paired case's stack/cipher, by run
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
