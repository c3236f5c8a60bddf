// Throughput of the sector and buffer ciphers on each AES backend (tables, the constant-time
// vector permute on 16-, 32- and 64-byte registers, AES-NI, VAES) and of MD5, with OpenSSL's
// AES-ECB at the same key size and buffer size as the anchor: its default (hardware) path, and
// its constant-time vector-permute path without AES instructions, measured in the same run by a
// second copy of this program started with OPENSSL_ia32cap=~0x200000200000000 (OpenSSL reads
// that mask once, when it loads). After the run a summary prints, per operation, key size and
// buffer size, the median rate of every backend and of both OpenSSL paths, the spread of the
// repetitions, and the ratios hardware / OpenSSL and permute / OpenSSL's permute, where
// "hardware" is the backend that AesSelectBackend picks on this processor and "permute" the
// widest form of ours (and its 16-byte form, the same registers OpenSSL's path uses).
//
// Run with repetitions to see the noise of a shared machine, e.g.
//   crypto_bench --benchmark_repetitions=5 --benchmark_min_time=0.2
// (the console then shows the aggregates; the summary uses every repetition).
// A backend this processor cannot run is skipped. With OPENSSL_ia32cap=0:0 in the environment
// OpenSSL uses its code without processor extensions, the fair match for the table backend.
#include <benchmark/benchmark.h>
#include <openssl/evp.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "crypto/aes_backend.h"
#include "crypto/buffer_cipher.h"
#include "crypto/cipher_context.h"
#include "crypto/md5.h"
#include "crypto/sector_cipher.h"
#include "crypto/secure_wipe.h"

namespace {

using Bytes = std::vector<uint8_t>;

constexpr uint32_t SECTOR_SIZE = 512;

Bytes Filled(size_t count, uint8_t seed) {
  Bytes bytes(count);
  for (size_t i = 0; i < count; ++i) bytes[i] = static_cast<uint8_t>(seed + i * 13);
  return bytes;
}

CipherContext LoadedContext(int64_t keyBits) {
  const Bytes key = Filled(32, 0x5C);
  CipherContext context{};
  CipherInit(&context, static_cast<uint32_t>(keyBits), key.data(), static_cast<int32_t>(keyBits / 8));
  return context;
}

void SetThroughput(benchmark::State& state, int64_t bytes) {
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * bytes);
}

// The backends of the benchmark argument "backend", by index: a kind, and for the permute kind
// the register width.
struct BenchBackend {
  const char* Name;
  AesBackendKind Kind;
  uint32_t PermuteBytes;
};

constexpr BenchBackend BACKENDS[] = {
    {"table", AesBackendKind::Table, 0},     {"perm16", AesBackendKind::Permute, 16},
    {"perm32", AesBackendKind::Permute, 32}, {"perm64", AesBackendKind::Permute, 64},
    {"aesni", AesBackendKind::AesNi, 0},     {"vaes256", AesBackendKind::Vaes256, 0},
    {"vaes512", AesBackendKind::Vaes512, 0},
};
constexpr int64_t BACKEND_COUNT = sizeof BACKENDS / sizeof BACKENDS[0];
constexpr int64_t PERMUTE_16 = 1;

bool UseBenchBackend(int64_t index) {
  const BenchBackend& backend = BACKENDS[index];
  return backend.PermuteBytes != 0 ? AesUsePermuteBackend(backend.PermuteBytes) : AesUseBackend(backend.Kind);
}

// The index of the backend the automatic choice (or, for permute, its widest form) runs.
int64_t BenchIndexOf(AesBackendKind kind) {
  if (kind == AesBackendKind::Permute) {
    const AesBackend* widest = AesBackendFor(AesBackendKind::Permute);
    for (int64_t i = 0; i < BACKEND_COUNT; ++i) {
      if (BACKENDS[i].PermuteBytes != 0 && AesPermuteBackendFor(BACKENDS[i].PermuteBytes) == widest) return i;
    }
  }
  for (int64_t i = 0; i < BACKEND_COUNT; ++i) {
    if (BACKENDS[i].Kind == kind && BACKENDS[i].PermuteBytes == 0) return i;
  }
  return 0;
}

