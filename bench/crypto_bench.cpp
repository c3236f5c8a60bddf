// Throughput of the sector and buffer ciphers and of MD5, with OpenSSL at the same key size and
// buffer size as the anchor. After the run a summary prints each of our rates next to OpenSSL's
// and their ratio (ours / OpenSSL).
//
// Run it twice: as is, and with OPENSSL_ia32cap=0:0 in the environment, which makes OpenSSL use
// its code without processor extensions (no AES-NI, no vector permutes), the fair match for our
// portable table code.
#include <benchmark/benchmark.h>
#include <openssl/evp.h>

#include <cstdint>
#include <cstdio>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "crypto/buffer_cipher.h"
#include "crypto/cipher_context.h"
#include "crypto/md5.h"
#include "crypto/sector_cipher.h"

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

void SectorEncryptBench(benchmark::State& state) {
  const CipherContext context = LoadedContext(state.range(0));
  const auto bytes = static_cast<uint32_t>(state.range(1));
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
  const CipherContext context = LoadedContext(state.range(0));
  const auto bytes = static_cast<uint32_t>(state.range(1));
  Bytes buffer = Filled(bytes, 2);
  for (auto _ : state) {
    SectorDecrypt(&context, buffer.data(), 1000, bytes / SECTOR_SIZE, SECTOR_SIZE);
    benchmark::DoNotOptimize(buffer.data());
  }
  SetThroughput(state, bytes);
}

void BufferEncryptBench(benchmark::State& state) {
  const CipherContext context = LoadedContext(state.range(0));
  const auto bytes = static_cast<uint32_t>(state.range(1));
  const Bytes input = Filled(bytes, 3);
  Bytes output(bytes);
  for (auto _ : state) {
    BufferEncrypt(&context, output.data(), input.data(), bytes);
    benchmark::DoNotOptimize(output.data());
  }
  SetThroughput(state, bytes);
}

// OpenSSL AES-ECB through the EVP interface, the context set up once as a driver would.
void OpenSslEcb(benchmark::State& state, bool encrypt) {
  const Bytes key = Filled(32, 0x5C);
  const EVP_CIPHER* cipher = state.range(0) == 128 ? EVP_aes_128_ecb() : EVP_aes_256_ecb();
  std::unique_ptr<EVP_CIPHER_CTX, decltype(&EVP_CIPHER_CTX_free)> context(EVP_CIPHER_CTX_new(), EVP_CIPHER_CTX_free);
  if (!context || EVP_CipherInit_ex(context.get(), cipher, nullptr, key.data(), nullptr, encrypt ? 1 : 0) != 1 ||
      EVP_CIPHER_CTX_set_padding(context.get(), 0) != 1) {
    state.SkipWithError("OpenSSL AES-ECB set-up failed");
    return;
  }
  const auto bytes = static_cast<int>(state.range(1));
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

void CipherSizes(benchmark::internal::Benchmark* bench) {
  bench->ArgNames({"bits", "bytes"});
  for (const int64_t keyBits : {128, 256}) {
    for (const int64_t bytes : {512, 4096, 65536}) {
      bench->Args({keyBits, bytes});
    }
  }
}

BENCHMARK(SectorEncryptBench)->Apply(CipherSizes);
BENCHMARK(SectorDecryptBench)->Apply(CipherSizes);
BENCHMARK(BufferEncryptBench)->Apply(CipherSizes);
BENCHMARK(OpenSslEcbEncryptBench)->Apply(CipherSizes);
BENCHMARK(OpenSslEcbDecryptBench)->Apply(CipherSizes);
BENCHMARK(Md5Bench);
BENCHMARK(OpenSslMd5Bench);

// Collects each run's bytes per second by name, then prints our rates against OpenSSL's.
class RatioReporter : public benchmark::ConsoleReporter {
 public:
  void ReportRuns(const std::vector<Run>& runs) override {
    for (const Run& run : runs) {
      const auto rate = run.counters.find("bytes_per_second");
      if (rate != run.counters.end() && run.run_type == Run::RT_Iteration) {
        Rates[run.benchmark_name()] = rate->second.value / 1e6;
      }
    }
    ConsoleReporter::ReportRuns(runs);
  }

  void PrintSummary() const {
    std::printf("\n%-34s %10s %14s %8s\n", "ours", "MB/s", "OpenSSL MB/s", "ratio");
    const std::pair<const char*, const char*> pairs[] = {{"SectorEncryptBench", "OpenSslEcbEncryptBench"},
                                                         {"SectorDecryptBench", "OpenSslEcbDecryptBench"},
                                                         {"BufferEncryptBench", "OpenSslEcbEncryptBench"}};
    for (const auto& [ours, theirs] : pairs) {
      for (const int keyBits : {128, 256}) {
        for (const int bytes : {512, 4096, 65536}) {
          const std::string suffix = "/bits:" + std::to_string(keyBits) + "/bytes:" + std::to_string(bytes);
          PrintLine(ours + suffix, theirs + suffix);
        }
      }
    }
    PrintLine("Md5Bench", "OpenSslMd5Bench");
  }

 private:
  void PrintLine(const std::string& ours, const std::string& theirs) const {
    const auto a = Rates.find(ours);
    const auto b = Rates.find(theirs);
    if (a == Rates.end() || b == Rates.end() || b->second <= 0) return;
    std::printf("%-34s %10.1f %14.1f %8.2f\n", ours.c_str(), a->second, b->second, a->second / b->second);
  }

  std::map<std::string, double> Rates;
};

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  RatioReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  reporter.PrintSummary();
  benchmark::Shutdown();
  return 0;
}
