// Where keys come from: the same passphrase from a pipe, another descriptor, a key file or standard
// input gives the same key; raw keys of both sizes from the command line, a file or a descriptor;
// the terminal prompt; short new passphrases; no terminal to ask on.
#include <gtest/gtest.h>

#include <string>

#include "tests/tool/tool_workspace.h"

namespace {

using tooltest::Line;
using tooltest::Outcome;
using tooltest::PASSPHRASE;

// Each test gets a new Workspace with the fixture, and it is dropped when the test ends, so every
// test below creates the media it needs itself.
class ToolKeysTest : public ::testing::Test {
 protected:
  tooltest::Workspace ws;
};

// The medium is created once from standard input, and every other source must derive the same key
// to open it. Since the key files below differ only in their line ending, any trailing newline or
// CR kept in the passphrase would make check fail.
TEST_F(ToolKeysTest, SamePassphraseOpensTheMediumFromEverySource) {
  ASSERT_EQ(ws.Tarnwall("create --passphrase-fd 0 --size 4M enc.img", Line(PASSPHRASE)).ExitCode, 0);
  ws.WriteText("with-newline.key", Line(PASSPHRASE));
  ws.WriteText("without-newline.key", PASSPHRASE);
  ws.WriteText("crlf.key", std::string(PASSPHRASE) + "\r\n");
  // The three files hold the same passphrase with a newline, with none, and with CRLF, and each
  // must open the medium with exit code 0.
  for (const char* file : {"with-newline.key", "without-newline.key", "crlf.key"}) {
    SCOPED_TRACE(file);
    const Outcome outcome = ws.Tarnwall(std::string("check --key-file ") + file + " enc.img");
    EXPECT_EQ(outcome.ExitCode, 0) << outcome.Err;
  }
  // Descriptor 3 instead of standard input; only the first line counts.
  ws.WriteText("pass.txt", Line(PASSPHRASE) + "second line\n");
  // The redirection "3<pass.txt" opens the file on descriptor 3 for the tool, and the "second
  // line" of the file is not part of the passphrase.
  EXPECT_EQ(ws.Tarnwall("check --passphrase-fd 3 enc.img 3<pass.txt").ExitCode, 0);
  // A key file of "-" is standard input, read whole like a file.
  EXPECT_EQ(ws.Tarnwall("check --key-file - enc.img", Line(PASSPHRASE)).ExitCode, 0);
  // Since "-" is read whole, the extra line "more" becomes part of the passphrase, and check fails
  // with exit code 3, the same code the wrong passphrase below gets.
  EXPECT_EQ(ws.Tarnwall("check --key-file - enc.img", Line(PASSPHRASE) + "more\n").ExitCode, 3);
  ws.WriteText("other.key", "a different passphrase");
  // A key file holding another passphrase must fail with exit code 3 and "wrong passphrase" on the
  // error stream.
  const Outcome wrong = ws.Tarnwall("check --key-file other.key enc.img");
  EXPECT_EQ(wrong.ExitCode, 3);
  EXPECT_NE(wrong.Err.find("wrong passphrase"), std::string::npos);
}

// Hex is the key the medium is created with, OtherHex is the same key with its last hex digit
// lowered by one, and KeySize is the text info prints for it.
struct RawKeyCase {
  const char* Name;
  const char* Hex;
  const char* OtherHex;
  const char* KeySize;
};

// The 256-bit key mixes upper- and lower-case digits, so the key only works if hex is read without
// regard to case.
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
    // info is given the key and must report its size; the run of spaces in "key size:      " has
    // to match info's column exactly.
    const Outcome info = ws.Tarnwall(std::string("info --key-hex ") + c.Hex + " raw.img");
    EXPECT_NE(info.Out.find(std::string("key size:      ") + c.KeySize), std::string::npos) << info.Out;
    // The same key from a file, standard input or a descriptor, where the process list cannot show it.
    ws.WriteText("key.hex", std::string("  ") + c.Hex + "\n");
    // The three sources are a named file, "-" with the file on standard input, and descriptor 4
    // opened by the shell redirection.
    for (const char* source : {"--key-hex-file key.hex", "--key-hex-file - <key.hex", "--key-hex-fd 4 4<key.hex"}) {
      SCOPED_TRACE(source);
      const Outcome opened = ws.Tarnwall(std::string("check ") + source + " raw.img");
      EXPECT_EQ(opened.ExitCode, 0) << opened.Err;
    }
    // For example, 0f against 0e in the last byte: a key one bit away from the right one must
    // still give exit code 3 and "wrong key".
    const Outcome other = ws.Tarnwall(std::string("check --key-hex ") + c.OtherHex + " raw.img");
    EXPECT_EQ(other.ExitCode, 3);
    EXPECT_NE(other.Err.find("wrong key"), std::string::npos) << other.Err;
  }
}

