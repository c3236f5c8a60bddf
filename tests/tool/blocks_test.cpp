// read and write of block ranges for scripts: plain through the open view, enciphered on the
// medium, and the blocks each layout keeps for itself.
#include <gtest/gtest.h>

#include <string>

#include "tests/tool/tool_workspace.h"

namespace {

using tooltest::Bytes;
using tooltest::Line;
using tooltest::Outcome;
using tooltest::PASSPHRASE;

class ToolBlocksTest : public ::testing::Test {
 protected:
  Outcome Run(const std::string& arguments) { return ws.Tarnwall(arguments, Line(PASSPHRASE)); }
  tooltest::Workspace ws;
};

struct LayoutCase {
  const char* Layout;
  const char* Size;
  const char* Lba;  // a block of the open view that carries data
  unsigned BlockSize;
};

TEST_F(ToolBlocksTest, WrittenBlocksReadBackPlainAndAreEncipheredOnTheMedium) {
  const LayoutCase cases[] = {
      {"removable", "4M", "100", 512},
      {"disk", "4M", "100", 512},
      {"floppy", "1440K", "100", 512},
      {"floppy", "1232K", "100", 1024},
  };
  for (const LayoutCase& c : cases) {
    SCOPED_TRACE(std::string(c.Layout) + " " + c.Size);
    ws.Shell("rm -f medium.img");
    ASSERT_EQ(Run(std::string("create --passphrase-fd 0 --layout ") + c.Layout + " --size " + c.Size + " medium.img").ExitCode, 0);
    std::string pattern;
    while (pattern.size() < 3 * c.BlockSize) pattern += "SAFFRON-KESTREL-" + std::to_string(pattern.size()) + ";";
    pattern.resize(3 * c.BlockSize);
    ws.WriteText("blocks.bin", pattern);
    const Outcome written = Run(std::string("write --passphrase-fd 0 --lba ") + c.Lba + " -i blocks.bin medium.img");
    ASSERT_EQ(written.ExitCode, 0) << written.Err;
    const Outcome read = Run(std::string("read --passphrase-fd 0 --lba ") + c.Lba + " --count 3 medium.img");
    ASSERT_EQ(read.ExitCode, 0) << read.Err;
    EXPECT_TRUE(read.Out == pattern);
    EXPECT_FALSE(tooltest::Contains(ws.Read("medium.img"), "SAFFRON-KESTREL"));
    // Through a file instead of standard output, starting one block earlier.
    ASSERT_EQ(Run(std::string("read --passphrase-fd 0 --lba ") + std::to_string(std::stoul(c.Lba) - 1) +
                  " --count 4 --force -o four.bin medium.img")
                  .ExitCode,
              0);
    const Bytes four = ws.Read("four.bin");
    ASSERT_EQ(four.size(), 4U * c.BlockSize);
    EXPECT_TRUE(std::string(four.begin() + c.BlockSize, four.end()) == pattern);
  }
}

TEST_F(ToolBlocksTest, BlocksALayoutKeepsForItselfCannotBeWritten) {
  ASSERT_EQ(Run("create --passphrase-fd 0 --layout disk --size 4M disk.img").ExitCode, 0);
  ASSERT_EQ(Run("create --passphrase-fd 0 --layout floppy --size 1440K floppy.img").ExitCode, 0);
  ws.WriteText("block.bin", std::string(512, 'q'));
  ws.WriteText("zero.bin", std::string(512, '\0'));

  // The disk layout's block 2 holds the enciphered copy of block 0 and reads as zeros.
  const Bytes disk = ws.Read("disk.img");
  const Outcome reserved = Run("write --passphrase-fd 0 --lba 2 -i block.bin disk.img");
  EXPECT_EQ(reserved.ExitCode, 1);
  EXPECT_NE(reserved.Err.find("keeps its encrypted copy of block 0 there"), std::string::npos) << reserved.Err;
  EXPECT_TRUE(ws.Read("disk.img") == disk);
  EXPECT_EQ(Run("write --passphrase-fd 0 --lba 2 -i zero.bin disk.img").ExitCode, 0);
  EXPECT_TRUE(Run("read --passphrase-fd 0 --lba 2 disk.img").Out == std::string(512, '\0'));

  // A floppy's first blocks are its boot sector and locked volume.
  const Bytes floppy = ws.Read("floppy.img");
  const Outcome locked = Run("write --passphrase-fd 0 --lba 3 -i block.bin floppy.img");
  EXPECT_EQ(locked.ExitCode, 1);
  EXPECT_NE(locked.Err.find("blocks 0 to 3 of a floppy medium"), std::string::npos) << locked.Err;
  EXPECT_TRUE(ws.Read("floppy.img") == floppy);
  EXPECT_EQ(Run("write --passphrase-fd 0 --lba 4 -i block.bin floppy.img").ExitCode, 0);
}

}  // namespace
