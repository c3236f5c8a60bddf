// The key a passphrase gives is pinned: the shipped tool derives it with Argon2id (3 passes,
// 256 MiB, the fixed salt "tarnwall-key-v1!", 32 bytes), and nothing in its environment changes it.
// A change here would lock every user out of their media. The expected keys were computed apart
// from the tool, with the reference Argon2 program:
//   printf '%s' PASSPHRASE | argon2 'tarnwall-key-v1!' -id -t 3 -m 18 -p 1 -l 32 -r
#include <gtest/gtest.h>

#include <string>

#include "tests/tool/tool_workspace.h"

namespace {

using tooltest::Outcome;

struct KnownAnswer {
  const char* Name;
  const char* Passphrase;
  const char* KeyBits;
  const char* KeyHex;  // what opens the medium: all 32 bytes, or the first 16 for a 128-bit medium
};

TEST(ToolKeyDerivationTest, TheShippedToolDerivesThePinnedKeys) {
  const KnownAnswer answers[] = {
      {"ASCII, 256-bit", "correct horse battery staple", "256",
       "f79cb01512c22fa17c3931aee82d4e9823d9be9aca67ca90b5c1aeeb9e78b0fb"},
      {"UTF-8, 128-bit", "p\xC3\xA4ssw\xC3\xB6rd \xE2\x9C\x93 12345", "128", "031049ebe8150d3d09680a178f17a7db"},
  };
  tooltest::Workspace ws;
  for (const KnownAnswer& answer : answers) {
    SCOPED_TRACE(answer.Name);
    ws.Shell("rm -f pinned.img");
    ws.WriteText("pass.txt", answer.Passphrase);
    // The variable that makes the tests' build derive faster must not reach the shipped tool.
    const Outcome created = ws.Shell(std::string("TARNWALL_TEST_KDF=1:8 ") + TARNWALL_SHIPPED_TOOL_PATH +
                                     " create --key-file pass.txt --key-bits " + answer.KeyBits +
                                     " --size 4M pinned.img");
    ASSERT_EQ(created.ExitCode, 0) << created.Err;
    const Outcome opened =
        ws.Shell(std::string(TARNWALL_SHIPPED_TOOL_PATH) + " check --key-hex " + answer.KeyHex + " pinned.img");
    EXPECT_EQ(opened.ExitCode, 0) << opened.Err;
    EXPECT_NE(opened.Out.find(std::string(answer.KeyBits) + "-bit key"), std::string::npos) << opened.Out;
  }
}

}  // namespace