// Selects the backend of the benchmark's first argument for the duration of one benchmark.
class BackendScope {
 public:
  explicit BackendScope(benchmark::State& state) : Usable(UseBenchBackend(state.range(0))) {
    if (!Usable) {
      state.SkipWithError("this processor cannot run the backend");
    }
  }
  ~BackendScope() { AesUseAutomaticBackend(); }
  BackendScope(const BackendScope&) = delete;
  BackendScope& operator=(const BackendScope&) = delete;
  const bool Usable;
};

void SectorEncryptBench(benchmark::State& state) {
  const BackendScope backend(state);
  if (!backend.Usable) return;
  const CipherContext context = LoadedContext(state.range(1));
  const auto bytes = static_cast<uint32_t>(state.range(2));
  const Bytes input = Filled(bytes, 1);
  Bytes output(bytes);
  uint32_t sector = 1000;
  for (auto _ : state) {
    SectorEncrypt(&context, output.data(), input.data(), sector, bytes / SECTOR_SIZE, SECTOR_SIZE);
    benchmark::DoNotOptimize(output.data());
    sector += bytes / SECTOR_SIZE;
  }
  SetThroughput(state, bytes);
}

void SectorDecryptBench(benchmark::State& state) {
  const BackendScope backend(state);
  if (!backend.Usable) return;
  const CipherContext context = LoadedContext(state.range(1));
  const auto bytes = static_cast<uint32_t>(state.range(2));
  Bytes buffer = Filled(bytes, 2);
  for (auto _ : state) {
    SectorDecrypt(&context, buffer.data(), 1000, bytes / SECTOR_SIZE, SECTOR_SIZE);
    benchmark::DoNotOptimize(buffer.data());
  }
  SetThroughput(state, bytes);
}

void BufferCipherBench(benchmark::State& state, bool encrypt) {
  const BackendScope backend(state);
  if (!backend.Usable) return;
  const CipherContext context = LoadedContext(state.range(1));
  const auto bytes = static_cast<uint32_t>(state.range(2));
  const Bytes input = Filled(bytes, 3);
  Bytes output(bytes);
  for (auto _ : state) {
    if (encrypt) {
      BufferEncrypt(&context, output.data(), input.data(), bytes);
    } else {
      BufferDecrypt(&context, output.data(), input.data(), bytes);
    }
    benchmark::DoNotOptimize(output.data());
  }
  SetThroughput(state, bytes);
}

void BufferEncryptBench(benchmark::State& state) { BufferCipherBench(state, true); }
void BufferDecryptBench(benchmark::State& state) { BufferCipherBench(state, false); }

// OpenSSL AES-ECB through the EVP interface, the context set up once as a driver would.
void OpenSslEcb(benchmark::State& state, bool encrypt) {
  const Bytes key = Filled(32, 0x5C);
  const EVP_CIPHER* cipher = state.range(1) == 128 ? EVP_aes_128_ecb() : EVP_aes_256_ecb();
  std::unique_ptr<EVP_CIPHER_CTX, decltype(&EVP_CIPHER_CTX_free)> context(EVP_CIPHER_CTX_new(), EVP_CIPHER_CTX_free);
  if (!context || EVP_CipherInit_ex(context.get(), cipher, nullptr, key.data(), nullptr, encrypt ? 1 : 0) != 1 ||
      EVP_CIPHER_CTX_set_padding(context.get(), 0) != 1) {
    state.SkipWithError("OpenSSL AES-ECB set-up failed");
    return;
  }
  const auto bytes = static_cast<int>(state.range(2));
  const Bytes input = Filled(static_cast<size_t>(bytes), 4);
  Bytes output(static_cast<size_t>(bytes));
  int produced = 0;
  for (auto _ : state) {
    EVP_CipherUpdate(context.get(), output.data(), &produced, input.data(), bytes);
    benchmark::DoNotOptimize(output.data());
  }
  SetThroughput(state, bytes);
}

