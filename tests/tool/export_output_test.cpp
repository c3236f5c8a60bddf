// How export writes its plain file: whole pages with direct writes, the rest (and everything, when
// the file system refuses direct writes) through the page cache. Whatever way each part took, the
// file holds exactly the open view's bytes, and a file that cannot be written is reported, never
// left behind as if whole.
#include <gtest/gtest.h>

#include <string>

#include "tests/tool/tool_workspace.h"

namespace {

using tooltest::Bytes;
using tooltest::Line;
using tooltest::Outcome;
using tooltest::PASSPHRASE;

constexpr int EXIT_IO = 5;

struct ExportCase {
  const char* Name;
  const char* Layout;
  const char* ImageBytes;    // the image made by create --size
  std::size_t ViewBytes;     // its open view
};

// Open views with and without a tail shorter than a page, larger than one transfer request (1 MiB).
constexpr ExportCase CASES[] = {
    {"removable, 512-byte tail", "removable", "4194816", 4190720},
    {"disk, 1536-byte tail and the reserved block", "disk", "4195840", 4195840},
    {"removable, whole pages", "removable", "2M", 2093056},
};

class ToolExportOutputTest : public ::testing::Test {
 protected:
  // Runs the test build with the passphrase on standard input and `environment` set.
  Outcome Run(const std::string& environment, const std::string& arguments) const {
    return ws.Shell(environment + " TARNWALL_TEST_KDF=1:8 '" + TARNWALL_TOOL_PATH + "' " + arguments, Line(PASSPHRASE));
  }

  tooltest::Workspace ws;
};

TEST_F(ToolExportOutputTest, EveryByteArrivesWithDirectWritesOrAfterTheFileSystemRefusesThem) {
  for (const ExportCase& c : CASES) {
    for (const char* direct : {"TARNWALL_TEST_NO_DIRECT_IO=0", "TARNWALL_TEST_NO_DIRECT_IO=1"}) {
      SCOPED_TRACE(std::string(c.Name) + ", " + direct);
      ws.Shell("rm -f enc.img data.bin out.img");
      ASSERT_EQ(Run("", std::string("create --passphrase-fd 0 --layout ") + c.Layout + " --size " + c.ImageBytes + " enc.img").ExitCode, 0);
      // Random bytes, but zeros in the first blocks, where the disk layout keeps its reserved block.
      const std::string bytes = std::to_string(c.ViewBytes);
      ws.Shell("head -c " + bytes + " /dev/urandom > data.bin && dd if=/dev/zero of=data.bin bs=512 count=64 "
               "conv=notrunc status=none");
      const Outcome imported = Run("", "import --passphrase-fd 0 data.bin enc.img");
      ASSERT_EQ(imported.ExitCode, 0) << imported.Err;

      const Outcome exported = Run(direct, "export --passphrase-fd 0 enc.img out.img");
      ASSERT_EQ(exported.ExitCode, 0) << exported.Err;
      const Bytes out = ws.Read("out.img");
      EXPECT_EQ(out.size(), c.ViewBytes);
      EXPECT_TRUE(out == ws.Read("data.bin")) << "the exported file differs from the imported one";
      EXPECT_EQ(ws.Shell("ls -A | grep -c tarnwall-").Out, "0\n") << "a temporary file was left behind";
    }
  }
}

TEST_F(ToolExportOutputTest, AWriteErrorPartWayIsReportedAndNothingClaimsSuccess) {
  // /dev/full takes the export in place (with --force) and refuses every write with ENOSPC.
  ASSERT_EQ(Run("", "create --passphrase-fd 0 --size 4M enc.img").ExitCode, 0);
  const Outcome exported = Run("", "export --passphrase-fd 0 --force enc.img /dev/full");
  EXPECT_EQ(exported.ExitCode, EXIT_IO) << exported.Err;
  EXPECT_NE(exported.Err.find("cannot write the plain file: No space left on device"), std::string::npos)
      << exported.Err;
  EXPECT_EQ(exported.Err.find("exported"), std::string::npos) << exported.Err;
}

}  // namespace
