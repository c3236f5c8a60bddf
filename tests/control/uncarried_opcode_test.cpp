// Commands that move a medium's blocks other than the READ and WRITE forms the filter enciphers
// would carry plain data past the cipher, unshifted, onto the header and the locked volume. On an
// encrypted medium, open or locked, they are refused with ILLEGAL REQUEST, INVALID COMMAND
// OPERATION CODE, from the class driver and through pass-through alike; a plain medium is left to
// the device.
#include "tests/control/open_medium.h"

namespace controltest {
namespace {

using sim::DataDirection;

struct Opcode {
  const char* Name;
  sim::Cdb Command;
  DataDirection Direction;
  ULONG Bytes;
};

// Each names LBA 0 and one 512-byte block where the command has a range.
std::vector<Opcode> UncarriedOpcodes() {
  return {
      {"Read16", sim::cdb::Raw({0x88, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1, 0, 0}), DataDirection::In, 512},
      {"Write16", sim::cdb::Raw({0x8A, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1, 0, 0}), DataDirection::Out, 512},
      {"WriteAndVerify12", sim::cdb::Raw({0xAE, 0, 0, 0, 0, 0, 0, 0, 0, 1, 0, 0}), DataDirection::Out, 512},
      {"WriteAndVerify16", sim::cdb::Raw({0x8E, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1, 0, 0}), DataDirection::Out, 512},
      {"WriteSame10", sim::cdb::Raw({0x41, 0, 0, 0, 0, 0, 0, 0, 1, 0}), DataDirection::Out, 512},
      {"WriteSame16", sim::cdb::Raw({0x93, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1, 0, 0}), DataDirection::Out, 512},
      {"WriteLong10", sim::cdb::Raw({0x3F, 0, 0, 0, 0, 0, 0, 0x02, 0x00, 0}), DataDirection::Out, 512},
      {"ReadLong10", sim::cdb::Raw({0x3E, 0, 0, 0, 0, 0, 0, 0x02, 0x00, 0}), DataDirection::In, 512},
      {"CompareAndWrite", sim::cdb::Raw({0x89, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1, 0, 0}), DataDirection::Out, 1024},
      {"VerifyWithByteCompare10", sim::cdb::Raw({0x2F, 0x02, 0, 0, 0, 0, 0, 0, 1, 0}), DataDirection::Out, 512},
  };
}

enum class MediumState { Open, Locked };

struct StateCase {
  const char* Name;
  LayoutCase Layout;
  MediumState State;
};

const StateCase STATE_CASES[] = {
    {"DiskOpen", LAYOUT_CASES[0], MediumState::Open},
    {"RemovableOpen", LAYOUT_CASES[1], MediumState::Open},
    {"FloppyOpen", LAYOUT_CASES[2], MediumState::Open},
    {"RemovableLocked", LAYOUT_CASES[1], MediumState::Locked},
    {"FloppyLocked", LAYOUT_CASES[2], MediumState::Locked},
};

class UncarriedOpcodeTest : public OpenMediumTest, public ::testing::WithParamInterface<StateCase> {
 protected:
  void SetUp() override {
    OpenMediumTest::SetUp();
    BuildOpen(GetParam().Layout);
    if (GetParam().State == MediumState::Locked) {
      ASSERT_EQ(Management().Lock(), STATUS_SUCCESS);
      // The host hears of the removal; from then on the locked medium answers as no medium.
      Bytes data;
      for (int read = 0; read < 3; ++read) HostRead(0, 1, data);
      ASSERT_TRUE(IsSense(HostRead(0, 1, data), sim::SENSE_NO_MEDIUM));
    }
  }
};

TEST_P(UncarriedOpcodeTest, RefusedWithInvalidOpcodeFromTheClassDriver) {
  const Bytes before = WholeMedium();
  for (const Opcode& op : UncarriedOpcodes()) {
    SCOPED_TRACE(op.Name);
    Device().ClearLog();
    Bytes data = Pattern(2, 9);
    data.resize(op.Bytes);
    const sim::ScsiResult result = Host(op.Command, op.Direction, data);
    EXPECT_TRUE(IsSense(result, sim::SENSE_INVALID_OPCODE));
    EXPECT_NE(result.Status, STATUS_SUCCESS);
    EXPECT_TRUE(DeviceOpcodes().empty()) << "nothing reached the device";
  }
  EXPECT_TRUE(WholeMedium() == before);
}

TEST_P(UncarriedOpcodeTest, RefusedWithInvalidOpcodeThroughPassThrough) {
  const Bytes before = WholeMedium();
  for (bool direct : {false, true}) {
    for (const Opcode& op : UncarriedOpcodes()) {
      SCOPED_TRACE(std::string(direct ? "direct " : "buffered ") + op.Name);
      Device().ClearLog();
      sim::PassThroughRequest request;
      request.Command = op.Command;
      request.DataIn = op.Direction == DataDirection::In ? SCSI_IOCTL_DATA_IN : SCSI_IOCTL_DATA_OUT;
      request.Data = Pattern(2, 9);
      request.Data.resize(op.Bytes);
      const sim::PassThroughResult result =
          direct ? Stack().Control().PassThroughDirect(request) : Stack().Control().PassThrough(request);
      EXPECT_EQ(result.ScsiStatus, SCSISTAT_CHECK_CONDITION);
      EXPECT_EQ(result.SenseData(), sim::SENSE_INVALID_OPCODE);
      EXPECT_TRUE(DeviceOpcodes().empty()) << "nothing reached the device";
    }
  }
  EXPECT_TRUE(WholeMedium() == before);
}

INSTANTIATE_TEST_SUITE_P(States, UncarriedOpcodeTest, ::testing::ValuesIn(STATE_CASES),
                         [](const ::testing::TestParamInfo<StateCase>& param) { return std::string(param.param.Name); });

// A medium without a header is the host's own: the 16-byte forms reach it as they were sent.
TEST_F(OpenMediumTest, PlainMediumTakes16ByteWritesAsSent) {
  Build({sim::Personality::RemovableDisk, 2048, 0});
  HostMeetsMedium();
  ASSERT_EQ(Ext().State, STATE_PLAIN);
  Bytes data = Pattern(1, 12);
  const sim::ScsiResult written =
      Host(sim::cdb::Raw({0x8A, 0, 0, 0, 0, 0, 0, 0, 0, 5, 0, 0, 0, 1, 0, 0}), DataDirection::Out, data);
  EXPECT_EQ(written.Status, STATUS_SUCCESS);
  EXPECT_TRUE(Stored(5, 1) == Pattern(1, 12));
}

}  // namespace
}  // namespace controltest
