// The tool build the tests run (tarnwall_test_build): the shipped tool's code with three test
// settings that the shipped tool does not have.
//   TARNWALL_TEST_KDF=passes:KiB   derive keys with these Argon2id parameters, so that a derivation
//                                  takes microseconds instead of a second;
//   TARNWALL_TEST_CUT=N[:torn]     end the process at once, as a power cut would, before the N-th
//                                  durable write (counted from 1), or with ":torn" after writing
//                                  half of its bytes;
//   TARNWALL_TEST_NO_DIRECT_IO=1   act as if the file system refused direct writes of the plain
//                                  output (EINVAL), as some do.
#include <sodium.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "tools/tarnwall/build_hooks.h"
#include "tools/tarnwall/tool_error.h"

namespace tarnwall {
namespace {

constexpr int CUT_EXIT_CODE = 99;

struct CutPlan {
  unsigned long long At = 0;  // 0: never
  bool Torn = false;
};

CutPlan ReadCutPlan() {
  CutPlan plan;
  const char* text = std::getenv("TARNWALL_TEST_CUT");
  if (!text || !*text) return plan;
  plan.At = std::strtoull(text, nullptr, 10);
  plan.Torn = std::strstr(text, ":torn") != nullptr;
  return plan;
}

unsigned long long writesSoFar = 0;

}  // namespace

KdfParameters CurrentKdfParameters() {
  const char* text = std::getenv("TARNWALL_TEST_KDF");
  if (!text || !*text) return SHIPPED_KDF;
  unsigned long long passes = 0;
  std::size_t kib = 0;
  if (std::sscanf(text, "%llu:%zu", &passes, &kib) != 2 || passes < crypto_pwhash_OPSLIMIT_MIN ||
      kib * 1024 < crypto_pwhash_MEMLIMIT_MIN) {
    throw ToolError("TARNWALL_TEST_KDF must be \"passes:KiB\" with at least 1 pass and 8 KiB");
  }
  return {passes, kib};
}

std::size_t BeforeDurableWrite(std::size_t bytes) {
  static const CutPlan plan = ReadCutPlan();
  if (plan.At == 0 || ++writesSoFar < plan.At) return bytes;
  if (!plan.Torn || bytes < 2) _exit(CUT_EXIT_CODE);
  return bytes / 2;
}

void AfterTornWrite() { _exit(CUT_EXIT_CODE); }

bool DirectWriteRefused() {
  static const bool refused = [] {
    const char* text = std::getenv("TARNWALL_TEST_NO_DIRECT_IO");
    return text && std::strcmp(text, "1") == 0;
  }();
  return refused;
}

}  // namespace tarnwall
