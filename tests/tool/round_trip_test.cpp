// The acceptance runs: media prepared by the tool are clean FAT volumes to mtools and dosfstools
// while locked, and a FAT file system made with mkfs.fat and filled with mcopy goes through import
// and export unchanged while the image holds none of its plaintext.
#include <gtest/gtest.h>

#include <string>

#include "tests/tool/tool_workspace.h"

namespace {

using tooltest::Bytes;
using tooltest::Line;
using tooltest::Outcome;
using tooltest::PASSPHRASE;
using tooltest::WRONG_PASSPHRASE;
using tooltest::Workspace;

constexpr const char* SECRET_ONE = "Quarterly figures: MAGENTA-OTTER-7741, do not disclose.";
constexpr const char* SECRET_TWO = "Second file, its own marker: VELVET-QUASAR-0093.";

class ToolRoundTripTest : public ::testing::Test {
 protected:
  void SetUp() override {
    for (const char* program : {"mkfs.fat", "fsck.fat", "mcopy", "mdir", "mtype"}) {
      if (!tooltest::HaveProgram(program)) GTEST_SKIP() << program << " is not installed (dosfstools, mtools)";
    }
    ws.WriteText("one.txt", std::string(SECRET_ONE) + "\n");
    std::string two;
    for (int i = 0; i < 200; ++i) two += std::string(SECRET_TWO) + "\n";  // spans several clusters
    ws.WriteText("two.txt", two);
  }

  Outcome Run(const std::string& arguments, const std::string& passphrase = PASSPHRASE) {
    return ws.Tarnwall(arguments, Line(passphrase));
  }

  // The README of the locked volume, seen by mtools and fsck.fat without any key.
  void ExpectLockedVolume(const std::string& image) {
    const Outcome fsck = ws.Shell("fsck.fat -n " + image);
    EXPECT_EQ(fsck.ExitCode, 0) << fsck.Out << fsck.Err;
    const Outcome dir = ws.Shell("mdir -i " + image + " ::");
    EXPECT_EQ(dir.ExitCode, 0) << dir.Err;
    EXPECT_NE(dir.Out.find("VadizoDovad"), std::string::npos) << dir.Out;
    EXPECT_NE(dir.Out.find("README   TXT"), std::string::npos) << dir.Out;
    const Outcome text = ws.Shell("mtype -i " + image + " ::README.TXT");
    EXPECT_EQ(text.ExitCode, 0);
    EXPECT_EQ(text.Out.rfind("This Device has been encrypted with Kestrel Tarnwall.", 0), 0U) << text.Out;
  }

  // Copies both secret files into the FAT file system of `plain` (at a byte offset).
  void FillFileSystem(const std::string& plain, const std::string& offset = "") {
    const std::string target = plain + (offset.empty() ? "" : "@@" + offset);
    ASSERT_EQ(ws.Shell("mcopy -i " + target + " one.txt ::ONE.TXT").ExitCode, 0);
    ASSERT_EQ(ws.Shell("mcopy -i " + target + " two.txt ::TWO.TXT").ExitCode, 0);
  }

  // A wrong passphrase changes nothing; import and export then carry the plain image through
  // unchanged, and the encrypted image never holds the files' text.
  void ExpectRoundTrip(const std::string& image, const std::string& plain) {
    const Bytes before = ws.Read(image);
    const Outcome wrong = Run("import --passphrase-fd 0 " + plain + " " + image, WRONG_PASSPHRASE);
    EXPECT_EQ(wrong.ExitCode, 3);
    EXPECT_NE(wrong.Err.find("wrong passphrase"), std::string::npos) << wrong.Err;
    EXPECT_EQ(ws.Read(image), before) << "a refused import changed the image";

    const Outcome imported = Run("import --passphrase-fd 0 " + plain + " " + image);
    ASSERT_EQ(imported.ExitCode, 0) << imported.Err;
    const Outcome exported = Run("export --passphrase-fd 0 " + image + " back.img");
    ASSERT_EQ(exported.ExitCode, 0) << exported.Err;
    EXPECT_TRUE(ws.Read("back.img") == ws.Read(plain)) << "export differs from the imported plain image";

    const Bytes stored = ws.Read(image);
    EXPECT_FALSE(tooltest::Contains(stored, "MAGENTA-OTTER")) << "plaintext of ONE.TXT on the medium";
    EXPECT_FALSE(tooltest::Contains(stored, "VELVET-QUASAR")) << "plaintext of TWO.TXT on the medium";
    EXPECT_TRUE(tooltest::Contains(ws.Read(plain), "VELVET-QUASAR"));
  }

