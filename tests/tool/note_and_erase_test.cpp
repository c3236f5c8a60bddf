// The note (no key needed, at most 256 bytes, stored enciphered) and erasing a medium, with and
// without the key, with and without overwriting its data.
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
    // note get and info both run without a key. Before any note is set, note get exits with 1 and
    // says none is stored, and info shows "none".
    const Outcome none = ws.Tarnwall(std::string("note get ") + image);
    EXPECT_EQ(none.ExitCode, 1);
    EXPECT_NE(none.Err.find("no note is stored"), std::string::npos) << none.Err;
    EXPECT_NE(ws.Tarnwall(std::string("info ") + image).Out.find("note:          none"), std::string::npos);

    ASSERT_EQ(ws.Tarnwall(std::string("note set ") + image + " 'Owner: ORCHID-LANTERN-55'").ExitCode, 0);
    EXPECT_EQ(ws.Tarnwall(std::string("note get ") + image).Out, "Owner: ORCHID-LANTERN-55\n");
    EXPECT_NE(ws.Tarnwall(std::string("info ") + image).Out.find("note:          present"), std::string::npos);
    // The distinctive part of the note must not occur anywhere in the raw image bytes, which is
    // how storage in plain form would show.
    EXPECT_FALSE(tooltest::Contains(ws.Read(image), "ORCHID-LANTERN"));
    // The header changed, and the key still opens the medium.
    EXPECT_EQ(ws.Tarnwall(std::string("check --passphrase-fd 0 ") + image, Line(PASSPHRASE)).ExitCode, 0);
  }
}

TEST_F(ToolNoteTest, NoteOfExactly256BytesFitsAndAShorterOneReplacesIt) {
  // 256 bytes is the largest note allowed. --file takes the note from a file, and note get prints
  // it with a newline added.
  const std::string full(256, 'z');
  ws.WriteText("full.txt", full);
  ASSERT_EQ(ws.Tarnwall("note set --file full.txt enc.img").ExitCode, 0);
  EXPECT_EQ(ws.Tarnwall("note get enc.img").Out, full + "\n");
  // A 5-byte note set after the 256-byte one must print as just "short", with nothing left of the
  // longer note.
  ASSERT_EQ(ws.Tarnwall("note set enc.img short").ExitCode, 0);
  EXPECT_EQ(ws.Tarnwall("note get enc.img").Out, "short\n");
}

// Erasing with the key makes info report "not encrypted" and check exit with 4. The note goes too:
// after creating the medium again, note get finds none.
TEST_F(ToolNoteTest, EraseNeedsTheKeyAndLeavesAPlainMedium) {
  ASSERT_EQ(ws.Tarnwall("note set enc.img kept-until-erase").ExitCode, 0);
  const Outcome erased = ws.Tarnwall("erase --passphrase-fd 0 enc.img", Line(PASSPHRASE));
  ASSERT_EQ(erased.ExitCode, 0) << erased.Err;
  EXPECT_NE(ws.Tarnwall("info enc.img").Out.find("state:         not encrypted"), std::string::npos);
  const Outcome check = ws.Tarnwall("check --passphrase-fd 0 enc.img", Line(PASSPHRASE));
  EXPECT_EQ(check.ExitCode, 4);
  EXPECT_NE(check.Err.find("not encrypted"), std::string::npos);
  // The erased medium can be prepared again.
  EXPECT_EQ(ws.Tarnwall("create --batch --passphrase-fd 0 enc.img", Line(PASSPHRASE)).ExitCode, 0);
  EXPECT_NE(ws.Tarnwall("note get enc.img").Err.find("no note is stored"), std::string::npos);
}

