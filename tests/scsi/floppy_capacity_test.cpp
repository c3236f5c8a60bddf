// The formatted-capacity query of a USB floppy unit and the boot sector built from its answer.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "platform/harness.h"
#include "scsi/floppy_capacity.h"
#include "tests/medium/medium_fixture.h"

namespace {

using volumetest::MediumTest;

// Checks that BuildFloppyBootSector takes a USB floppy's capacity from the READ FORMAT CAPACITIES
// answer (opcode 0x23), builds a boot sector from it, and queries the device only while the
// capacity is unknown. The fixture builds a 1232-block medium with 1024-byte blocks and clears the
// flag, count and size, so the first build has to ask. Other answers, faults, allocation failures
// and a raised IRQL show which paths reach the device.
class FloppyCapacityTest : public MediumTest {
 protected:
  void SetUp() override {
    MediumTest::SetUp();
    Build(sim::Personality::UsbFloppy, 1232, 1024);
    Ext().Flags2 = 0;
    Ext().SectorCount = 0;
    Ext().BlockSize = 512;
  }
};

TEST_F(FloppyCapacityTest, DeviceAnswerGivesCapacityAndBootSector) {
  ASSERT_EQ(BuildFloppyBootSector(&Ext()), STATUS_SUCCESS);
  EXPECT_EQ(Ext().Flags2 & FLAG2_CAPACITY_KNOWN, FLAG2_CAPACITY_KNOWN);
  EXPECT_EQ(Ext().SectorCount, 1232U);
  EXPECT_EQ(Ext().BlockSize, 1024U);
  EXPECT_EQ(Ext().Layout.Floppy.FloppyFormat, 2);
  const UCHAR* boot = Ext().Layout.Floppy.BootSector;
  // Offsets 11-12 and 17-18 are little-endian boot sector fields: the sector size has to equal the
  // device's 1024-byte block.
  EXPECT_EQ(boot[11] | boot[12] << 8, 1024);
  EXPECT_EQ(boot[17] | boot[18] << 8, 192);

  const std::vector<sim::CommandRecord> commands = Device().Commands();
  ASSERT_EQ(commands.size(), 1U);
  const std::vector<UCHAR> cdb(commands[0].Command.Bytes.begin(), commands[0].Command.Bytes.begin() + 10);
  // A single 10-byte query with allocation length 0x0C at byte 8, which is a 4-byte list header
  // plus one 8-byte descriptor and matches the 12 bytes requested.
  EXPECT_EQ(cdb, std::vector<UCHAR>({0x23, 0, 0, 0, 0, 0, 0, 0, 0x0C, 0}));
  EXPECT_EQ(commands[0].Command.Length, 10);
  EXPECT_EQ(commands[0].RequestedLength, 12U);

  // Once the capacity is known, building again asks the device nothing.
  Device().ClearLog();
  EXPECT_EQ(BuildFloppyBootSector(&Ext()), STATUS_SUCCESS);
  EXPECT_TRUE(Device().Commands().empty());
}

TEST_F(FloppyCapacityTest, AnswersOfOtherDescriptorTypes) {
  struct Case {
    const char* Name;
    std::vector<UCHAR> Answer;
    NTSTATUS Expected;
  };
  // Capacity list header, then one descriptor: block count, type, block length.
  const auto answer = [](UCHAR listLength, ULONG blocks, UCHAR type, ULONG blockLength) {
    // Example: answer(8, 1440, 0xFE, 512) gives list length 8, block count 00 00 05 A0, type 0xFE
    // and block length 00 02 00; only the low two bits of 0xFE (2) decide the type, so it counts
    // as formatted.
    return std::vector<UCHAR>{0, 0, 0, listLength, static_cast<UCHAR>(blocks >> 24), static_cast<UCHAR>(blocks >> 16),
                              static_cast<UCHAR>(blocks >> 8), static_cast<UCHAR>(blocks), type,
                              static_cast<UCHAR>(blockLength >> 16), static_cast<UCHAR>(blockLength >> 8),
                              static_cast<UCHAR>(blockLength)};
  };
  const std::vector<Case> cases = {
      {"unformatted (type 1)", answer(8, 2880, 1, 512), STATUS_UNRECOGNIZED_MEDIA},
      {"reserved type 0", answer(8, 2880, 0, 512), STATUS_UNRECOGNIZED_MEDIA},
      {"no medium (type 3)", answer(8, 2880, 3, 512), STATUS_IO_DEVICE_ERROR},
      {"formatted 720 KB, type in the low bits only", answer(8, 1440, 0xFE, 512), STATUS_SUCCESS},
      {"formatted but without a class", answer(8, 1000, 2, 512), STATUS_UNRECOGNIZED_MEDIA},
      // A list too short for a descriptor tells nothing: the old numbers must not be trusted.
      {"empty capacity list", answer(0, 2880, 2, 512), STATUS_UNRECOGNIZED_MEDIA},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.Name);
    Device().OverrideAnswer(0x23, c.Answer);
    Ext().Flags2 = 0;
    Ext().SectorCount = 2880;  // numbers of an earlier medium
    Ext().BlockSize = 512;
    Ext().Layout.Floppy.BootSectorReady = 0;

    EXPECT_EQ(BuildFloppyBootSector(&Ext()), c.Expected);

    // Only a success may set BootSectorReady; each failing answer has to leave it 0 even though
    // the earlier 2880 x 512 numbers are still in the extension.
    const bool built = c.Expected == STATUS_SUCCESS;
    EXPECT_EQ(Ext().Layout.Floppy.BootSectorReady, built ? 1 : 0);
    if (built) {
      EXPECT_EQ(Ext().Layout.Floppy.FloppyFormat, 4);
    }
  }
}

