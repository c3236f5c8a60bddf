// Completion and removal across threads: a lower device completing later on its own thread at
// DISPATCH_LEVEL, and a remove lock waiting for a hold that another thread releases.
#include <atomic>
#include <thread>

#include "platform/wdm.h"
#include "tests/support/device_stack.h"
#include "tests/support/platform_fixture.h"

namespace {

using support::Completion;
using support::DeviceStack;

using IrpConcurrencyTest = PlatformTest;

// The bottom device marks the IRP pending and completes it on a worker thread at DISPATCH_LEVEL;
// the middle driver's routine propagates the pending flag as drivers must; the sender waits on
// the IRP's event.
TEST_F(IrpConcurrencyTest, LowerDeviceCompletesOnAnotherThreadAtDispatchLevel) {
  DeviceStack stack(2);
  std::thread completer;
  stack.SetHandler(0, [&](PDEVICE_OBJECT, PIRP irp) {
    IoMarkIrpPending(irp);
    completer = std::thread([irp] {
      standin::IrqlScope dispatch(DISPATCH_LEVEL);
      irp->IoStatus.Status = STATUS_SUCCESS;
      irp->IoStatus.Information = 512;
      IoCompleteRequest(irp, IO_NO_INCREMENT);
    });
    return STATUS_PENDING;
  });
  KIRQL middleRoutineIrql = PASSIVE_LEVEL;
  Completion middle{[&](PDEVICE_OBJECT, PIRP irp) {
    middleRoutineIrql = KeGetCurrentIrql();
    if (irp->PendingReturned) IoMarkIrpPending(irp);
    return STATUS_SUCCESS;
  }};
  stack.SetHandler(1, [&](PDEVICE_OBJECT device, PIRP irp) {
    IoCopyCurrentIrpStackLocationToNext(irp);
    IoSetCompletionRoutine(irp, Completion::Routine, &middle, TRUE, TRUE, TRUE);
    return IoCallDriver(IoGetLowerDevice(device), irp);
  });
  bool senderSawPending = false;
  Completion sender{[&](PDEVICE_OBJECT, PIRP irp) {
    senderSawPending = irp->PendingReturned != FALSE;
    return STATUS_SUCCESS;
  }};
  support::WaitedRead read(stack.Top()->StackSize);
  IoSetCompletionRoutine(read.Irp, Completion::Routine, &sender, TRUE, TRUE, TRUE);

  EXPECT_EQ(IoCallDriver(stack.Top(), read.Irp), STATUS_PENDING);
  EXPECT_EQ(read.Wait(), STATUS_SUCCESS);
  completer.join();

  EXPECT_EQ(middleRoutineIrql, DISPATCH_LEVEL);
  EXPECT_TRUE(senderSawPending);
  EXPECT_EQ(read.Iosb.Status, STATUS_SUCCESS);
  EXPECT_EQ(read.Iosb.Information, 512U);
  EXPECT_EQ(KeGetCurrentIrql(), PASSIVE_LEVEL);  // the worker's IRQL was its own
}

// Removal must not return while a request still holds the lock. The holder releases only once
// removal has begun, after checking that new requests are already refused.
TEST_F(IrpConcurrencyTest, RemoveLockWaitsForAHoldReleasedOnAnotherThread) {
  IO_REMOVE_LOCK lock;
  IoInitializeRemoveLock(&lock, 0, 0, 0);
  ASSERT_EQ(IoAcquireRemoveLock(&lock, nullptr), STATUS_SUCCESS);  // the request in flight
  ASSERT_EQ(IoAcquireRemoveLock(&lock, nullptr), STATUS_SUCCESS);  // the removal dispatch
  std::atomic<bool> released{false};
  NTSTATUS lateAcquire = STATUS_SUCCESS;
  std::thread request([&] {
    while (!std::atomic_ref<BOOLEAN>(lock.Removed).load()) std::this_thread::yield();
    lateAcquire = IoAcquireRemoveLock(&lock, nullptr);
    released = true;
    IoReleaseRemoveLock(&lock, nullptr);
  });
  IoReleaseRemoveLockAndWait(&lock, nullptr);
  EXPECT_TRUE(released);
  request.join();
  EXPECT_EQ(lateAcquire, STATUS_DELETE_PENDING);
  EXPECT_EQ(lock.IoCount, 0);
}

TEST_F(IrpConcurrencyTest, NotificationEventReleasesEveryWaiter) {
  KEVENT event;
  KeInitializeEvent(&event, NotificationEvent, FALSE);
  std::atomic<int> woken{0};
  std::thread waiters[3];
  for (auto& waiter : waiters) {
    waiter = std::thread([&] {
      KeWaitForSingleObject(&event, Executive, KernelMode, FALSE, nullptr);
      ++woken;
    });
  }
  KeSetEvent(&event, IO_NO_INCREMENT, FALSE);
  for (auto& waiter : waiters) waiter.join();
  EXPECT_EQ(woken, 3);
  EXPECT_EQ(KeReadStateEvent(&event), 1);
}

// Each signal of a synchronization event lets exactly one waiter through.
TEST_F(IrpConcurrencyTest, SynchronizationEventReleasesOneWaiterPerSignal) {
  KEVENT event;
  KeInitializeEvent(&event, SynchronizationEvent, FALSE);
  KEVENT passed;
  KeInitializeEvent(&passed, SynchronizationEvent, FALSE);
  std::atomic<int> woken{0};
  std::thread waiters[2];
  for (auto& waiter : waiters) {
    waiter = std::thread([&] {
      KeWaitForSingleObject(&event, Executive, KernelMode, FALSE, nullptr);
      ++woken;
      KeSetEvent(&passed, IO_NO_INCREMENT, FALSE);
    });
  }
  KeSetEvent(&event, IO_NO_INCREMENT, FALSE);
  KeWaitForSingleObject(&passed, Executive, KernelMode, FALSE, nullptr);
  EXPECT_EQ(woken, 1);
  KeSetEvent(&event, IO_NO_INCREMENT, FALSE);
  for (auto& waiter : waiters) waiter.join();
  EXPECT_EQ(woken, 2);
  EXPECT_EQ(KeReadStateEvent(&event), 0);
}

}  // namespace
