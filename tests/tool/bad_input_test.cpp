// Bad input gets a plain message and the exit code of its cause and leaves the target as it was;
// misuse of the command line gets exit code 2; every subcommand explains itself with --help.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "tests/tool/tool_workspace.h"

namespace {

using tooltest::Bytes;
using tooltest::Line;
using tooltest::Outcome;
using tooltest::PASSPHRASE;
using tooltest::WRONG_PASSPHRASE;

// The exit codes the manual lists.
constexpr int EXIT_FAILED = 1;
constexpr int EXIT_WRONG_KEY = 3;
constexpr int EXIT_NOT_MEDIUM = 4;
constexpr int EXIT_IO = 5;
constexpr int EXIT_REFUSED = 6;

// Google Test builds a new fixture object for each test, so SetUp runs again before each of the
// three tests below and each test starts from the same files.
class ToolBadInputTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // A prepared removable medium (4 MiB: 8184 open blocks), a plain image, and files to import.
    ASSERT_EQ(ws.Tarnwall("create --passphrase-fd 0 --size 4M enc.img", Line(PASSPHRASE)).ExitCode, 0);
    // plain.img has the medium's size but was never prepared, so it serves the "not encrypted"
    // cases. big.img at 5M is larger than the 4M medium, for the import that does not fit.
    // small.img at 1M is 2048 blocks, used by the writes.
    ws.Shell("truncate -s 4M plain.img && truncate -s 5M big.img && truncate -s 1M small.img");
    // 100 bytes is not a whole number of 512-byte blocks, both as a create target and as the input
    // of a write.
    ws.WriteText("odd.bin", std::string(100, 'x'));
    // One byte more than the 256 bytes that fit in a note.
    ws.WriteText("long-note.txt", std::string(257, 'n'));
    // The medium is read once, so both cut images are exact byte prefixes of a valid encrypted
    // image.
    const Bytes enc = ws.Read("enc.img");
    // 4096 + 100 = 4196 bytes, which is 8 whole blocks and then 100 bytes, so the file ends inside
    // a block.
    ws.Write("cut-odd.img", Bytes(enc.begin(), enc.begin() + 4096 + 100));
    // Exactly 4096 bytes, 8 whole blocks. The case expects this length to be reported as truncated
    // before the data area, not as a partial block.
    ws.Write("cut-header.img", Bytes(enc.begin(), enc.begin() + 4096));
  }

  tooltest::Workspace ws;
};

// One row per refusal. ExitCode, Message and the two optional file checks are all tested after a
// single run of Arguments.
struct BadCase {
  int ExitCode;
  const char* Name;
  const char* Arguments;
  const char* Passphrase;  // given on descriptor 0, or null
  const char* Message;     // part of the error message
  const char* Untouched;   // a file that must keep its bytes, or null
  const char* NotCreated;  // a file that must not come into being, or null
};