TEST_F(FloppyCapacityTest, QueryFailuresAreReturned) {
  Device().InjectCommandFault(0x23, sim::Fault::Check(sim::SENSE_INVALID_OPCODE, 1));
  Ext().Flags2 = FLAG2_CAPACITY_KNOWN;
  // An invalid-opcode check condition on the query comes back as STATUS_IO_DEVICE_ERROR.
  EXPECT_EQ(ReadFormatCapacities(&Ext()), STATUS_IO_DEVICE_ERROR);
  EXPECT_EQ(Ext().Flags2 & FLAG2_CAPACITY_KNOWN, 0) << "the old capacity is forgotten first";

  standin::StartScenario();
  standin::FailNthAllocation(standin::Allocation::Pool, 1);
  // The failed query left the capacity unknown, so this build queries again, and its first pool
  // allocation failing is reported.
  EXPECT_EQ(BuildFloppyBootSector(&Ext()), STATUS_INSUFFICIENT_RESOURCES);
}

TEST_F(FloppyCapacityTest, UnknownCapacityAboveThePassiveLevelIsNotQueried) {
  {
    standin::IrqlScope dispatch(DISPATCH_LEVEL);
    // An unknown capacity cannot be queried at DISPATCH_LEVEL, so the build returns
    // STATUS_INVALID_LEVEL before any command is sent.
    EXPECT_EQ(BuildFloppyBootSector(&Ext()), STATUS_INVALID_LEVEL);
  }
  EXPECT_TRUE(Device().Commands().empty());
  EXPECT_EQ(Ext().Flags & FLAG_FLOPPY, FLAG_FLOPPY);

  // A known capacity is used at any level, as the completion of a passed-down query does.
  Ext().Flags2 = FLAG2_CAPACITY_KNOWN;
  Ext().SectorCount = 2880;
  standin::IrqlScope dispatch(DISPATCH_LEVEL);
  EXPECT_EQ(BuildFloppyBootSector(&Ext()), STATUS_SUCCESS);
}

}  // namespace
