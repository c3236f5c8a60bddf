// Where plaintext goes: export and read -o never write over the medium itself or another medium,
// replace an existing file only with --force, create their files with mode 0600 whatever the
// umask, and leave no partial file behind when they fail; import and write refuse the medium as
// their own input.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <string>

#include "tests/tool/tool_workspace.h"

namespace {

using tooltest::Bytes;
using tooltest::Line;
using tooltest::Outcome;
using tooltest::PASSPHRASE;

// The exit code the tool gives for every refused destination or input below; a successful run
// gives 0 and a failed write gives 5.
constexpr int EXIT_REFUSED = 6;

// Each test starts with two 4 MiB media, enc.img holding data.bin, a link to each medium, and
// existing.txt to show whether a plain file survives.
class ToolSafeOutputTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_EQ(ws.Tarnwall("create --passphrase-fd 0 --size 4M enc.img", Line(PASSPHRASE)).ExitCode, 0);
    ASSERT_EQ(ws.Tarnwall("create --passphrase-fd 0 --size 4M other.img", Line(PASSPHRASE)).ExitCode, 0);
    // data.bin is 64 KiB of random bytes padded with zeros to 4190208 bytes, the data area of a 4
    // MiB medium (8184 blocks of 512 bytes), so an export of enc.img must give back exactly
    // data.bin.
    ws.Shell("head -c 65536 /dev/urandom > data.bin && truncate -s 4190208 data.bin && "
             "ln -s enc.img link-to-enc.img && ln -s other.img link-to-other.img && echo keep > existing.txt");
    ASSERT_EQ(ws.Tarnwall("import --passphrase-fd 0 data.bin enc.img", Line(PASSPHRASE)).ExitCode, 0);
  }

  // Takes the permission bits with setuid, setgid and sticky (07777), following links as stat
  // does; a missing file gives 0, so it can never pass as 0600.
  unsigned Mode(const std::string& name) const {
    struct stat info{};
    return stat(ws.Path(name).c_str(), &info) == 0 ? info.st_mode & 07777 : 0;
  }

  tooltest::Workspace ws;
};

struct RefusedCase {
  const char* Name;
  const char* Arguments;
  const char* Message;
};

TEST_F(ToolSafeOutputTest, DestinationsThatWouldLoseDataAreRefusedAndLeftUnchanged) {
  // Links are resolved, so link-to-enc.img counts as enc.img itself; --force (or -f) lifts only
  // the rule against replacing a plain file, never the rules against writing over a medium.
  const RefusedCase cases[] = {
      {"export over itself", "export enc.img enc.img", "it is the medium itself"},
      {"export over itself through a link", "export enc.img link-to-enc.img", "it is the medium itself"},
      {"read -o over itself", "read --count 8 enc.img -o enc.img", "it is the medium itself"},
      {"read -o over itself, forced", "read --force --count 8 enc.img -o link-to-enc.img", "it is the medium itself"},
      {"export over another medium, forced", "export --force enc.img other.img", "holds an encrypted medium"},
      {"export over another medium through a link", "export -f enc.img link-to-other.img", "holds an encrypted medium"},
      {"export over a plain file", "export enc.img existing.txt", "give --force"},
      {"read -o over a plain file", "read enc.img -o existing.txt", "give --force"},
      {"read appending to itself", "read enc.img >> enc.img", "into the medium itself"},
      {"import from itself", "import enc.img enc.img", "the input is the medium"},
      {"write from itself", "write -i link-to-enc.img enc.img", "the input is the medium"},
  };
  // The snapshots are taken once, so a case that changed a file also makes every later case fail.
  const Bytes enc = ws.Read("enc.img");
  const Bytes other = ws.Read("other.img");
  for (const RefusedCase& c : cases) {
    SCOPED_TRACE(c.Name);
    // The passphrase option goes after the arguments; in "read enc.img >> enc.img" it follows the
    // redirection, and the shell still passes it to the tool as arguments.
    const Outcome outcome = ws.Tarnwall(std::string(c.Arguments) + " --passphrase-fd 0", Line(PASSPHRASE));
    EXPECT_EQ(outcome.ExitCode, EXIT_REFUSED) << outcome.Err;
    EXPECT_NE(outcome.Err.find(c.Message), std::string::npos) << outcome.Err;
    EXPECT_TRUE(ws.Read("enc.img") == enc);
    EXPECT_TRUE(ws.Read("other.img") == other);
    EXPECT_EQ(ws.Shell("cat existing.txt").Out, "keep\n");
  }
  // grep -c prints 0 when nothing matches (while exiting 1), so the printed count is checked, not
  // the exit code; ls -A lists the directory's contents, not the directory itself.
  EXPECT_EQ(ws.Shell("ls -A | grep -c tarnwall-").Out, "0\n") << "a temporary file was left behind";
}