TEST_F(ToolBadInputTest, BadInputIsRefusedWithAPlainMessageAndTheTargetUnchanged) {
  // Block numbers follow from enc.img's 8184 open blocks (0 to 8183). --lba 8184 is the first
  // block past the end. --lba 8180 --count 5 covers 8180 to 8184, so only its last block is
  // outside. Writing small.img's 2048 blocks at 8000 would reach block 10047.
  const BadCase cases[] = {
      {EXIT_IO, "missing target", "info nothere.img", nullptr, "cannot open nothere.img", nullptr, nullptr},
      {EXIT_IO, "missing plain file", "import --passphrase-fd 0 nothere.img enc.img", PASSPHRASE, "cannot open nothere.img",
       "enc.img", nullptr},
      {EXIT_IO, "missing key file", "check --key-file nothere.key enc.img", nullptr, "cannot open the key file nothere.key",
       nullptr, nullptr},
      {EXIT_FAILED, "target too small", "create --passphrase-fd 0 --size 16K tiny.img", PASSPHRASE, "the target is too small",
       nullptr, "tiny.img"},
      {EXIT_FAILED, "existing file too small", "create --passphrase-fd 0 odd.bin", PASSPHRASE, "not a whole number of 512-byte blocks",
       "odd.bin", nullptr},
      {EXIT_FAILED, "too small for a floppy", "create --passphrase-fd 0 --layout floppy --size 100K f.img", PASSPHRASE,
       "the file is too small for a floppy geometry", nullptr, "f.img"},
      {EXIT_FAILED, "no floppy size", "create --passphrase-fd 0 --layout floppy plain.img", PASSPHRASE,
       "not the size of a floppy geometry", "plain.img", nullptr},
      {EXIT_REFUSED, "--size over an existing file", "create --passphrase-fd 0 --size 4M plain.img", PASSPHRASE, "already exists",
       "plain.img", nullptr},
      {EXIT_REFUSED, "already encrypted", "create --passphrase-fd 0 enc.img", PASSPHRASE, "erase it first", "enc.img", nullptr},
      {EXIT_NOT_MEDIUM, "unencrypted medium, check", "check --passphrase-fd 0 plain.img", PASSPHRASE, "the medium is not encrypted",
       "plain.img", nullptr},
      {EXIT_NOT_MEDIUM, "unencrypted medium, export", "export --passphrase-fd 0 plain.img out.img", PASSPHRASE,
       "the medium is not encrypted", "plain.img", "out.img"},
      {EXIT_NOT_MEDIUM, "unencrypted medium, erase", "erase --passphrase-fd 0 plain.img", PASSPHRASE, "the medium is not encrypted",
       "plain.img", nullptr},
      {EXIT_NOT_MEDIUM, "unencrypted medium, note", "note set plain.img hello", nullptr, "the medium is not encrypted", "plain.img",
       nullptr},
      {EXIT_WRONG_KEY, "wrong passphrase, check", "check --passphrase-fd 0 enc.img", WRONG_PASSPHRASE, "wrong passphrase", "enc.img",
       nullptr},
      {EXIT_WRONG_KEY, "wrong passphrase, export", "export --passphrase-fd 0 enc.img out.img", WRONG_PASSPHRASE, "wrong passphrase",
       "enc.img", "out.img"},
      {EXIT_WRONG_KEY, "wrong passphrase, import", "import --passphrase-fd 0 small.img enc.img", WRONG_PASSPHRASE, "wrong passphrase",
       "enc.img", nullptr},
      {EXIT_WRONG_KEY, "wrong passphrase, write", "write --passphrase-fd 0 --lba 5 -i small.img enc.img", WRONG_PASSPHRASE,
       "wrong passphrase", "enc.img", nullptr},
      {EXIT_WRONG_KEY, "wrong passphrase, erase", "erase --passphrase-fd 0 enc.img", WRONG_PASSPHRASE, "wrong passphrase", "enc.img",
       nullptr},
      {EXIT_FAILED, "empty passphrase", "check --passphrase-fd 0 enc.img", "", "the passphrase is empty", "enc.img", nullptr},
      {EXIT_NOT_MEDIUM, "truncated inside a block", "check --passphrase-fd 0 cut-odd.img", PASSPHRASE, "the image is truncated",
       "cut-odd.img", nullptr},
      {EXIT_NOT_MEDIUM, "truncated before the data area", "export --passphrase-fd 0 cut-header.img out.img", PASSPHRASE,
       "the image is truncated", "cut-header.img", "out.img"},
      {EXIT_FAILED, "note longer than 256 bytes", "note set --file long-note.txt enc.img", nullptr, "at most 256 bytes fit",
       "enc.img", nullptr},
      {EXIT_FAILED, "read past the end", "read --passphrase-fd 0 --lba 8184 enc.img", PASSPHRASE, "past the end of the open medium",
       nullptr, nullptr},
      {EXIT_FAILED, "read running past the end", "read --passphrase-fd 0 --lba 8180 --count 5 -o part.bin enc.img", PASSPHRASE,
       "blocks 8180 to 8184 lie past the end", nullptr, "part.bin"},
      {EXIT_FAILED, "write past the end", "write --passphrase-fd 0 --lba 8000 -i small.img enc.img", PASSPHRASE,
       "past the end of the open medium", "enc.img", nullptr},
      {EXIT_FAILED, "write of a partial block", "write --passphrase-fd 0 -i odd.bin enc.img", PASSPHRASE,
       "not a whole number of 512-byte blocks", "enc.img", nullptr},
      {EXIT_FAILED, "import larger than the medium", "import --passphrase-fd 0 big.img enc.img", PASSPHRASE, "does not fit",
       "enc.img", nullptr},
  };
  for (const BadCase& c : cases) {
    SCOPED_TRACE(c.Name);
    // The snapshot is taken before the run so a partial write is caught. With no file to guard,
    // the snapshot is just an empty placeholder.
    const Bytes before = c.Untouched ? ws.Read(c.Untouched) : Bytes{};
    // A null Passphrase sends nothing on descriptor 0. The empty-passphrase row uses "", which is
    // not null, so it still goes through Line; that is what separates it from the rows that send
    // nothing.
    const Outcome outcome = ws.Tarnwall(c.Arguments, c.Passphrase ? Line(c.Passphrase) : "");
    EXPECT_EQ(outcome.ExitCode, c.ExitCode) << outcome.Err;
    // Only part of the message must appear, so rewording the rest of the text does not break the
    // row.
    EXPECT_NE(outcome.Err.find(c.Message), std::string::npos) << outcome.Err;
    // rfind starting at position 0 can only match at the very start, so this demands that standard
    // error begin with the program's prefix.
    EXPECT_EQ(outcome.Err.rfind("tarnwall: ", 0), 0U) << outcome.Err;
    if (c.Untouched) {
      // The file must match its earlier contents byte for byte, so even a rewritten header with
      // the same size fails.
      EXPECT_TRUE(ws.Read(c.Untouched) == before) << c.Untouched << " changed";
    }
    if (c.NotCreated) {
      // Refused runs must not leave behind an empty or partial output file.
      EXPECT_FALSE(ws.Exists(c.NotCreated)) << c.NotCreated << " was created";
    }
  }
}

