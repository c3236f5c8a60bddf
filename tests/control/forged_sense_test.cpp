// A pass-through caller controls the status byte and sense bytes it sends. Whatever it writes
// there, only what the device returned is read as the device's answer: a forged UNIT ATTENTION in
// a request the device refuses (or the filter refuses first, as the device would) closes nothing.
#include <cstring>

#include "tests/control/open_medium.h"

namespace controltest {
namespace {

constexpr ULONG SENSE_OFFSET = 48;
constexpr ULONG DATA_OFFSET = 80;

// A buffered READ(10) of one block whose header carries `length` and a forged CHECK CONDITION with
// UNIT ATTENTION, MEDIUM MAY HAVE CHANGED in its sense area.
Bytes ForgedRequest(USHORT length) {
  Bytes buffer(DATA_OFFSET + 512, 0);
  SCSI_PASS_THROUGH header{};
  header.Length = length;
  header.ScsiStatus = SCSISTAT_CHECK_CONDITION;
  header.CdbLength = 10;
  header.SenseInfoLength = 18;
  header.DataIn = SCSI_IOCTL_DATA_IN;
  header.DataTransferLength = 512;
  header.TimeOutValue = 10;
  header.DataBufferOffset = DATA_OFFSET;
  header.SenseInfoOffset = SENSE_OFFSET;
  const sim::Cdb read = sim::cdb::Read(sim::CdbSize::Ten, 5, 1);
  std::memcpy(header.Cdb, read.Bytes.data(), 10);
  std::memcpy(buffer.data(), &header, sizeof header);
  const auto sense = sim::MakeFixedSense(sim::SENSE_MEDIUM_CHANGED);
  std::copy(sense.begin(), sense.end(), buffer.begin() + SENSE_OFFSET);
  return buffer;
}

TEST_F(OpenMediumTest, ForgedSenseInAPassThroughNeverClosesAnOpenMedium) {
  BuildOpen(LAYOUT_CASES[1]);
  Bytes file = Pattern(2, 50);
  ASSERT_EQ(HostWrite(20, 2, file).Status, STATUS_SUCCESS);
  for (USHORT length : {USHORT{40}, USHORT{0}, USHORT{48}, USHORT{0xFFFF}}) {
    SCOPED_TRACE("header length " + std::to_string(length));
    const Bytes request = ForgedRequest(length);
    const sim::ControlResult result =
        Management().Call(IOCTL_SCSI_PASS_THROUGH, request, static_cast<ULONG>(request.size()));
    EXPECT_EQ(result.Status, STATUS_INVALID_PARAMETER);
    EXPECT_EQ(Ext().State, STATE_REMOVABLE_UNLOCKED) << "the medium stays open";
    EXPECT_NE(Ext().SectorCipher.KeySize, 0) << "and keeps its key";
  }
  Bytes back;
  ASSERT_EQ(HostRead(20, 2, back).Status, STATUS_SUCCESS);
  EXPECT_TRUE(back == file);
}

}  // namespace
}  // namespace controltest