void OpenSslEcbEncryptBench(benchmark::State& state) { OpenSslEcb(state, true); }
void OpenSslEcbDecryptBench(benchmark::State& state) { OpenSslEcb(state, false); }

// The stack wipe that follows every cipher call, alone, at the areas the backends use (table,
// AES-NI, VAES-512, the 64-byte permute form), to set against a 4 KiB cipher call.
template <uint32_t BYTES>
void StackWipeBench(benchmark::State& state) {
  for (auto _ : state) {
    SecureWipeStack<BYTES>();
  }
}

void Md5Bench(benchmark::State& state) {
  const Bytes message = Filled(64, 5);
  uint8_t digest[MD5_DIGEST_BYTES];
  for (auto _ : state) {
    Md5Context context;
    Md5Init(&context);
    Md5Update(&context, message.data(), 64);
    Md5Final(digest, &context);
    benchmark::DoNotOptimize(digest);
  }
  SetThroughput(state, 64);
}

void OpenSslMd5Bench(benchmark::State& state) {
  const Bytes message = Filled(64, 5);
  std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> context(EVP_MD_CTX_new(), EVP_MD_CTX_free);
  uint8_t digest[MD5_DIGEST_BYTES];
  unsigned int length = 0;
  for (auto _ : state) {
    EVP_DigestInit_ex(context.get(), EVP_md5(), nullptr);
    EVP_DigestUpdate(context.get(), message.data(), 64);
    EVP_DigestFinal_ex(context.get(), digest, &length);
    benchmark::DoNotOptimize(digest);
  }
  SetThroughput(state, 64);
}

constexpr int64_t KEY_BITS[] = {128, 256};
constexpr int64_t BUFFER_BYTES[] = {512, 4096, 65536};

// Our ciphers: every backend at every key size and buffer size.
void BackendsAndSizes(benchmark::internal::Benchmark* bench) {
  bench->ArgNames({"backend", "bits", "bytes"});
  for (int64_t backend = 0; backend < BACKEND_COUNT; ++backend) {
    for (const int64_t keyBits : KEY_BITS) {
      for (const int64_t bytes : BUFFER_BYTES) {
        bench->Args({backend, keyBits, bytes});
      }
    }
  }
}

// OpenSSL: backend 0 only, so that its names line up with ours in the summary.
void OpenSslSizes(benchmark::internal::Benchmark* bench) {
  bench->ArgNames({"backend", "bits", "bytes"});
  for (const int64_t keyBits : KEY_BITS) {
    for (const int64_t bytes : BUFFER_BYTES) {
      bench->Args({0, keyBits, bytes});
    }
  }
}

BENCHMARK(SectorEncryptBench)->Apply(BackendsAndSizes);
BENCHMARK(SectorDecryptBench)->Apply(BackendsAndSizes);
BENCHMARK(BufferEncryptBench)->Apply(BackendsAndSizes);
BENCHMARK(BufferDecryptBench)->Apply(BackendsAndSizes);
BENCHMARK(OpenSslEcbEncryptBench)->Apply(OpenSslSizes);
BENCHMARK(OpenSslEcbDecryptBench)->Apply(OpenSslSizes);
BENCHMARK(StackWipeBench<512>);
BENCHMARK(StackWipeBench<1024>);
BENCHMARK(StackWipeBench<1536>);
BENCHMARK(StackWipeBench<3328>);
BENCHMARK(Md5Bench);
BENCHMARK(OpenSslMd5Bench);

