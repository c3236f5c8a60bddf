// Where keys come from: the same passphrase from a pipe, another descriptor or a key file gives the same
// key; raw keys of both sizes; no terminal to ask on.
#include <gtest/gtest.h>

#include <string>

#include "tests/tool/tool_workspace.h"

namespace {

using tooltest::Line;
using tooltest::Outcome;
using tooltest::PASSPHRASE;

class ToolKeysTest : public ::testing::Test {
 protected:
  tooltest::Workspace ws;
};

TEST_F(ToolKeysTest, SamePassphraseOpensTheMediumFromEverySource) {
  ASSERT_EQ(ws.Tarnwall("create --passphrase-fd 0 --size 4M enc.img", Line(PASSPHRASE)).ExitCode, 0);
  ws.WriteText("with-newline.key", Line(PASSPHRASE));
  ws.WriteText("without-newline.key", PASSPHRASE);
  ws.WriteText("crlf.key", std::string(PASSPHRASE) + "\r\n");
  for (const char* file : {"with-newline.key", "without-newline.key", "crlf.key"}) {
    SCOPED_TRACE(file);
    const Outcome outcome = ws.Tarnwall(std::string("check --key-file ") + file + " enc.img");
    EXPECT_EQ(outcome.ExitCode, 0) << outcome.Err;
  }
  // Descriptor 3 instead of standard input; only the first line counts.
  ws.WriteText("pass.txt", Line(PASSPHRASE) + "second line\n");
  EXPECT_EQ(ws.Tarnwall("check --passphrase-fd 3 enc.img 3<pass.txt").ExitCode, 0);
  ws.WriteText("other.key", "a different passphrase");
  const Outcome wrong = ws.Tarnwall("check --key-file other.key enc.img");
  EXPECT_EQ(wrong.ExitCode, 3);
  EXPECT_NE(wrong.Err.find("wrong passphrase"), std::string::npos);
}

struct RawKeyCase {
  const char* Name;
  const char* Hex;
  const char* OtherHex;
  const char* KeySize;
};

TEST_F(ToolKeysTest, RawKeysOfBothSizes) {
  const RawKeyCase cases[] = {
      {"128-bit", "000102030405060708090a0b0c0d0e0f", "000102030405060708090a0b0c0d0e0e", "128 bits"},
      {"256-bit", "00112233445566778899AABBCCDDEEFF0123456789abcdef0123456789ABCDEF",
       "00112233445566778899AABBCCDDEEFF0123456789abcdef0123456789ABCDEE", "256 bits"},
  };
  for (const RawKeyCase& c : cases) {
    SCOPED_TRACE(c.Name);
    ws.Shell("rm -f raw.img");
    ASSERT_EQ(ws.Tarnwall(std::string("create --key-hex ") + c.Hex + " --size 4M raw.img").ExitCode, 0);
    const Outcome info = ws.Tarnwall(std::string("info --key-hex ") + c.Hex + " raw.img");
    EXPECT_NE(info.Out.find(std::string("key size:      ") + c.KeySize), std::string::npos) << info.Out;
    const Outcome other = ws.Tarnwall(std::string("check --key-hex ") + c.OtherHex + " raw.img");
    EXPECT_EQ(other.ExitCode, 3);
    EXPECT_NE(other.Err.find("wrong key"), std::string::npos) << other.Err;
  }
}

TEST_F(ToolKeysTest, WithoutATerminalTheToolSaysHowToGiveThePassphrase) {
  if (!tooltest::HaveProgram("setsid")) GTEST_SKIP() << "setsid (util-linux) is not installed";
  ASSERT_EQ(ws.Tarnwall("create --passphrase-fd 0 --size 4M enc.img", Line(PASSPHRASE)).ExitCode, 0);
  const Outcome outcome =
      ws.Shell(std::string("TARNWALL_TEST_KDF=1:8 setsid -w ") + TARNWALL_TOOL_PATH + " check enc.img");
  EXPECT_EQ(outcome.ExitCode, 2);
  EXPECT_NE(outcome.Err.find("no terminal to ask for the passphrase"), std::string::npos) << outcome.Err;
}

}  // namespace
