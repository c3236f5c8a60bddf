// The note (no key needed, at most 256 bytes, stored enciphered) and erasing a medium.
#include <gtest/gtest.h>

#include <string>

#include "tests/tool/tool_workspace.h"

namespace {

using tooltest::Line;
using tooltest::Outcome;
using tooltest::PASSPHRASE;

class ToolNoteTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_EQ(ws.Tarnwall("create --passphrase-fd 0 --size 4M enc.img", Line(PASSPHRASE)).ExitCode, 0);
    ASSERT_EQ(ws.Tarnwall("create --passphrase-fd 0 --layout disk --size 4M disk.img", Line(PASSPHRASE)).ExitCode, 0);
  }
  tooltest::Workspace ws;
};

TEST_F(ToolNoteTest, NoteIsWrittenAndReadWithoutAKeyAndStoredEnciphered) {
  for (const char* image : {"enc.img", "disk.img"}) {
    SCOPED_TRACE(image);
    const Outcome none = ws.Tarnwall(std::string("note get ") + image);
    EXPECT_EQ(none.ExitCode, 1);
    EXPECT_NE(none.Err.find("no note is stored"), std::string::npos) << none.Err;
    EXPECT_NE(ws.Tarnwall(std::string("info ") + image).Out.find("note:          none"), std::string::npos);

    ASSERT_EQ(ws.Tarnwall(std::string("note set ") + image + " 'Owner: ORCHID-LANTERN-55'").ExitCode, 0);
    EXPECT_EQ(ws.Tarnwall(std::string("note get ") + image).Out, "Owner: ORCHID-LANTERN-55\n");
    EXPECT_NE(ws.Tarnwall(std::string("info ") + image).Out.find("note:          present"), std::string::npos);
    EXPECT_FALSE(tooltest::Contains(ws.Read(image), "ORCHID-LANTERN"));
    // The header changed, and the key still opens the medium.
    EXPECT_EQ(ws.Tarnwall(std::string("check --passphrase-fd 0 ") + image, Line(PASSPHRASE)).ExitCode, 0);
  }
}

TEST_F(ToolNoteTest, NoteOfExactly256BytesFitsAndAShorterOneReplacesIt) {
  const std::string full(256, 'z');
  ws.WriteText("full.txt", full);
  ASSERT_EQ(ws.Tarnwall("note set --file full.txt enc.img").ExitCode, 0);
  EXPECT_EQ(ws.Tarnwall("note get enc.img").Out, full + "\n");
  ASSERT_EQ(ws.Tarnwall("note set enc.img short").ExitCode, 0);
  EXPECT_EQ(ws.Tarnwall("note get enc.img").Out, "short\n");
}

TEST_F(ToolNoteTest, EraseNeedsTheKeyAndLeavesAPlainMedium) {
  ASSERT_EQ(ws.Tarnwall("note set enc.img kept-until-erase").ExitCode, 0);
  const Outcome erased = ws.Tarnwall("erase --passphrase-fd 0 enc.img", Line(PASSPHRASE));
  ASSERT_EQ(erased.ExitCode, 0) << erased.Err;
  EXPECT_NE(ws.Tarnwall("info enc.img").Out.find("state:         not encrypted"), std::string::npos);
  const Outcome check = ws.Tarnwall("check --passphrase-fd 0 enc.img", Line(PASSPHRASE));
  EXPECT_EQ(check.ExitCode, 1);
  EXPECT_NE(check.Err.find("not encrypted"), std::string::npos);
  // The erased medium can be prepared again.
  EXPECT_EQ(ws.Tarnwall("create --passphrase-fd 0 enc.img", Line(PASSPHRASE)).ExitCode, 0);
  EXPECT_NE(ws.Tarnwall("note get enc.img").Err.find("no note is stored"), std::string::npos);
}

}  // namespace
