// IRQL rules, events, waits and remove locks on one thread.
#include "platform/wdm.h"
#include "tests/support/platform_fixture.h"

namespace {

// Each test in this fixture runs on one thread and starts at PASSIVE_LEVEL, as the first check of
// the IRQL test shows.
class IrqlEventTest : public PlatformTest {
 protected:
  void SetUp() override {
    PlatformTest::SetUp();
    // In the threadsafe style each EXPECT_DEATH re-runs the test binary up to the death statement
    // instead of forking, so the child starts from a fresh process.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
  }
};

// A negative QuadPart is a relative timeout in 100-nanosecond units: Relative(10) gives -10, one
// microsecond, and Relative(0) gives 0, a wait that only tests the state.
LARGE_INTEGER Relative(LONGLONG ticks) {
  LARGE_INTEGER timeout;
  timeout.QuadPart = -ticks;
  return timeout;
}

TEST_F(IrqlEventTest, IrqlRisesAndFallsPerThread) {
  EXPECT_EQ(KeGetCurrentIrql(), PASSIVE_LEVEL);
  // Starting at 0xFF lets the next check prove that KeRaiseIrql wrote the previous level into old.
  KIRQL old = 0xFF;
  KeRaiseIrql(DISPATCH_LEVEL, &old);
  EXPECT_EQ(old, PASSIVE_LEVEL);
  EXPECT_EQ(KeGetCurrentIrql(), DISPATCH_LEVEL);
  KeLowerIrql(old);
  EXPECT_EQ(KeGetCurrentIrql(), PASSIVE_LEVEL);
}

TEST_F(IrqlEventTest, RaisingDownOrLoweringUpIsABugCheck) {
  // The scope holds DISPATCH_LEVEL (2) inside the child, so asking KeRaiseIrql for APC_LEVEL (1)
  // goes down and stops with code 0x9.
  EXPECT_DEATH(
      {
        standin::IrqlScope dispatch(DISPATCH_LEVEL);
        KIRQL old;
        KeRaiseIrql(APC_LEVEL, &old);
      },
      "STOP 0x00000009: KeRaiseIrql to 1 below the current IRQL 2");
  // At PASSIVE_LEVEL (0) lowering to DISPATCH_LEVEL (2) is a rise, which stops with code 0xA.
  EXPECT_DEATH(KeLowerIrql(DISPATCH_LEVEL), "STOP 0x0000000A: KeLowerIrql to 2 above the current IRQL 0");
}

TEST_F(IrqlEventTest, WaitingAtDispatchLevelIsABugCheckUnlessItOnlyTests) {
  KEVENT event;
  KeInitializeEvent(&event, NotificationEvent, FALSE);
  // With no timeout the wait could block forever, which is refused at DISPATCH_LEVEL.
  EXPECT_DEATH(
      {
        standin::IrqlScope dispatch(DISPATCH_LEVEL);
        KeWaitForSingleObject(&event, Executive, KernelMode, FALSE, nullptr);
      },
      "STOP 0x0000000A: KeWaitForSingleObject \\(a wait that can block\\) called at DISPATCH_LEVEL");
  // A nonzero timeout, here ten ticks, can still block, so it stops the same way.
  EXPECT_DEATH(
      {
        standin::IrqlScope dispatch(DISPATCH_LEVEL);
        LARGE_INTEGER timeout = Relative(10);
        KeWaitForSingleObject(&event, Executive, KernelMode, FALSE, &timeout);
      },
      "STOP 0x0000000A: KeWaitForSingleObject \\(a wait that can block\\) called at DISPATCH_LEVEL");
  // Only a zero timeout is allowed at DISPATCH_LEVEL: the event is unsignalled, so the wait
  // answers STATUS_TIMEOUT at once instead of blocking.
  standin::IrqlScope dispatch(DISPATCH_LEVEL);
  LARGE_INTEGER zero = Relative(0);
  EXPECT_EQ(KeWaitForSingleObject(&event, Executive, KernelMode, FALSE, &zero), STATUS_TIMEOUT);
}

// A satisfied wait resets a synchronization event and leaves a notification event signalled.
TEST_F(IrqlEventTest, SatisfiedWaitResetsOnlySynchronizationEvents) {
  for (const EVENT_TYPE type : {NotificationEvent, SynchronizationEvent}) {
    SCOPED_TRACE(type);
    KEVENT event;
    KeInitializeEvent(&event, type, TRUE);
    EXPECT_EQ(KeWaitForSingleObject(&event, Executive, KernelMode, FALSE, nullptr), STATUS_SUCCESS);
    // A signalled event reads 1, so here 1 means the wait left the notification event set.
    EXPECT_EQ(KeReadStateEvent(&event), type == NotificationEvent ? 1 : 0);
    LARGE_INTEGER zero = Relative(0);
    // The zero-timeout wait probes the state the first wait left: it still succeeds on the
    // notification event and times out on the reset synchronization event.
    EXPECT_EQ(KeWaitForSingleObject(&event, Executive, KernelMode, FALSE, &zero),
              type == NotificationEvent ? STATUS_SUCCESS : STATUS_TIMEOUT);
  }
}

TEST_F(IrqlEventTest, SetReturnsThePreviousStateAndClearResets) {
  KEVENT event;
  KeInitializeEvent(&event, NotificationEvent, FALSE);
  // KeSetEvent returns the previous state: 0 on the first call, 1 when the event is already set.
  EXPECT_EQ(KeSetEvent(&event, IO_NO_INCREMENT, FALSE), 0);
  EXPECT_EQ(KeSetEvent(&event, IO_NO_INCREMENT, FALSE), 1);
  KeClearEvent(&event);
  EXPECT_EQ(KeReadStateEvent(&event), 0);
}

// Events live in zeroed device extensions; an expired timeout answers STATUS_TIMEOUT.
TEST_F(IrqlEventTest, ZeroedEventIsUnsignalledAndTimesOut) {
  KEVENT event;
  RtlZeroMemory(&event, sizeof event);
  LARGE_INTEGER shortWait = Relative(1);
  EXPECT_EQ(KeWaitForSingleObject(&event, Executive, KernelMode, FALSE, &shortWait), STATUS_TIMEOUT);
}

TEST_F(IrqlEventTest, RemoveLockRefusesNewHoldsOnceRemoved) {
  IO_REMOVE_LOCK lock;
  // Initialisation leaves IoCount at 1, the owner's hold that the removal drops at the end.
  IoInitializeRemoveLock(&lock, 0, 0, 0);
  EXPECT_EQ(lock.IoCount, 1);
  // Two acquires raise IoCount from 1 to 3 and one release lowers it to 2.
  ASSERT_EQ(IoAcquireRemoveLock(&lock, nullptr), STATUS_SUCCESS);
  ASSERT_EQ(IoAcquireRemoveLock(&lock, nullptr), STATUS_SUCCESS);
  IoReleaseRemoveLock(&lock, nullptr);
  // AndWait drops the removal's own acquire and the owner's hold, from 2 to 0, so nothing is left
  // to wait for.
  IoReleaseRemoveLockAndWait(&lock, nullptr);  // no other hold: returns at once
  EXPECT_TRUE(lock.Removed);
  EXPECT_EQ(lock.IoCount, 0);
  // Once Removed is set an acquire fails with STATUS_DELETE_PENDING and does not raise the count.
  EXPECT_EQ(IoAcquireRemoveLock(&lock, nullptr), STATUS_DELETE_PENDING);
  EXPECT_EQ(lock.IoCount, 0);
}

TEST_F(IrqlEventTest, ReleasingARemoveLockMoreOftenThanAcquiredIsABugCheck) {
  IO_REMOVE_LOCK lock;
  IoInitializeRemoveLock(&lock, 0, 0, 0);
  // From IoCount 1 the first release reaches 0 and the second would go below it, which stops with
  // code 0xC9.
  EXPECT_DEATH(
      {
        IoReleaseRemoveLock(&lock, nullptr);
        IoReleaseRemoveLock(&lock, nullptr);
      },
      "STOP 0x000000C9: remove lock released more often than acquired");
  // Calling AndWait without the removal's own acquire drops the owner's hold twice.
  EXPECT_DEATH(IoReleaseRemoveLockAndWait(&lock, nullptr), "remove lock released more often than acquired");
}

TEST_F(IrqlEventTest, DriverBugCheckStopsWithItsCode) {
  // The code is printed as eight hex digits and the four parameters in hex.
  EXPECT_DEATH(KeBugCheckEx(0xDEAD, 1, 2, 3, 4), "STOP 0x0000DEAD: KeBugCheckEx called by a driver \\(0x1, 0x2, 0x3, 0x4\\)");
}

}  // namespace
