// Every allocation of the SCSI path, failed one at a time: the request from above completes once,
// with STATUS_INSUFFICIENT_RESOURCES when the failure was on its own path, and nothing is leaked
// and no remove-lock hold is kept.
#include <gtest/gtest.h>

#include <functional>

#include "device/device_state.h"
#include "tests/scsi/scsi_test_support.h"

namespace {

using namespace scsitest;
using sim::DataDirection;
using sim::Personality;

// Fields read per run: the Setup callback runs again before every attempt, and `Bytes` is the
// transfer length `Send` asks for in `Direction`.
struct Scenario {
  const char* Name;
  Personality Kind;
  std::function<void(sim::DiskStack&)> Setup;  // puts the filter into the state under test
  sim::Cdb Command;
  DataDirection Direction;
  ULONG Bytes;
  NTSTATUS Normal;        // the status without failures
  bool FailureReported;   // a failure hit is reported as STATUS_INSUFFICIENT_RESOURCES
};

// Marks the medium plain and clears every flag bit above 0x0F, so the scenarios built on it start
// with only the low four bits kept.
void Plain(sim::DiskStack& stack) {
  FilterExtension& ext = Ext(stack);
  ext.State = STATE_PLAIN;
  ext.Flags &= 0x0F;
}

// Leaves the state undetermined and hands VerifyHeaderSector the boot header sector to decide the
// state from, then keeps only the low five flag bits.
void Locked(sim::DiskStack& stack) {
  FilterExtension& ext = Ext(stack);
  ext.State = STATE_UNDETERMINED;
  VerifyHeaderSector(&ext, BootHeaderSector().data());
  ext.Flags &= 0x1F;
}

const Scenario SCENARIOS[] = {
    {"forward_tur", Personality::RemovableDisk, Plain, sim::cdb::TestUnitReady(), DataDirection::None, 0,
     STATUS_SUCCESS, true},
    {"read_capacity_hook", Personality::RemovableDisk, [](sim::DiskStack& s) { Ext(s).State = STATE_UNDETERMINED; },
     sim::cdb::ReadCapacity10(), DataDirection::In, 8, STATUS_SUCCESS, true},
    {"locked_read", Personality::RemovableDisk, Locked, sim::cdb::Read(sim::CdbSize::Ten, 1, 1), DataDirection::In,
     512, STATUS_IO_DEVICE_ERROR, true},
    {"request_sense_owed", Personality::FixedDisk,
     [](sim::DiskStack& s) {
       Plain(s);
       Ext(s).Flags |= FLAG_UNIT_ATTENTION;
     },
     sim::cdb::RequestSense(18), DataDirection::In, 18, STATUS_SUCCESS, true},
    {"media_event_owed", Personality::RemovableDisk,
     [](sim::DiskStack& s) {
       Plain(s);
       Ext(s).Flags |= FLAG_NEW_MEDIA_EVENT;
     },
     sim::cdb::GetEventStatusNotification(0x10, 8), DataDirection::In, 8, STATUS_SUCCESS, true},
    // The INQUIRY capture is tried again and never fails the request that started it.
    {"inquiry_capture", Personality::FixedDisk,
     [](sim::DiskStack& s) {
       Plain(s);
       Ext(s).InquiryData[0] = INQUIRY_NOT_FETCHED;
     },
     sim::cdb::Read(sim::CdbSize::Ten, 1, 1), DataDirection::In, 512, STATUS_SUCCESS, false},
};

// Parameterised by completion mode, so each scenario runs once for every value in
// sim::EVERY_COMPLETION.
class AllocationFailureTest : public PlatformTest, public ::testing::WithParamInterface<sim::Completion> {};

TEST_P(AllocationFailureTest, EachFailurePointCompletesOnceAndLeaksNothing) {
  for (const Scenario& scenario : SCENARIOS) {
    auto stack = MakeStack(scenario.Kind, GetParam());
    Prime(*stack);
    // Each allocation kind is failed separately, with the count n restarting at 1 for each kind.
    for (auto kind : {standin::Allocation::Pool, standin::Allocation::Irp, standin::Allocation::Mdl}) {
      // No upper bound: n grows until the nth allocation of this kind is never reached. For
      // example, a path making three Irp allocations fails each of them once, and n = 4 is the
      // normal run that ends the loop.
      for (unsigned n = 1;; ++n) {
        SCOPED_TRACE(std::string(scenario.Name) + " kind " + std::to_string(int(kind)) + " #" + std::to_string(n));
        scenario.Setup(*stack);
        standin::StartScenario();
        standin::FailNthAllocation(kind, n);
        const sim::ScsiResult result = Send(*stack, scenario.Command, scenario.Direction, scenario.Bytes);
        stack->Device().WaitUntilIdle();
        // The allocation count is read before StartScenario is called again; it must be at least n
        // for the injected failure to have been reached.
        const bool hit = standin::AllocationCount(kind) >= n;
        standin::StartScenario();
        // The leak and remove-lock checks hold after every attempt, whether or not the failure was
        // reached.
        EXPECT_EQ(standin::OutstandingPoolBlocks(EncS), 0U);
        EXPECT_EQ(standin::OutstandingPoolBlocks(EncP), 0U);
        EXPECT_EQ(standin::OutstandingMdls(), 0U);
        EXPECT_EQ(standin::OutstandingIrps(), 0U);
        EXPECT_EQ(drivertest::RequestHolds(stack->FilterDevice()), 0);
        // The injected failure was never reached, so the run is the normal one and must give the
        // scenario's usual status.
        if (!hit) {
          EXPECT_EQ(result.Status, scenario.Normal);
          break;
        }
        // Non-pool failures, and any failure in a scenario that reports them, may be absorbed and
        // give the normal status, but must not give any other error.
        if (scenario.FailureReported || kind != standin::Allocation::Pool) {
          EXPECT_TRUE(result.Status == STATUS_INSUFFICIENT_RESOURCES || result.Status == scenario.Normal)
              << std::hex << result.Status;
        }
        // A pool failure in a reporting scenario must surface as STATUS_INSUFFICIENT_RESOURCES.
        if (scenario.FailureReported && kind == standin::Allocation::Pool) {
          EXPECT_EQ(result.Status, STATUS_INSUFFICIENT_RESOURCES);
        }
        // Only the inquiry_capture scenario gets here. Its first pool allocation failing must not
        // fail the read, and the INQUIRY data must still be captured on the retry.
        if (!scenario.FailureReported && kind == standin::Allocation::Pool && n == 1) {
          EXPECT_EQ(result.Status, scenario.Normal) << "a failed capture is tried again";
          EXPECT_NE(Ext(*stack).InquiryData[0], INQUIRY_NOT_FETCHED);
        }
      }
    }
  }
}

std::string CompletionName(const ::testing::TestParamInfo<sim::Completion>& param) {
  return sim::CompletionName(param.param);
}

INSTANTIATE_TEST_SUITE_P(Completion, AllocationFailureTest,
                         ::testing::ValuesIn(sim::EVERY_COMPLETION),
                         CompletionName);

}  // namespace