TEST_F(ToolSafeOutputTest, PlainFilesAreMadePrivateAndReplacedOnlyWhenForced) {
  // This runs through Shell so that umask 022 can come first, and it must set the fast key
  // derivation itself; under that umask a default new file would get 0644, so 0600 shows that the
  // tool sets the mode.
  const Outcome exported = ws.Shell(std::string("umask 022; printf '%s\\n' '") + PASSPHRASE + "' | TARNWALL_TEST_KDF=1:8 " +
                                    TARNWALL_TOOL_PATH + " export --passphrase-fd 0 enc.img out.img");
  ASSERT_EQ(exported.ExitCode, 0) << exported.Err;
  EXPECT_TRUE(ws.Read("out.img") == ws.Read("data.bin"));
  EXPECT_EQ(Mode("out.img"), 0600U);
  const Outcome read = ws.Shell(std::string("umask 022; printf '%s\\n' '") + PASSPHRASE + "' | TARNWALL_TEST_KDF=1:8 " +
                                TARNWALL_TOOL_PATH + " read --passphrase-fd 0 --count 2 enc.img -o two.bin");
  ASSERT_EQ(read.ExitCode, 0) << read.Err;
  EXPECT_EQ(Mode("two.bin"), 0600U);
  const Bytes data = ws.Read("data.bin");
  // --count 2 reads two 512-byte blocks, 1024 bytes, which must equal the first 1024 bytes of
  // data.bin.
  EXPECT_TRUE(ws.Read("two.bin") == Bytes(data.begin(), data.begin() + 1024));

  // --force replaces a plain file, and through a link replaces the file the link names.
  ws.Shell("ln -s existing.txt link-to-existing.txt");
  // Through the link, the 512-byte block of --count 1 must land in existing.txt while
  // link-to-existing.txt stays a symbolic link.
  ASSERT_EQ(ws.Tarnwall("read --passphrase-fd 0 --force --count 1 enc.img -o link-to-existing.txt", Line(PASSPHRASE))
                .ExitCode,
            0);
  EXPECT_EQ(ws.Read("existing.txt").size(), 512U);
  EXPECT_EQ(ws.Shell("test -L link-to-existing.txt").ExitCode, 0);
  // out.img exists from the first export, so only --force lets this one through.
  ASSERT_EQ(ws.Tarnwall("export --passphrase-fd 0 --force enc.img out.img", Line(PASSPHRASE)).ExitCode, 0);
  EXPECT_TRUE(ws.Read("out.img") == ws.Read("data.bin"));
}

TEST_F(ToolSafeOutputTest, AFailedExportLeavesNoPartialFile) {
  // The file-size limit stops the export after 1 MiB; ignoring SIGXFSZ turns it into a write error.
  const Outcome failed = ws.Shell(std::string("ulimit -f 1024; trap '' XFSZ; printf '%s\\n' '") + PASSPHRASE +
                                  "' | TARNWALL_TEST_KDF=1:8 " + TARNWALL_TOOL_PATH +
                                  " export --passphrase-fd 0 enc.img out.img");
  // 5 is the exit code for a failed write of the plain output.
  EXPECT_EQ(failed.ExitCode, 5) << failed.Err;
  EXPECT_NE(failed.Err.find("cannot write the plain file"), std::string::npos) << failed.Err;
  // Neither out.img nor a tarnwall- temporary file may remain after the failure.
  EXPECT_EQ(ws.Shell("ls -A | grep -c -e out.img -e tarnwall-").Out, "0\n");
}

}  // namespace
