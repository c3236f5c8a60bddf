// Requests in flight: the encrypted stack over the asynchronous device with 1, 4, 16 or 64 requests
// outstanding, for request sizes from 512 bytes to 1 MiB, over a device with one completion thread
// and over one with as many as the machine has processors (std::thread::hardware_concurrency()),
// as a port driver's completions spread over processors. Completions run at DISPATCH_LEVEL, and the
// filter deciphers reads in its completion routine, so with one thread every read is deciphered
// on that thread; with more, side by side, but the workers then also compete with the submitting
// thread (which enciphers the writes) for the processors. Rates are wall-clock rates, since the
// work is shared between the submitting thread and the device's workers. Every depth cycles
// through the same 64 buffers, so that the depths differ only in the number of requests
// outstanding, not in how much memory the requests touch (64 distinct 1 MiB buffers no longer fit
// the processor's caches; one does).
#include <benchmark/benchmark.h>

#include <algorithm>
#include <cstdio>
#include <deque>
#include <thread>
#include <vector>

#include "bench/bench_stack.h"
#include "system/class_driver.h"

namespace bench {
namespace {

constexpr int64_t DEPTHS[] = {1, 4, 16, 64};
constexpr std::size_t BUFFER_COUNT = 64;
constexpr int64_t SIZES[] = {512, 4096, 65536, 1048576};

bool Succeeded(const sim::ScsiResult& result) { return result.Status == STATUS_SUCCESS; }

// The device's completion threads of the runs: one, and one per processor when that is more.
std::vector<int64_t> CompletionThreadCounts() {
  const int64_t processors = std::max(std::thread::hardware_concurrency(), 1u);
  return processors > 1 ? std::vector<int64_t>{1, processors} : std::vector<int64_t>{1};
}

// Arguments: operation, request bytes, requests in flight, store, completion threads. Each
// iteration submits one request, after waiting for the oldest once `depth` are outstanding.
void InFlightBench(benchmark::State& state) {
  const BackendScope backend(AUTOMATIC);
  BenchStack stack(true, 128, state.range(3), sim::Completion::Asynchronous, static_cast<unsigned>(state.range(4)));
  const auto bytes = static_cast<ULONG>(state.range(1));
  const auto depth = static_cast<std::size_t>(state.range(2));
  const ULONG blocks = bytes / BLOCK_BYTES;
  const ULONG span = MEDIUM_BLOCKS - DATA_START - blocks;
  std::vector<Bytes> buffers(BUFFER_COUNT, Filled(bytes, 3));
  std::deque<std::unique_ptr<sim::ScsiOperation>> inFlight;
  std::size_t slot = 0;
  ULONG lba = 0;
  bool failed = false;
  for (auto _ : state) {
    if (inFlight.size() == depth) {
      failed = failed || !Succeeded(inFlight.front()->Wait());
      inFlight.pop_front();
    }
    sim::ScsiRequest request;
    const bool read = state.range(0) == READ;
    request.Command = read ? sim::cdb::Read(sim::CdbSize::Ten, lba, blocks) : sim::cdb::Write(sim::CdbSize::Ten, lba, blocks);
    request.Direction = read ? sim::DataDirection::In : sim::DataDirection::Out;
    request.Buffer = buffers[slot];
    inFlight.push_back(stack.Class().Submit(request));
    slot = (slot + 1) % BUFFER_COUNT;
    lba = (lba + blocks) % span;
  }
  while (!inFlight.empty()) {
    failed = failed || !Succeeded(inFlight.front()->Wait());
    inFlight.pop_front();
  }
  if (failed) state.SkipWithError("request failed");
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * bytes);
}

void InFlightArguments(benchmark::internal::Benchmark* bench) {
  for (int64_t store : {NO_COPY, MEMORY})
    for (int64_t operation : {READ, WRITE})
      for (int64_t bytes : SIZES)
        for (int64_t depth : DEPTHS)
          for (int64_t threads : CompletionThreadCounts()) bench->Args({operation, bytes, depth, store, threads});
}

std::string InFlightName(int64_t op, int64_t bytes, int64_t depth, int64_t store, int64_t threads) {
  return "InFlightBench/op:" + std::to_string(op) + "/bytes:" + std::to_string(bytes) + "/depth:" +
         std::to_string(depth) + "/store:" + std::to_string(store) + "/threads:" + std::to_string(threads) +
         "/real_time";
}

}  // namespace

void RegisterInFlightBenchmarks() {
  benchmark::RegisterBenchmark("InFlightBench", InFlightBench)
      ->Apply(InFlightArguments)
      ->ArgNames({"op", "bytes", "depth", "store", "threads"})
      ->UseRealTime();
}

void PrintInFlightSummary(const RateTable& rates) {
  std::printf("\nRequests in flight, encrypted 128-bit, auto backend, asynchronous device with 1 or more\n"
              "completion threads: MB/s (wall clock), and the ratio to one request in flight\n");
  std::printf("%-8s %-6s %8s %7s", "store", "op", "bytes", "threads");
  for (int64_t depth : DEPTHS) std::printf(" %15s", ("in flight " + std::to_string(depth)).c_str());
  std::printf("\n");
  for (int64_t store : {NO_COPY, MEMORY})
    for (int64_t operation : {READ, WRITE})
      for (int64_t bytes : SIZES)
        for (int64_t threads : CompletionThreadCounts()) {
          const double single = Median(rates, InFlightName(operation, bytes, 1, store, threads));
          if (single <= 0) continue;
          std::printf("%-8s %-6s %8lld %7lld", STORE_NAMES[store], OPERATION_NAMES[operation],
                      static_cast<long long>(bytes), static_cast<long long>(threads));
          for (int64_t depth : DEPTHS) {
            const double rate = Median(rates, InFlightName(operation, bytes, depth, store, threads));
            std::printf(" %8.0f %5.2fx", rate, rate / single);
          }
          std::printf("\n");
        }
}

}  // namespace bench