// Each entry is a command line the parser must reject before doing any work. Several of them name
// x.img as their target.
TEST_F(ToolBadInputTest, CommandLineMisuseExitsWithTwo) {
  const std::vector<std::string> misuses = {
      "",
      "frobnicate enc.img",
      "create",
      "info",
      "create --key-bits 100 --size 4M x.img",
      "create --layout tape --size 4M x.img",
      "info --as tape enc.img",
      "check --key-file a.key --key-hex 00112233445566778899aabbccddeeff enc.img",
      "check --key-hex 0011 enc.img",
      "check --key-hex zz112233445566778899aabbccddeeff enc.img",
      "create --key-hex 00112233445566778899aabbccddeeff --key-bits 256 --size 4M x.img",
      "create --size 12Q x.img",
      "note enc.img",
  };
  for (const std::string& arguments : misuses) {
    SCOPED_TRACE(arguments);
    const Outcome outcome = ws.Tarnwall(arguments);
    EXPECT_EQ(outcome.ExitCode, 2) << outcome.Out << outcome.Err;
    // This check runs after every entry, so no rejected create may bring x.img into being, even
    // empty.
    EXPECT_FALSE(ws.Exists("x.img"));
  }
}

TEST_F(ToolBadInputTest, EverySubcommandHasHelp) {
  for (const char* command :
       {"", "create", "info", "check", "export", "import", "read", "write", "note", "note get", "note set", "erase"}) {
    SCOPED_TRACE(command);
    // For the empty entry this gives " --help", the top-level help. Every other entry gets its
    // subcommand's help, including both forms of note.
    const Outcome outcome = ws.Tarnwall(std::string(command) + " --help");
    EXPECT_EQ(outcome.ExitCode, 0);
    // Help must go to standard output with a zero exit code, unlike the misuse errors above.
    EXPECT_NE(outcome.Out.find("Usage:"), std::string::npos) << outcome.Out;
  }
}

}  // namespace
