// The locked volumes that the preparations write, checked with dosfstools and mtools as a system
// without the filter would see them: a clean FAT volume with the locale's label and one read-only
// README file holding the locale's text.
#include <gtest/gtest.h>

#include <cstdio>
#include <regex>
#include <string>
#include <vector>

#include "medium/prepare_medium.h"
#include "platform/harness.h"
#include "tests/medium/medium_fixture.h"
#include "tests/support/host_tools.h"

namespace {

using volumetest::MediumTest;
using volumetest::RunCommand;

// `LockedSectors` is how many leading stored sectors go into the image handed to the tools.
struct ToolCase {
  const char* Name;
  sim::Personality Kind;
  ULONG BlockSize;
  ULONG Blocks;
  ULONG LockedSectors;
  USHORT LangId;
};

struct LocaleView {
  const char* Label;     // as mdir prints it
  const char* DirName;   // name and extension as mdir lists them
  const char* FileName;  // as mtools addresses it
  const char* Encoding;  // of the stored text
  const char* FirstLine; // UTF-8
};

// `langId & 0x3FF` keeps the primary language, so 0x0C07 maps the same way as 0x0407. Japanese
// keeps the default label and name but has its own text and encoding.
LocaleView ViewOf(USHORT langId) {
  switch (langId & 0x3FF) {
    case 0x07:
      return {"Gesperrt", "LIESMICH TXT", "LIESMICH.TXT", "ISO-8859-1",
              "Das Gerät wurde mit Kestrel Tarnwall verschlüsselt."};
    case 0x11:
      return {"VadizoDovad", "README   TXT", "README.TXT", "SHIFT_JIS",
              "このメディアは、Tarnwallにより暗号化されています。"};
    default:
      return {"VadizoDovad", "README   TXT", "README.TXT", "ISO-8859-1",
              "This Device has been encrypted with Kestrel Tarnwall."};
  }
}

class LockedVolumeToolsTest : public MediumTest {
 protected:
  void SetUp() override {
    MediumTest::SetUp();
    // If any one of the tools is missing, the whole test is skipped rather than failed.
    for (const char* program : {"fsck.fat", "mdir", "mattrib", "mtype", "iconv"}) {
      if (!volumetest::HaveProgram(program)) GTEST_SKIP() << program << " is not installed (dosfstools, mtools, iconv)";
    }
  }
};

TEST_F(LockedVolumeToolsTest, PreparedLockedVolumesAreCleanFatVolumesWithTheReadme) {
  using sim::Personality;
  // The rows cross the FAT12/FAT16 boundary at 32767/32768 blocks, cover each floppy geometry
  // class, and include more than one language.
  const std::vector<ToolCase> cases = {
      {"removable FAT12, English", Personality::RemovableDisk, 512, 32767, 8, 0x0409},
      {"removable FAT12, German", Personality::RemovableDisk, 512, 32767, 8, 0x0407},
      {"removable FAT12, Japanese", Personality::RemovableDisk, 512, 32767, 8, 0x0411},
      {"removable FAT16, English", Personality::RemovableDisk, 512, 32768, 8, 0x0409},
      {"removable FAT16, German", Personality::RemovableDisk, 512, 32768, 8, 0x0C07},
      {"1.44 MB floppy", Personality::UsbFloppy, 512, 2880, 4, 0x0409},
      {"1.25 MB floppy", Personality::UsbFloppy, 1024, 1232, 4, 0x0409},
      {"1.2 MB floppy, Japanese", Personality::UsbFloppy, 512, 2400, 4, 0x0411},
      {"720 KB floppy, German", Personality::UsbFloppy, 512, 1440, 5, 0x0407},
  };
  for (const ToolCase& c : cases) {
    SCOPED_TRACE(c.Name);
    // The driver picks its texts from the system language when it loads with the stack.
    char digits[5];
    // "%04X" turns 0x0409 into "0409": four hex digits plus the terminator fill `digits[5]`.
    std::snprintf(digits, sizeof digits, "%04X", c.LangId);
    standin::SetRegistryString(u"\\REGISTRY\\MACHINE\\SYSTEM\\CurrentControlSet\\Control\\Nls\\Language", u"Default",
                               standin::ToU16(digits));
    const LocaleView view = ViewOf(c.LangId);
    Build(c.Kind, c.Blocks, c.BlockSize);
    // Build loads the driver, which reads the registry value just set. The driver's language must
    // match before the preparation writes any localized text.
    ASSERT_EQ(SystemLangId, c.LangId);
    ReadyForCreate();
    const NTSTATUS status =
        c.Kind == Personality::UsbFloppy ? PrepareFloppyMedium(&Ext()) : PrepareRemovableMedium(&Ext());
    ASSERT_EQ(status, STATUS_SUCCESS);
    volumetest::TempFile image("tarnwall-locked-volume");
    image.Write(Stored(0, c.LockedSectors));
    // MTOOLS_SKIP_CHECK=1 makes mtools skip its consistency checks on the image.
    const std::string tools = "MTOOLS_SKIP_CHECK=1 ";
    const std::string file = "'" + image.Path() + "'";

    const volumetest::CommandResult fsck = RunCommand("fsck.fat -n " + file);
    EXPECT_EQ(fsck.ExitCode, 0) << fsck.Output;
    // fsck.fat -n only checks the image. It must count two files and one of one clusters in use,
    // the README's single cluster.
    EXPECT_NE(fsck.Output.find(": 2 files, 1/1 clusters"), std::string::npos) << fsck.Output;

    const volumetest::CommandResult dir = RunCommand(tools + "mdir -i " + file + " ::");
    EXPECT_EQ(dir.ExitCode, 0) << dir.Output;
    // The label is padded with spaces, so the pattern allows trailing spaces before the newline.
    const std::regex label(std::string("Volume in drive : is ") + view.Label + " *\n");
    EXPECT_TRUE(std::regex_search(dir.Output, label)) << dir.Output;
    const std::regex listing(std::string("\n") + view.DirName + " +" + std::to_string(LockedReadmeSize) + " ");
    EXPECT_TRUE(std::regex_search(dir.Output, listing)) << dir.Output;

    const volumetest::CommandResult attributes = RunCommand(tools + "mattrib -i " + file + " ::" + view.FileName);
    EXPECT_EQ(attributes.ExitCode, 0) << attributes.Output;
    // mattrib must show R, the read-only attribute, in front of the file's path.
    EXPECT_TRUE(std::regex_search(attributes.Output, std::regex("^ *R +::/" + std::string(view.FileName))))
        << attributes.Output;

    const volumetest::CommandResult text = RunCommand(tools + "mtype -i " + file + " ::" + view.FileName);
    EXPECT_EQ(text.ExitCode, 0);
    // The file's bytes must equal the stored text exactly. Converting them from the locale's
    // encoding must give a first line ending in CRLF.
    EXPECT_EQ(text.Output, std::string(reinterpret_cast<const char*>(LockedReadmeText), LockedReadmeSize));
    const std::optional<std::string> decoded = volumetest::Iconv(text.Output, view.Encoding, "UTF-8");
    ASSERT_TRUE(decoded.has_value());
    EXPECT_TRUE(decoded->starts_with(std::string(view.FirstLine) + "\r\n")) << *decoded;
  }
}

}  // namespace
