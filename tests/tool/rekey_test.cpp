// rekey: the medium re-enciphered in place keeps every plain byte, opens only with the new key,
// and survives a power cut at every write: running the command again finishes it.
#include <gtest/gtest.h>

#include <string>

#include "tests/tool/tool_workspace.h"

namespace {

using tooltest::Bytes;
using tooltest::Line;
using tooltest::Outcome;
using tooltest::PASSPHRASE;

// At 27 characters it is above the twelve-character length below which new passphrases are
// refused.
constexpr const char* NEW_PASSPHRASE = "a new and longer passphrase";
constexpr int CUT = 99;  // the exit code of the tests' build when it cuts the power

class ToolRekeyTest : public ::testing::Test {
 protected:
  // Runs rekey with the current passphrase on descriptor 3 and the new one on descriptor 4.
  Outcome Rekey(const std::string& image, const std::string& environment = "", const std::string& options = "") const {
    // Both files are written on every call, so a finishing run after a cut gets the same pair of
    // passphrases as the cut run.
    ws.WriteText("old.pass", Line(PASSPHRASE));
    ws.WriteText("new.pass", Line(NEW_PASSPHRASE));
    // The environment words come before the command, so a variable such as TARNWALL_TEST_CUT
    // applies to this run only, and options go just before the image.
    return ws.Shell(environment + " TARNWALL_TEST_KDF=1:8 " + TARNWALL_TOOL_PATH + " rekey --passphrase-fd 3 " +
                    "--new-passphrase-fd 4 " + options + " " + image + " 3<old.pass 4<new.pass");
  }
  // The open view's plaintext under `passphrase`.
  Bytes Plain(const std::string& image, const char* passphrase) const {
    // view.bin is removed first, so a failed export cannot leave an earlier view to be read. A
    // failure is only an EXPECT, and the bytes read are still returned and compared.
    ws.Shell("rm -f view.bin");
    const Outcome exported = ws.Tarnwall("export -q --passphrase-fd 0 " + image + " view.bin", Line(passphrase));
    EXPECT_EQ(exported.ExitCode, 0) << exported.Err;
    return ws.Read("view.bin");
  }
  tooltest::Workspace ws;
};

struct LayoutCase {
  const char* Layout;
  const char* Size;
  const char* Fill;  // write commands that put data in the open view (the passphrase on descriptor 0)
};

TEST_F(ToolRekeyTest, EveryLayoutKeepsItsDataAndOpensOnlyWithTheNewKey) {
  // The removable medium is filled by importing the whole file; the disk and floppy media get 256
  // KiB written at a block inside their open view.
  const LayoutCase cases[] = {
      {"removable", "4M", "import --passphrase-fd 0 data.bin m.img"},
      {"disk", "4M", "write --passphrase-fd 0 --lba 32 -i data.bin m.img"},
      {"floppy", "1440K", "write --passphrase-fd 0 --lba 40 -i data.bin m.img"},
  };
  for (const LayoutCase& c : cases) {
    SCOPED_TRACE(c.Layout);
    ws.Shell("rm -f m.img && head -c 262144 /dev/urandom > data.bin");
    ASSERT_EQ(ws.Tarnwall(std::string("create --passphrase-fd 0 --layout ") + c.Layout + " --size " + c.Size + " m.img",
                          Line(PASSPHRASE))
                  .ExitCode,
              0);
    ASSERT_EQ(ws.Tarnwall(c.Fill, Line(PASSPHRASE)).ExitCode, 0);
    const Bytes before = Plain("m.img", PASSPHRASE);
    ASSERT_FALSE(before.empty());

    const Outcome rekeyed = Rekey("m.img");
    ASSERT_EQ(rekeyed.ExitCode, 0) << rekeyed.Err;
    EXPECT_NE(rekeyed.Out.find("rekeyed m.img"), std::string::npos) << rekeyed.Out;
    // A successful rekey leaves no journal file beside the image.
    EXPECT_FALSE(ws.Exists("m.img.tarnwall-rekey"));
    // After the rekey the old passphrase gets exit code 3, like any wrong key.
    EXPECT_EQ(ws.Tarnwall("check --passphrase-fd 0 m.img", Line(PASSPHRASE)).ExitCode, 3);
    EXPECT_TRUE(Plain("m.img", NEW_PASSPHRASE) == before);
    const Bytes data = ws.Read("data.bin");
    // The first 64 plain bytes must not appear anywhere in the raw image, whatever the layout.
    EXPECT_FALSE(tooltest::Contains(ws.Read("m.img"), std::string(data.begin(), data.begin() + 64)));
  }
}

// The note lives in the header the rekey replaces: it comes along, and a medium without one still
// has none.
TEST_F(ToolRekeyTest, TheNoteComesAlong) {
  const struct {
    const char* Layout;
    const char* Size;
    const char* Note;  // null: no note
  } cases[] = {{"removable", "2M", "where this stick belongs"}, {"disk", "2M", nullptr}, {"floppy", "1440K", "f"}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.Layout);
    ws.Shell("rm -f m.img");
    ASSERT_EQ(ws.Tarnwall(std::string("create --passphrase-fd 0 --layout ") + c.Layout + " --size " + c.Size + " m.img",
                          Line(PASSPHRASE))
                  .ExitCode,
              0);
    if (c.Note != nullptr) {
      ASSERT_EQ(ws.Tarnwall(std::string("note set m.img '") + c.Note + "'").ExitCode, 0);
    }

    const Outcome rekeyed = Rekey("m.img");
    ASSERT_EQ(rekeyed.ExitCode, 0) << rekeyed.Err;
    const Outcome note = ws.Tarnwall("note get m.img");
    if (c.Note != nullptr) {
      EXPECT_EQ(note.ExitCode, 0) << note.Err;
      // note get adds a newline, hence Line.
      EXPECT_EQ(note.Out, Line(c.Note));
    } else {
      EXPECT_NE(note.Err.find("no note is stored"), std::string::npos) << note.Err;
    }
  }
}

