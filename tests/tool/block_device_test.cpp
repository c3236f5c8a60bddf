// A real block device: a loop device over an image, where the machine allows one. A block device
// that the kernel does not mark removable gets the disk layout by default.
#include <gtest/gtest.h>

#include <unistd.h>

#include <string>

#include "tests/tool/tool_workspace.h"

namespace {

using tooltest::Line;
using tooltest::Outcome;
using tooltest::PASSPHRASE;

class ToolBlockDeviceTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (geteuid() != 0 || !tooltest::HaveProgram("losetup") || !tooltest::HaveProgram("mkfs.fat")) {
      GTEST_SKIP() << "loop devices need root, losetup and mkfs.fat";
    }
    ws.Shell("truncate -s 8M backing.img");
    const Outcome attached = ws.Shell("losetup -f --show backing.img");
    if (attached.ExitCode != 0) GTEST_SKIP() << "no loop device can be attached here: " << attached.Err;
    device = attached.Out.substr(0, attached.Out.find('\n'));
  }
  void TearDown() override {
    if (!device.empty()) ws.Shell("losetup -d " + device);
  }

  std::string device;
  tooltest::Workspace ws;
};

TEST_F(ToolBlockDeviceTest, LoopDeviceGetsTheDiskLayoutAndCarriesAPartitionedFileSystem) {
  const Outcome created = ws.Tarnwall("create --passphrase-fd 0 " + device, Line(PASSPHRASE));
  ASSERT_EQ(created.ExitCode, 0) << created.Err;
  EXPECT_NE(created.Out.find("disk layout"), std::string::npos) << created.Out;
  const Outcome info = ws.Tarnwall("info --verbose " + device);
  EXPECT_NE(info.Out.find("(block device, "), std::string::npos) << info.Out;
  EXPECT_NE(info.Out.find("device:        fixed disk"), std::string::npos) << info.Out;

  ws.Shell("truncate -s 8M plain.img");
  ASSERT_EQ(ws.Shell("mkfs.fat --offset=63 plain.img 8160").ExitCode, 0);
  ws.WriteText("secret.txt", "LOOP-DEVICE-SECRET-PEBBLE\n");
  ASSERT_EQ(ws.Shell("mcopy -i plain.img@@" + std::to_string(63 * 512) + " secret.txt ::SECRET.TXT").ExitCode, 0);
  ASSERT_EQ(ws.Tarnwall("import --passphrase-fd 0 plain.img " + device, Line(PASSPHRASE)).ExitCode, 0);
  ASSERT_EQ(ws.Tarnwall("export --passphrase-fd 0 " + device + " back.img", Line(PASSPHRASE)).ExitCode, 0);
  EXPECT_TRUE(ws.Read("back.img") == ws.Read("plain.img"));
  ws.Shell("sync");
  EXPECT_FALSE(tooltest::Contains(ws.Read("backing.img"), "LOOP-DEVICE-SECRET"));
}

TEST_F(ToolBlockDeviceTest, ExportWithForceWritesThePlaintextOntoTheDeviceItself) {
  // A view with a 512-byte tail: whole pages go to the device with direct writes, the tail through
  // the page cache; the device's bytes past the view stay as they were.
  ASSERT_EQ(ws.Tarnwall("create --passphrase-fd 0 --layout removable --size 4194816 enc.img", Line(PASSPHRASE)).ExitCode, 0);
  ws.Shell("head -c 4190720 /dev/urandom > data.bin && head -c 8388608 /dev/urandom > before.bin && "
           "dd if=before.bin of=" + device + " bs=1M status=none conv=fsync");
  ASSERT_EQ(ws.Tarnwall("import --passphrase-fd 0 data.bin enc.img", Line(PASSPHRASE)).ExitCode, 0);
  const Outcome exported = ws.Tarnwall("export --passphrase-fd 0 --force enc.img " + device, Line(PASSPHRASE));
  ASSERT_EQ(exported.ExitCode, 0) << exported.Err;
  EXPECT_EQ(ws.Shell("cmp -n 4190720 data.bin " + device).ExitCode, 0) << "the view differs on the device";
  EXPECT_EQ(ws.Shell("cmp -i 4190720 before.bin " + device).ExitCode, 0) << "bytes past the view changed";
}

}  // namespace
