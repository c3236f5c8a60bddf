// A write whose data is shorter than the blocks its CDB names is refused by the filter with
// ILLEGAL REQUEST, INVALID FIELD IN CDB, whether it comes from the class driver or as either form
// of pass-through, in every layout: nothing reaches the device, the medium keeps its bytes, and the
// request is finished exactly once.
#include "tests/control/open_medium.h"

namespace controltest {
namespace {

using sim::CdbSize;

constexpr ULONG WRITE_LBA = 100;

struct ShortWrite {
  const char* Name;
  sim::Cdb Command;
  ULONG DataBytes;
};

std::vector<ShortWrite> ShortWrites() {
  return {
      {"Write10TwoBlocksOneGiven", sim::cdb::Write(CdbSize::Ten, WRITE_LBA, 2), 512},
      {"Write6CountZeroSmallBuffer", sim::cdb::Write(CdbSize::Six, WRITE_LBA, 0), 4096},
      {"Write12EightBlocksFourGiven", sim::cdb::Write(CdbSize::Twelve, WRITE_LBA, 8), 4 * 512},
      {"WriteVerify10ThreeBlocksOneByteShort", sim::cdb::WriteAndVerify10(WRITE_LBA, 3), 3 * 512 - 1},
  };
}

class ShortWriteTest : public OpenMediumTest, public ::testing::WithParamInterface<LayoutCase> {};

TEST_P(ShortWriteTest, PassThroughWriteShorterThanItsBlocksIsRefusedAndSendsNothing) {
  BuildOpen(GetParam());
  const Bytes before = WholeMedium();
  for (bool direct : {false, true}) {
    for (const ShortWrite& write : ShortWrites()) {
      SCOPED_TRACE(std::string(direct ? "direct " : "buffered ") + write.Name);
      Device().ClearLog();
      sim::PassThroughRequest request;
      request.Command = write.Command;
      request.DataIn = SCSI_IOCTL_DATA_OUT;
      request.Data = Pattern(8, 3);
      request.Data.resize(write.DataBytes);
      const Bytes plain = request.Data;
      const sim::PassThroughResult result =
          direct ? Stack().Control().PassThroughDirect(request) : Stack().Control().PassThrough(request);
      EXPECT_EQ(result.Status, STATUS_SUCCESS) << "the pass-through itself was carried out";
      EXPECT_EQ(result.ScsiStatus, SCSISTAT_CHECK_CONDITION);
      EXPECT_EQ(result.SenseData(), sim::SENSE_INVALID_FIELD_IN_CDB);
      EXPECT_TRUE(result.Data == plain) << "the caller's data is left as it gave it";
      EXPECT_TRUE(DeviceOpcodes().empty()) << "nothing reached the device";
    }
  }
  EXPECT_TRUE(WholeMedium() == before);
}

TEST_P(ShortWriteTest, ClassDriverWriteShorterThanItsBlocksIsRefusedAndSendsNothing) {
  BuildOpen(GetParam());
  const Bytes before = WholeMedium();
  for (const ShortWrite& write : ShortWrites()) {
    SCOPED_TRACE(write.Name);
    Device().ClearLog();
    Bytes data = Pattern(8, 4);
    data.resize(write.DataBytes);
    const sim::ScsiResult result = Host(write.Command, sim::DataDirection::Out, data);
    EXPECT_EQ(result.Status, STATUS_IO_DEVICE_ERROR);
    EXPECT_TRUE(IsSense(result, sim::SENSE_INVALID_FIELD_IN_CDB));
    EXPECT_TRUE(DeviceOpcodes().empty()) << "nothing reached the device";
  }
  EXPECT_TRUE(WholeMedium() == before);
}

INSTANTIATE_TEST_SUITE_P(Layouts, ShortWriteTest, ::testing::ValuesIn(LAYOUT_CASES), LayoutCaseName);

}  // namespace
}  // namespace controltest