TEST_F(ToolRekeyTest, ToARawKeyOfAnotherSizeAndRefusals) {
  ASSERT_EQ(ws.Tarnwall("create --passphrase-fd 0 --size 2M m.img", Line(PASSPHRASE)).ExitCode, 0);
  ws.Shell("head -c 1048576 /dev/urandom > data.bin");
  ASSERT_EQ(ws.Tarnwall("import --passphrase-fd 0 data.bin m.img", Line(PASSPHRASE)).ExitCode, 0);
  const Bytes before = Plain("m.img", PASSPHRASE);
  // The raw image is kept so that each refusal below can be shown to leave every byte unchanged.
  const Bytes image = ws.Read("m.img");

  // A wrong current passphrase changes nothing and leaves no journal.
  ws.WriteText("wrong.pass", Line("not the passphrase at all"));
  // With a wrong current passphrase, rekey exits with 3, names the current passphrase as wrong,
  // and creates no journal.
  const Outcome wrong = ws.Shell(std::string("TARNWALL_TEST_KDF=1:8 ") + TARNWALL_TOOL_PATH +
                                 " rekey --key-file wrong.pass --new-key-hex 000102030405060708090a0b0c0d0e0f m.img");
  EXPECT_EQ(wrong.ExitCode, 3) << wrong.Err;
  EXPECT_NE(wrong.Err.find("wrong current passphrase"), std::string::npos) << wrong.Err;
  EXPECT_TRUE(ws.Read("m.img") == image);
  EXPECT_FALSE(ws.Exists("m.img.tarnwall-rekey"));

  // Another program holding the medium (as a tarnwall server does) keeps the rekey from starting.
  const Outcome held = ws.Shell(std::string("flock m.img sh -c 'TARNWALL_TEST_KDF=1:8 ") + TARNWALL_TOOL_PATH +
                                " rekey --passphrase-fd 0 --new-key-hex 000102030405060708090a0b0c0d0e0f m.img'",
                                Line(PASSPHRASE));
  EXPECT_EQ(held.ExitCode, 6) << held.Err;
  EXPECT_NE(held.Err.find("in use by another program"), std::string::npos) << held.Err;
  EXPECT_TRUE(ws.Read("m.img") == image);

  ws.WriteText("new.hex", "000102030405060708090a0b0c0d0e0f\n");
  // Rekeying from a passphrase to a 128-bit raw key must report the new size and still export the
  // same plain view.
  const Outcome rekeyed = ws.Tarnwall("rekey --passphrase-fd 0 --new-key-hex-file new.hex m.img", Line(PASSPHRASE));
  ASSERT_EQ(rekeyed.ExitCode, 0) << rekeyed.Err;
  EXPECT_NE(rekeyed.Out.find("128-bit key"), std::string::npos) << rekeyed.Out;
  const Outcome info = ws.Tarnwall("info --key-hex-file new.hex m.img");
  EXPECT_NE(info.Out.find("key size:      128 bits"), std::string::npos) << info.Out;
  ws.Shell("rm -f view.bin");
  ASSERT_EQ(ws.Tarnwall("export -q --key-hex-file new.hex m.img view.bin").ExitCode, 0);
  EXPECT_TRUE(ws.Read("view.bin") == before);
}