// Collects the bytes per second of every repetition by name, then prints, per operation, the
// median rate of each backend and of OpenSSL, the spread of the repetitions and the ratios.
class RatioReporter : public benchmark::ConsoleReporter {
 public:
  // Keeps every repetition's rate; with repetitions the console shows only the aggregates.
  // (Do not pass --benchmark_report_aggregates_only or --benchmark_display_aggregates_only: the
  // summary needs the repetitions themselves.)
  void ReportRuns(const std::vector<Run>& runs) override {
    std::vector<Run> aggregates;
    for (const Run& run : runs) {
      const auto rate = run.counters.find("bytes_per_second");
      if (rate != run.counters.end() && run.run_type == Run::RT_Iteration && !run.error_occurred) {
        Rates[run.benchmark_name()].push_back(rate->second.value / 1e6);
      }
      if (run.run_type == Run::RT_Aggregate) {
        aggregates.push_back(run);
      }
    }
    ConsoleReporter::ReportRuns(aggregates.empty() ? runs : aggregates);
  }

  // Rates of OpenSSL's permute path, as the second copy of this program reported them.
  void AddOpenSslPermuteRate(const std::string& name, double rate) { Rates["Permute" + name].push_back(rate); }

  void PrintSummary() const {
    const int64_t hardware = BenchIndexOf(AesSelectedBackendKind());
    const int64_t permute = BenchIndexOf(AesBackendKind::Permute);
    std::printf("\nMB/s, median of the repetitions (spread = (max - min) / median); hardware = %s, permute = %s\n",
                BACKENDS[hardware].Name, BACKENDS[permute].Name);
    std::printf("%-14s %4s %6s", "operation", "bits", "bytes");
    for (const BenchBackend& backend : BACKENDS) std::printf(" %8s", backend.Name);
    std::printf(" %8s %8s %8s %8s %8s %8s %8s\n", "OpenSSL", "OSSLperm", "hw sprd", "ossl spr", "hw/OSSL", "perm/OSp",
                "p16/OSp");
    const std::pair<const char*, const char*> pairs[] = {{"SectorEncrypt", "OpenSslEcbEncryptBench"},
                                                         {"SectorDecrypt", "OpenSslEcbDecryptBench"},
                                                         {"BufferEncrypt", "OpenSslEcbEncryptBench"},
                                                         {"BufferDecrypt", "OpenSslEcbDecryptBench"}};
    for (const auto& [ours, theirs] : pairs) {
      for (const int64_t keyBits : KEY_BITS) {
        for (const int64_t bytes : BUFFER_BYTES) {
          PrintCipherLine(ours, theirs, keyBits, bytes, hardware, permute);
        }
      }
    }
    const Summary md5 = Summarise("Md5Bench");
    const Summary openSslMd5 = Summarise("OpenSslMd5Bench");
    if (md5.Median > 0 && openSslMd5.Median > 0) {
      std::printf("\nMD5 of 64 bytes: %.1f MB/s, OpenSSL %.1f MB/s, ratio %.2f\n", md5.Median, openSslMd5.Median,
                  md5.Median / openSslMd5.Median);
    }
  }

 private:
  struct Summary {
    double Median = 0;
    double Spread = 0;
  };

  Summary Summarise(const std::string& name) const {
    const auto found = Rates.find(name);
    if (found == Rates.end() || found->second.empty()) return {};
    std::vector<double> rates = found->second;
    std::sort(rates.begin(), rates.end());
    const double median = rates[rates.size() / 2];
    return {median, median > 0 ? (rates.back() - rates.front()) / median : 0};
  }

  static std::string Name(const std::string& base, int64_t backend, int64_t keyBits, int64_t bytes) {
    return base + "/backend:" + std::to_string(backend) + "/bits:" + std::to_string(keyBits) +
           "/bytes:" + std::to_string(bytes);
  }

