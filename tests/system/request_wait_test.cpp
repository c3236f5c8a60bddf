// The callers above the driver stack (class driver, I/O manager, Plug and Play manager) wait for
// a request only when it pends, and stop on an answer that cannot be the request's final one.
#include "platform/harness.h"
#include "system/request_wait.h"
#include "tests/support/platform_fixture.h"

namespace {

class RequestWaitTest : public PlatformTest {
 protected:
  void SetUp() override {
    PlatformTest::SetUp();
    GTEST_FLAG_SET(death_test_style, "threadsafe");
  }
};

// The callers above the stack wait only for a request that pends; any other answer must be the
// request's final one.
TEST_F(RequestWaitTest, CallerAboveTheStackTakesANonPendingAnswerAsFinal) {
  PIRP irp = IoAllocateIrp(1, FALSE);
  KEVENT done;
  KeInitializeEvent(&done, NotificationEvent, FALSE);
  irp->IoStatus.Status = STATUS_SUCCESS;
  EXPECT_DEATH(sim::WaitForRequest(STATUS_SUCCESS, &done, irp, "class driver"),
               "STOP 0x000000C9: class driver: the request came back with 0x00000000, not STATUS_PENDING, before it "
               "was complete");
  KeSetEvent(&done, IO_NO_INCREMENT, FALSE);
  EXPECT_DEATH(sim::WaitForRequest(STATUS_UNSUCCESSFUL, &done, irp, "class driver"),
               "STOP 0x000000C9: class driver: the request came back with 0xC0000001 but its final status is "
               "0x00000000");
  sim::WaitForRequest(STATUS_SUCCESS, &done, irp, "class driver");
  sim::WaitForRequest(STATUS_PENDING, &done, irp, "class driver");
  IoFreeIrp(irp);
}

// The class driver's wait makes the same checks, and stops a caller above PASSIVE_LEVEL whenever
// the request pends, whether or not it has completed by then.
TEST_F(RequestWaitTest, ClassDriverWaitChecksTheAnswerAndTheCallersIrql) {
  PIRP irp = IoAllocateIrp(1, FALSE);
  irp->IoStatus.Status = STATUS_SUCCESS;
  sim::RequestCompletion done;
  const char* const raisedWait =
      "STOP 0x0000000A: class driver: waits for a pending request at IRQL 2 \\(PASSIVE_LEVEL only\\)";
  EXPECT_DEATH(sim::WaitForRequest(STATUS_SUCCESS, done, irp, "class driver"),
               "STOP 0x000000C9: class driver: the request came back with 0x00000000, not STATUS_PENDING, before it "
               "was complete");
  {
    standin::IrqlScope dispatchLevel(DISPATCH_LEVEL);
    EXPECT_DEATH(sim::WaitForRequest(STATUS_PENDING, done, irp, "class driver"), raisedWait);
  }
  done.Complete();
  EXPECT_TRUE(done.IsComplete());
  EXPECT_DEATH(sim::WaitForRequest(STATUS_UNSUCCESSFUL, done, irp, "class driver"),
               "STOP 0x000000C9: class driver: the request came back with 0xC0000001 but its final status is "
               "0x00000000");
  {
    standin::IrqlScope dispatchLevel(DISPATCH_LEVEL);
    EXPECT_DEATH(sim::WaitForRequest(STATUS_PENDING, done, irp, "class driver"), raisedWait);
  }
  sim::WaitForRequest(STATUS_SUCCESS, done, irp, "class driver");
  sim::WaitForRequest(STATUS_PENDING, done, irp, "class driver");
  IoFreeIrp(irp);
}

}  // namespace