TEST_F(ToolRekeyTest, APowerCutAtAnyWriteLosesNothing) {
  // original.img is filled once and copied for every attempt, so each cut starts from the same
  // bytes.
  ASSERT_EQ(ws.Tarnwall("create --passphrase-fd 0 --size 2M original.img", Line(PASSPHRASE)).ExitCode, 0);
  ws.Shell("head -c 2088960 /dev/urandom > data.bin");
  ASSERT_EQ(ws.Tarnwall("import --passphrase-fd 0 data.bin original.img", Line(PASSPHRASE)).ExitCode, 0);
  const Bytes before = Plain("original.img", PASSPHRASE);
  int cuts = 0;
  // Every write position is tried twice, once as a plain cut and once with ":torn" appended to the
  // cut setting.
  for (const char* kind : {"", ":torn"}) {
    // at rises from 1 until a run exits with 0, which means the cut lay past the last write. Each
    // earlier write of the run is cut once per kind.
    for (int at = 1;; ++at) {
      SCOPED_TRACE(std::to_string(at) + kind);
      // Any journal left by the previous attempt is removed, so no attempt inherits another's
      // state.
      ws.Shell("cp original.img m.img && rm -f m.img.tarnwall-rekey m.img.tarnwall-rekey.new");
      const Outcome cut = Rekey("m.img", "TARNWALL_TEST_CUT=" + std::to_string(at) + kind);
      if (cut.ExitCode == 0) break;  // every write of the run came before this one
      ASSERT_EQ(cut.ExitCode, CUT) << cut.Err;
      ++cuts;
      // While the journal exists, check must refuse the medium with 6 and call it interrupted, not
      // open half-rekeyed data.
      if (ws.Exists("m.img.tarnwall-rekey")) {
        const Outcome meanwhile = ws.Tarnwall("check --passphrase-fd 0 m.img", Line(PASSPHRASE));
        EXPECT_EQ(meanwhile.ExitCode, 6) << "a half-rekeyed medium must not be used";
        EXPECT_NE(meanwhile.Err.find("interrupted"), std::string::npos) << meanwhile.Err;
      }
      // The rekey run again with the same pair must finish the job. The journal is then gone, the
      // plain view is unchanged, and the old passphrase gets 3.
      const Outcome finished = Rekey("m.img");
      ASSERT_EQ(finished.ExitCode, 0) << finished.Err;
      ASSERT_FALSE(ws.Exists("m.img.tarnwall-rekey"));
      ASSERT_TRUE(Plain("m.img", NEW_PASSPHRASE) == before);
      ASSERT_EQ(ws.Tarnwall("check --passphrase-fd 0 m.img", Line(PASSPHRASE)).ExitCode, 3);
    }
  }
  // More than 20 cuts across both kinds shows the loop reached many distinct write points.
  EXPECT_GT(cuts, 20) << "the rekey should make many durable writes";
}

}  // namespace