TEST_F(ToolKeysTest, ShortNewPassphrasesAreRefusedUnlessConfirmedOrInBatchMode) {
  // "tiny-pass" has 9 characters; from a pipe create exits with 6, names the count, and leaves no
  // image behind.
  const Outcome piped = ws.Tarnwall("create --passphrase-fd 0 --size 4M short.img", Line("tiny-pass"));
  EXPECT_EQ(piped.ExitCode, 6) << piped.Err;
  EXPECT_NE(piped.Err.find("the passphrase has only 9 characters"), std::string::npos) << piped.Err;
  EXPECT_FALSE(ws.Exists("short.img"));

  // With --batch the same passphrase is accepted and only warned about on the error stream, and
  // opening the medium later gives no refusal.
  const Outcome batch = ws.Tarnwall("create --batch --passphrase-fd 0 --size 4M short.img", Line("tiny-pass"));
  EXPECT_EQ(batch.ExitCode, 0) << batch.Err;
  EXPECT_NE(batch.Err.find("tarnwall: warning: the passphrase has only 9 characters"), std::string::npos) << batch.Err;
  EXPECT_EQ(ws.Tarnwall("check --passphrase-fd 0 short.img", Line("tiny-pass")).ExitCode, 0) << "opening never warns";

  // Twelve characters, counted as characters: five accented letters are not ten.
  const Outcome accented = ws.Tarnwall("create --passphrase-fd 0 --size 4M accented.img",
                                       Line("\xC3\xA4\xC3\xB6\xC3\xBC\xC3\xA9\xC3\xA8" "abc"));
  // The string is 13 bytes but only 8 characters, so a byte count would reach twelve and pass;
  // counted in characters it is refused with 6.
  EXPECT_EQ(accented.ExitCode, 6) << accented.Err;
  // "twelve-chars" is exactly 12 characters, and it is the shortest passphrase this test sees
  // accepted.
  EXPECT_EQ(ws.Tarnwall("create --passphrase-fd 0 --size 4M twelve.img", Line("twelve-chars")).ExitCode, 0);
}

// OnTerminal answers each prompt in turn, and Screen is what the terminal showed. "EchoCheck77"
// has 11 characters, so a third prompt asks for YES; the answer never appearing on the screen
// shows it was not echoed.
TEST_F(ToolKeysTest, ThePassphraseIsAskedWithoutEchoAndAShortOneIsConfirmed) {
  const tooltest::TerminalOutcome created = ws.OnTerminal(
      "create --size 4M enc.img", {{"Passphrase: ", "EchoCheck77"},
                                   {"Passphrase again: ", "EchoCheck77"},
                                   {"Type YES (in capitals) to go on: ", "YES"}});
  EXPECT_EQ(created.ExitCode, 0) << created.Screen;
  EXPECT_EQ(created.Screen.find("EchoCheck77"), std::string::npos) << created.Screen;
  EXPECT_NE(created.Screen.find("only 11 characters"), std::string::npos) << created.Screen;
  const tooltest::TerminalOutcome checked = ws.OnTerminal("check enc.img", {{"Passphrase: ", "EchoCheck77"}});
  EXPECT_EQ(checked.ExitCode, 0) << checked.Screen;
  EXPECT_EQ(checked.Screen.find("EchoCheck77"), std::string::npos) << checked.Screen;

  // When the confirmation differs from the first entry, create exits with 1, says the two differ,
  // and writes no image.
  const tooltest::TerminalOutcome differ = ws.OnTerminal(
      "create --size 4M other.img", {{"Passphrase: ", "first passphrase"}, {"Passphrase again: ", "second passphrase"}});
  EXPECT_EQ(differ.ExitCode, 1) << differ.Screen;
  EXPECT_NE(differ.Screen.find("the two passphrases differ"), std::string::npos) << differ.Screen;
  EXPECT_FALSE(ws.Exists("other.img"));
}

// setsid -w runs the tool in a new session that has no controlling terminal and waits for its exit
// code. With no passphrase option given, check has nowhere to ask and exits with 2.
TEST_F(ToolKeysTest, WithoutATerminalTheToolSaysHowToGiveThePassphrase) {
  if (!tooltest::HaveProgram("setsid")) GTEST_SKIP() << "setsid (util-linux) is not installed";
  ASSERT_EQ(ws.Tarnwall("create --passphrase-fd 0 --size 4M enc.img", Line(PASSPHRASE)).ExitCode, 0);
  const Outcome outcome =
      ws.Shell(std::string("TARNWALL_TEST_KDF=1:8 setsid -w ") + TARNWALL_TOOL_PATH + " check enc.img");
  EXPECT_EQ(outcome.ExitCode, 2);
  EXPECT_NE(outcome.Err.find("no terminal to ask for the passphrase"), std::string::npos) << outcome.Err;
}

}  // namespace
