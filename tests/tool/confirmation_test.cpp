// Destroying data needs a person's word: create over a target that holds data and erase without
// the key ask for it on the terminal, refuse without one, and go on at once with --batch.
#include <gtest/gtest.h>

#include <string>

#include "tests/tool/tool_workspace.h"

namespace {

using tooltest::Bytes;
using tooltest::Line;
using tooltest::Outcome;
using tooltest::PASSPHRASE;
using tooltest::TerminalOutcome;

constexpr int EXIT_REFUSED = 6;
// The prompt must match the tool's text exactly, since each answer passed to OnTerminal is paired
// with this text.
constexpr const char* CONFIRM_PROMPT = "Type YES (in capitals) to go on: ";

class ToolConfirmationTest : public ::testing::Test {
 protected:
  tooltest::Workspace ws;
};

// One kind of existing content that create must notice before it overwrites the target.
struct HeldData {
  const char* Name;
  const char* Make;     // shell commands that make target.img (4 MiB)
  const char* Spoken;   // how the warning names what it holds
};

TEST_F(ToolConfirmationTest, CreateOverDataAsksAndRefusesWithoutATerminal) {
  // The last case writes a single byte at offset 4194000, which is 304 bytes before the end of the
  // 4194304-byte file. Detection therefore cannot stop after the first blocks.
  const HeldData cases[] = {
      {"file system", "truncate -s 4M target.img && mkfs.fat target.img >/dev/null", "a FAT file system"},
      {"partition table",
       "truncate -s 4M target.img && printf '\\0\\0\\0\\0\\203' | dd of=target.img bs=1 seek=446 conv=notrunc 2>/dev/null && "
       "printf '\\125\\252' | dd of=target.img bs=1 seek=510 conv=notrunc 2>/dev/null",
       "a partition table"},
      {"data only at the end", "truncate -s 4M target.img && printf x | dd of=target.img bs=1 seek=4194000 conv=notrunc 2>/dev/null",
       "holds data"},
  };
  for (const HeldData& c : cases) {
    SCOPED_TRACE(c.Name);
    ws.Shell("rm -f target.img");
    ASSERT_EQ(ws.Shell(c.Make).ExitCode, 0);
    const Bytes before = ws.Read("target.img");
    // This run has a passphrase on descriptor 0 but no terminal and no --batch, so it must refuse
    // rather than overwrite.
    const Outcome refused = ws.Tarnwall("create --passphrase-fd 0 target.img", Line(PASSPHRASE));
    EXPECT_EQ(refused.ExitCode, EXIT_REFUSED) << refused.Err;
    EXPECT_NE(refused.Err.find(c.Spoken), std::string::npos) << refused.Err;
    // The refusal must point to --batch as the way to proceed without a terminal.
    EXPECT_NE(refused.Err.find("--batch"), std::string::npos) << refused.Err;
    EXPECT_TRUE(ws.Read("target.img") == before);

    // Anything but the word leaves the target as it was; the word prepares it.
    const TerminalOutcome declined = ws.OnTerminal("create target.img", {{CONFIRM_PROMPT, "yes"}});
    EXPECT_EQ(declined.ExitCode, EXIT_REFUSED) << declined.Screen;
    EXPECT_NE(declined.Screen.find("not confirmed"), std::string::npos) << declined.Screen;
    EXPECT_TRUE(ws.Read("target.img") == before);
    // The pairs list the prompts this run is expected to show: first the confirmation, then the
    // passphrase twice.
    const TerminalOutcome confirmed = ws.OnTerminal(
        "create target.img", {{CONFIRM_PROMPT, "YES"}, {"Passphrase: ", PASSPHRASE}, {"Passphrase again: ", PASSPHRASE}});
    EXPECT_EQ(confirmed.ExitCode, 0) << confirmed.Screen;
    // Confirms the target really became a medium that opens with the passphrase.
    EXPECT_EQ(ws.Tarnwall("check --passphrase-fd 0 target.img", Line(PASSPHRASE)).ExitCode, 0);
  }
}

TEST_F(ToolConfirmationTest, BlankTargetsAreNotAskedAndBatchDoesNotAsk) {
  // blank.img is all zeros from truncate, while full.img is random bytes and so holds data.
  ws.Shell("truncate -s 4M blank.img && head -c 4M /dev/urandom > full.img");
  // A blank target needs no confirmation, even with no terminal and no --batch.
  EXPECT_EQ(ws.Tarnwall("create --passphrase-fd 0 blank.img", Line(PASSPHRASE)).ExitCode, 0);
  const Outcome batch = ws.Tarnwall("create --batch --passphrase-fd 0 full.img", Line(PASSPHRASE));
  EXPECT_EQ(batch.ExitCode, 0) << batch.Err;
  // With --batch the warning is not printed at all, not just left unanswered.
  EXPECT_EQ(batch.Err.find("WARNING"), std::string::npos) << batch.Err;
  EXPECT_EQ(ws.Tarnwall("check --passphrase-fd 0 full.img", Line(PASSPHRASE)).ExitCode, 0);
}

TEST_F(ToolConfirmationTest, EraseWithoutTheKeyNeedsConfirmation) {
  ASSERT_EQ(ws.Tarnwall("create --passphrase-fd 0 --size 4M enc.img", Line(PASSPHRASE)).ExitCode, 0);
  const Bytes before = ws.Read("enc.img");
  // With --force no key is read, so only a person's confirmation can allow the erase, and without
  // a terminal there is none.
  const Outcome noTerminal = ws.Tarnwall("erase --force enc.img");
  EXPECT_EQ(noTerminal.ExitCode, EXIT_REFUSED) << noTerminal.Err;
  EXPECT_TRUE(ws.Read("enc.img") == before);
  const TerminalOutcome declined = ws.OnTerminal("erase --force enc.img", {{CONFIRM_PROMPT, "no"}});
  EXPECT_EQ(declined.ExitCode, EXIT_REFUSED) << declined.Screen;
  EXPECT_TRUE(ws.Read("enc.img") == before);

  const TerminalOutcome erased = ws.OnTerminal("erase --force enc.img", {{CONFIRM_PROMPT, "YES"}});
  EXPECT_EQ(erased.ExitCode, 0) << erased.Screen;
  EXPECT_EQ(erased.Screen.find("Passphrase"), std::string::npos) << "no key is asked with --force";
  const Bytes after = ws.Read("enc.img");
  // After the erase, the first 32 blocks (16384 bytes) read as zeros, and info no longer sees an
  // encrypted medium.
  EXPECT_TRUE(Bytes(after.begin(), after.begin() + 32 * 512) == Bytes(32 * 512, 0));
  EXPECT_NE(ws.Tarnwall("info enc.img").Out.find("not encrypted"), std::string::npos);
}

}  // namespace