  void PrintCipherLine(const std::string& ours, const std::string& theirs, int64_t keyBits, int64_t bytes,
                       int64_t hardware, int64_t permute) const {
    Summary backends[BACKEND_COUNT];
    for (int64_t backend = 0; backend < BACKEND_COUNT; ++backend) {
      backends[backend] = Summarise(Name(ours + "Bench", backend, keyBits, bytes));
    }
    const Summary openSsl = Summarise(Name(theirs, 0, keyBits, bytes));
    const Summary openSslPermute = Summarise("Permute" + Name(theirs, 0, keyBits, bytes));
    const Summary& best = backends[hardware];
    if (best.Median <= 0 || openSsl.Median <= 0) return;
    std::printf("%-14s %4lld %6lld", ours.c_str(), static_cast<long long>(keyBits), static_cast<long long>(bytes));
    for (const Summary& backend : backends) std::printf(" %8.0f", backend.Median);
    const auto ratio = [](double a, double b) { return b > 0 ? a / b : 0.0; };
    std::printf(" %8.0f %8.0f %7.0f%% %7.0f%% %8.2f %8.2f %8.2f\n", openSsl.Median, openSslPermute.Median,
                100 * best.Spread, 100 * openSsl.Spread, ratio(best.Median, openSsl.Median),
                ratio(backends[permute].Median, openSslPermute.Median),
                ratio(backends[PERMUTE_16].Median, openSslPermute.Median));
  }

  std::map<std::string, std::vector<double>> Rates;
};

// The role of the second copy: it runs only OpenSSL's AES-ECB benchmarks and prints each
// repetition's rate as "name MB/s" lines for the first copy to read.
constexpr const char* OPENSSL_PERMUTE_ROLE = "TARNWALL_BENCH_OPENSSL_PERMUTE";

class RateLinesReporter : public benchmark::BenchmarkReporter {
 public:
  bool ReportContext(const Context& /*context*/) override { return true; }
  void ReportRuns(const std::vector<Run>& runs) override {
    for (const Run& run : runs) {
      const auto rate = run.counters.find("bytes_per_second");
      if (rate != run.counters.end() && run.run_type == Run::RT_Iteration && !run.error_occurred) {
        std::printf("%s %.3f\n", run.benchmark_name().c_str(), rate->second.value / 1e6);
      }
    }
  }
};

// Starts the second copy with OpenSSL's AES instructions masked off, passing on the timing
// arguments, and collects its rates. Skipped (with a note) when OPENSSL_ia32cap is already set,
// since the mask would then not be ours.
void MeasureOpenSslPermute(const std::vector<std::string>& timingArguments, RatioReporter* reporter) {
  if (std::getenv("OPENSSL_ia32cap") != nullptr) {
    std::printf("\nOPENSSL_ia32cap is set: OpenSSL's permute path not measured separately\n");
    return;
  }
  std::string command = std::string("OPENSSL_ia32cap='~0x200000200000000' ") + OPENSSL_PERMUTE_ROLE + "=1 /proc/" +
                        std::to_string(getpid()) + "/exe --benchmark_filter=OpenSslEcb";
  for (const std::string& argument : timingArguments) command += " '" + argument + "'";
  FILE* child = popen(command.c_str(), "r");
  if (child == nullptr) return;
  char name[256];
  double rate = 0;
  while (std::fscanf(child, "%255s %lf", name, &rate) == 2) {
    reporter->AddOpenSslPermuteRate(name, rate);
  }
  pclose(child);
}

}  // namespace

int main(int argc, char** argv) {
  // The timing arguments, kept for the second copy before Initialize removes them.
  std::vector<std::string> timingArguments;
  for (int i = 1; i < argc; ++i) {
    const std::string argument = argv[i];
    if (argument.rfind("--benchmark_min_time", 0) == 0 || argument.rfind("--benchmark_repetitions", 0) == 0) {
      timingArguments.push_back(argument);
    }
  }
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  if (std::getenv(OPENSSL_PERMUTE_ROLE) != nullptr) {
    RateLinesReporter lines;
    benchmark::RunSpecifiedBenchmarks(&lines);
    benchmark::Shutdown();
    return 0;
  }
  RatioReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  MeasureOpenSslPermute(timingArguments, &reporter);
  reporter.PrintSummary();
  benchmark::Shutdown();
  return 0;
}
