// Media of about 2 TiB, in sparse image files: an open view of more than 2^32 - 2048 blocks is
// moved in full (the count of requests needs 64 bits), blocks near the last addressable one read
// back, and a bulk command never reports success for bytes it did not move. A file-size limit on
// the tool bounds how much each test really writes.
#include <gtest/gtest.h>

#include <string>

#include "tests/tool/tool_workspace.h"

namespace {

using tooltest::Line;
using tooltest::Outcome;
using tooltest::PASSPHRASE;

constexpr int EXIT_IO = 5;
// 2^32 - 1016 blocks of 512 bytes: a removable medium whose open view has 2^32 - 1024 blocks.
constexpr const char* HUGE_SIZE = "2147483140K";
constexpr const char* HUGE_VIEW_BLOCKS = "4294966272";

class ToolLargeMediaTest : public ::testing::Test {
 protected:
  // Runs the tool with the passphrase on standard input under a limit of `limitKiB` KiB per file.
  Outcome Limited(unsigned limitKiB, const std::string& arguments) const {
    return ws.Shell("ulimit -f " + std::to_string(limitKiB) + "; trap '' XFSZ; printf '%s\\n' '" + PASSPHRASE +
                    "' | TARNWALL_TEST_KDF=1:8 " + TARNWALL_TOOL_PATH + " " + arguments);
  }
  tooltest::Workspace ws;
};

TEST_F(ToolLargeMediaTest, BulkCommandsOnAViewPastTwoToThe32MinusAChunkMoveDataOrFail) {
  const Outcome created = ws.Tarnwall(std::string("create --passphrase-fd 0 --size ") + HUGE_SIZE + " huge.img", Line(PASSPHRASE));
  ASSERT_EQ(created.ExitCode, 0) << created.Err;
  EXPECT_NE(created.Out.find(std::string("open view of ") + HUGE_VIEW_BLOCKS + " blocks"), std::string::npos) << created.Out;

  // Blocks at the very end of the view.
  ws.Shell("head -c 1048576 /dev/urandom > tail.bin");
  ASSERT_EQ(ws.Tarnwall("write --passphrase-fd 0 --lba 4294964224 -i tail.bin huge.img", Line(PASSPHRASE)).ExitCode, 0);
  EXPECT_EQ(ws.Tarnwall("read --passphrase-fd 0 --lba 4294964224 --count 2048 huge.img", Line(PASSPHRASE)).Out,
            ws.Shell("cat tail.bin").Out);

  // The export asks for the whole plain file's space first; the 16 MiB limit on the plain file
  // refuses it, and it says so.
  const Outcome exported = Limited(16 * 1024, "export --passphrase-fd 0 --no-progress huge.img out.img");
  EXPECT_EQ(exported.ExitCode, EXIT_IO) << exported.Err;
  EXPECT_NE(exported.Err.find("cannot write the plain file"), std::string::npos) << exported.Err;
  EXPECT_EQ(exported.Err.find("exported"), std::string::npos) << exported.Err;
  EXPECT_FALSE(ws.Exists("out.img"));

  // The import reads a sparse plain file of the view's size; the limit on the image stops it.
  ws.Shell(std::string("truncate -s $((") + HUGE_VIEW_BLOCKS + " * 512)) plain.img");
  const Outcome imported = Limited(16 * 1024, "import --passphrase-fd 0 --no-progress plain.img huge.img");
  EXPECT_EQ(imported.ExitCode, EXIT_IO) << imported.Err;
  EXPECT_NE(imported.Err.find("could not be written"), std::string::npos) << imported.Err;
  EXPECT_EQ(imported.Err.find("imported"), std::string::npos) << imported.Err;
}

TEST_F(ToolLargeMediaTest, AFailedCreateRemovesTheImageItMade) {
  const Outcome tooLarge = Limited(1024, "create --passphrase-fd 0 --size 4M new.img");
  EXPECT_EQ(tooLarge.ExitCode, EXIT_IO) << tooLarge.Err;
  EXPECT_NE(tooLarge.Err.find("new.img: File too large"), std::string::npos) << tooLarge.Err;
  EXPECT_FALSE(ws.Exists("new.img"));
  const Outcome huge = ws.Tarnwall("create --passphrase-fd 0 --size 99999999G new.img", Line(PASSPHRASE));
  EXPECT_NE(huge.ExitCode, 0);
  EXPECT_FALSE(ws.Exists("new.img"));
}

}  // namespace