  Workspace ws;
};

struct BootSectorCase {
  const char* Name;
  const char* KeyBits;
  const char* Size;
  unsigned OpenKiB;  // the open view: the image less the eight sectors of the locked volume
};

TEST_F(ToolRoundTripTest, RemovableLayoutCarriesAFatFileSystemThroughImportAndExport) {
  const BootSectorCase cases[] = {
      {"128-bit key", "128", "4M", 4092},
      {"256-bit key", "256", "6M", 6140},
  };
  for (const BootSectorCase& c : cases) {
    SCOPED_TRACE(c.Name);
    ws.Shell("rm -f medium.img plain.img back.img");
    const Outcome created =
        Run(std::string("create --passphrase-fd 0 --layout removable --key-bits ") + c.KeyBits + " --size " + c.Size + " medium.img");
    ASSERT_EQ(created.ExitCode, 0) << created.Err;
    ExpectLockedVolume("medium.img");

    const Outcome info = Run("info --passphrase-fd 0 medium.img");
    EXPECT_EQ(info.ExitCode, 0) << info.Err;
    EXPECT_NE(info.Out.find(std::string("key size:      ") + c.KeyBits + " bits"), std::string::npos) << info.Out;
    EXPECT_NE(info.Out.find("layout:        removable"), std::string::npos) << info.Out;

    ASSERT_EQ(ws.Shell("mkfs.fat -C plain.img " + std::to_string(c.OpenKiB)).ExitCode, 0);
    FillFileSystem("plain.img");
    ExpectRoundTrip("medium.img", "plain.img");
    // The medium still shows its README while locked after the data went in.
    ExpectLockedVolume("medium.img");
  }
}

TEST_F(ToolRoundTripTest, DiskLayoutCarriesAPartitionedFileSystem) {
  const Outcome created = Run("create --passphrase-fd 0 --layout disk --size 8M medium.img");
  ASSERT_EQ(created.ExitCode, 0) << created.Err;
  EXPECT_NE(created.Out.find("disk layout"), std::string::npos) << created.Out;
  // The file system starts at block 63, as partitioning tools place the first partition.
  ws.Shell("truncate -s 8M plain.img");
  ASSERT_EQ(ws.Shell("mkfs.fat --offset=63 plain.img 8160").ExitCode, 0);
  FillFileSystem("plain.img", std::to_string(63 * 512));
  ExpectRoundTrip("medium.img", "plain.img");
  const Outcome listing = ws.Shell("mtype -i back.img@@" + std::to_string(63 * 512) + " ::ONE.TXT");
  EXPECT_EQ(listing.Out, std::string(SECRET_ONE) + "\n");
}

TEST_F(ToolRoundTripTest, DiskLayoutRefusesDataInTheBlockThatHoldsItsCopyOfBlockZero) {
  ASSERT_EQ(Run("create --passphrase-fd 0 --layout disk --size 1M medium.img").ExitCode, 0);
  // A file system without a partition table, whose first FAT starts in block 2.
  ASSERT_EQ(ws.Shell("mkfs.fat -R 2 -C plain.img 1024").ExitCode, 0);
  const Bytes before = ws.Read("medium.img");
  const Outcome refused = Run("import --passphrase-fd 0 plain.img medium.img");
  EXPECT_EQ(refused.ExitCode, 1);
  EXPECT_NE(refused.Err.find("block 2 of plain.img holds data"), std::string::npos) << refused.Err;
  EXPECT_EQ(ws.Read("medium.img"), before);
}

struct FloppyCase {
  const char* Name;
  const char* Size;
  unsigned BlockSize;
};

TEST_F(ToolRoundTripTest, FloppyLayoutTakesBackItsOwnExportWithFilesAdded) {
  const FloppyCase cases[] = {
      {"1.44 MB", "1440K", 512},
      {"1.25 MB, 1024-byte blocks", "1232K", 1024},
      {"720 KB", "720K", 512},
  };
  for (const FloppyCase& c : cases) {
    SCOPED_TRACE(c.Name);
    ws.Shell("rm -f medium.img plain.img back.img");
    const Outcome created = Run(std::string("create --passphrase-fd 0 --layout floppy --size ") + c.Size + " medium.img");
    ASSERT_EQ(created.ExitCode, 0) << created.Err;
    EXPECT_NE(created.Out.find("of " + std::to_string(c.BlockSize) + " bytes"), std::string::npos) << created.Out;
    ExpectLockedVolume("medium.img");
    // The open view of a fresh floppy is an empty FAT12 file system: fill it and bring it back.
    ASSERT_EQ(Run("export --passphrase-fd 0 medium.img plain.img").ExitCode, 0);
    FillFileSystem("plain.img");
    ExpectRoundTrip("medium.img", "plain.img");
  }
}

TEST_F(ToolRoundTripTest, FloppyLayoutRefusesAFileSystemOfAnotherGeometry) {
  ASSERT_EQ(Run("create --passphrase-fd 0 --layout floppy --size 1440K medium.img").ExitCode, 0);
  ASSERT_EQ(ws.Shell("mkfs.fat -C plain.img 1440").ExitCode, 0);  // one reserved sector, media F0
  const Bytes before = ws.Read("medium.img");
  const Outcome refused = Run("import --passphrase-fd 0 plain.img medium.img");
  EXPECT_EQ(refused.ExitCode, 1);
  EXPECT_NE(refused.Err.find("mkfs.fat -S 512 -s 1 -R 4 -f 2 -r 224 -M 0xF8"), std::string::npos) << refused.Err;
  EXPECT_EQ(ws.Read("medium.img"), before);

  // A file system made with the geometry the message names fits; the medium keeps its own boot
  // sector, so everything behind block 0 comes back as it went in.
  ws.Shell("rm -f plain.img");
  ASSERT_EQ(ws.Shell("mkfs.fat -C -S 512 -s 1 -R 4 -f 2 -r 224 -M 0xF8 plain.img 1440").ExitCode, 0);
  FillFileSystem("plain.img");
  ASSERT_EQ(Run("import --passphrase-fd 0 plain.img medium.img").ExitCode, 0);
  ASSERT_EQ(Run("export --passphrase-fd 0 medium.img back.img").ExitCode, 0);
  const Bytes plain = ws.Read("plain.img");
  const Bytes back = ws.Read("back.img");
  ASSERT_EQ(plain.size(), back.size());
  EXPECT_TRUE(std::equal(plain.begin() + 512, plain.end(), back.begin() + 512));
  EXPECT_EQ(ws.Shell("mtype -i back.img ::ONE.TXT").Out, std::string(SECRET_ONE) + "\n");
}

}  // namespace
