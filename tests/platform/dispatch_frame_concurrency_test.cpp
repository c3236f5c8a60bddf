// The verifier's record of open dispatch calls when a request crosses threads: calls on two
// threads sharing one location, and a lower device that completes on another thread while the
// routines above it still run.
// Many rounds, so that either side of each race is taken.
#include <thread>

#include "platform/wdm.h"
#include "tests/support/device_stack.h"
#include "tests/support/platform_fixture.h"

namespace {

using support::DeviceStack;

using DispatchFrameConcurrencyTest = PlatformTest;

constexpr int ROUNDS = 400;

// Sends a read down `stack` and waits for it at PASSIVE_LEVEL; the status it completed with.
NTSTATUS SendAndWait(const DeviceStack& stack, NTSTATUS expectedReturn) {
  support::WaitedRead read(stack.Top()->StackSize);
  EXPECT_EQ(IoCallDriver(stack.Top(), read.Irp), expectedReturn);
  EXPECT_EQ(read.Wait(), STATUS_SUCCESS);
  return read.Iosb.Status;
}

// The top driver passes its location down unchanged and has a worker send the request on, and
// returns what the worker's call returned; the bottom device completes on a third thread. The
// two calls share a location, so its chain holds frames of two threads, each of which may be
// moving to the heap (its routine returning STATUS_PENDING) while the completion walk passes.
TEST_F(DispatchFrameConcurrencyTest, LocationSharedByCallsOnTwoThreadsCompletesOnAThird) {
  DeviceStack stack(2);
  std::thread completer;
  stack.SetHandler(0, support::CompleteOnThread(completer));
  stack.SetHandler(1, [](PDEVICE_OBJECT device, PIRP irp) {
    IoSkipCurrentIrpStackLocation(irp);
    NTSTATUS sent = STATUS_UNSUCCESSFUL;
    std::thread sender([&] { sent = IoCallDriver(IoGetLowerDevice(device), irp); });
    sender.join();
    return sent;
  });
  for (int round = 0; round < ROUNDS; ++round) {
    EXPECT_EQ(SendAndWait(stack, STATUS_PENDING), STATUS_SUCCESS);
    completer.join();
  }
  EXPECT_EQ(standin::OutstandingIrps(), 0U);
}

// The bottom device completes on a worker while both routines above it may still be running:
// the completion walk passes locations whose routines have not returned on another thread.
TEST_F(DispatchFrameConcurrencyTest, LowerDeviceCompletesWhileTheRoutinesAboveStillRun) {
  DeviceStack stack(3);
  std::thread worker;
  stack.SetHandler(0, support::CompleteOnThread(worker));
  stack.SetHandler(1, support::PassDownPending);
  for (int round = 0; round < ROUNDS; ++round) {
    EXPECT_EQ(SendAndWait(stack, STATUS_PENDING), STATUS_SUCCESS);
    worker.join();
  }
  EXPECT_EQ(standin::OutstandingIrps(), 0U);
}

}  // namespace