// The key comes from the passphrase alone, so erasing the header does not make the data
// unreadable: erase says so, and --wipe is what removes the data.
TEST_F(ToolNoteTest, EraseTellsTheTruthAndWipeRemovesTheData) {
  for (const char* layout : {"removable", "disk"}) {
    SCOPED_TRACE(layout);
    // secret.bin is 64 KiB of random bytes padded with zeros to 1 MiB, which is 2048 blocks of 512
    // bytes, the count read back below.
    ws.Shell("rm -f m.img && head -c 65536 /dev/urandom > secret.bin && truncate -s 1M secret.bin");
    ASSERT_EQ(ws.Tarnwall(std::string("create --passphrase-fd 0 --size 4M --layout ") + layout + " m.img", Line(PASSPHRASE))
                  .ExitCode,
              0);
    ASSERT_EQ(ws.Tarnwall("write --passphrase-fd 0 --lba 64 -i secret.bin m.img", Line(PASSPHRASE)).ExitCode, 0);
    const Outcome erased = ws.Tarnwall("erase --passphrase-fd 0 m.img", Line(PASSPHRASE));
    ASSERT_EQ(erased.ExitCode, 0) << erased.Err;
    // The erase message must not claim the data is lost. It must instead warn that the same
    // passphrase shows the old data, and point to erase --wipe.
    EXPECT_EQ(erased.Out.find("can no longer be deciphered"), std::string::npos) << erased.Out;
    EXPECT_NE(erased.Out.find("same passphrase shows the old data"), std::string::npos) << erased.Out;
    EXPECT_NE(erased.Out.find("erase --wipe"), std::string::npos) << erased.Out;

    // What the message warns of: the same passphrase brings the data back.
    ASSERT_EQ(ws.Tarnwall(std::string("create --batch --passphrase-fd 0 --layout ") + layout + " m.img", Line(PASSPHRASE))
                  .ExitCode,
              0);
    EXPECT_EQ(ws.Tarnwall("read --passphrase-fd 0 --lba 64 --count 2048 m.img", Line(PASSPHRASE)).Out,
              ws.Shell("cat secret.bin").Out);

    // --wipe leaves every byte of the 4 MiB image zero, and 4 * 1024 * 1024 = 4194304 is the count
    // the message reports.
    const Outcome wiped = ws.Tarnwall("erase --wipe --passphrase-fd 0 m.img", Line(PASSPHRASE));
    ASSERT_EQ(wiped.ExitCode, 0) << wiped.Err;
    EXPECT_NE(wiped.Out.find("all 4194304 bytes of the medium were overwritten"), std::string::npos) << wiped.Out;
    EXPECT_TRUE(ws.Read("m.img") == tooltest::Bytes(4 * 1024 * 1024, 0));
  }
}

// enc.img is erased first, so it has no header. Without --batch, erase --wipe exits with 6 and
// leaves every byte as it was; with --batch it zeroes the whole image.
TEST_F(ToolNoteTest, WipingAMediumWithoutHeaderOrKeyIsConfirmed) {
  ASSERT_EQ(ws.Tarnwall("erase --passphrase-fd 0 enc.img", Line(PASSPHRASE)).ExitCode, 0);
  const tooltest::Bytes erased = ws.Read("enc.img");
  const Outcome unconfirmed = ws.Tarnwall("erase --wipe enc.img");
  EXPECT_EQ(unconfirmed.ExitCode, 6) << unconfirmed.Err;
  EXPECT_TRUE(ws.Read("enc.img") == erased);
  EXPECT_EQ(ws.Tarnwall("erase --wipe --batch enc.img").ExitCode, 0);
  EXPECT_TRUE(ws.Read("enc.img") == tooltest::Bytes(4 * 1024 * 1024, 0));
  // A medium whose passphrase is lost: --force erases and wipes it without the key.
  const Outcome forced = ws.Tarnwall("erase --force --wipe -y disk.img");
  EXPECT_EQ(forced.ExitCode, 0) << forced.Err;
  EXPECT_TRUE(ws.Read("disk.img") == tooltest::Bytes(4 * 1024 * 1024, 0));
}

}  // namespace
