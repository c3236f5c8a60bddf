// Test device stacks: devices whose dispatch behaviour each test sets, and completion routines
// that call test lambdas. For tests of code that sends and completes IRPs.
#pragma once

#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "platform/harness.h"

namespace support {

using Handler = std::function<NTSTATUS(PDEVICE_OBJECT, PIRP)>;
using CompletionHandler = std::function<NTSTATUS(PDEVICE_OBJECT, PIRP)>;

// Devices 0 (bottom) .. depth-1 (top), each attached to the one below. By default every device
// but the bottom one skips its location and passes the IRP down; the bottom one completes it
// with STATUS_SUCCESS.
class DeviceStack {
 public:
  explicit DeviceStack(int depth);
  ~DeviceStack();
  DeviceStack(const DeviceStack&) = delete;
  DeviceStack& operator=(const DeviceStack&) = delete;

  PDEVICE_OBJECT Device(int index) const { return devices_[static_cast<std::size_t>(index)]; }
  PDEVICE_OBJECT Top() const { return devices_.back(); }
  PDRIVER_OBJECT Driver() const { return driver_; }
  // Replaces what device `index` does with every IRP it receives.
  void SetHandler(int index, Handler handler) { handlers_[static_cast<std::size_t>(index)] = std::move(handler); }

 private:
  static NTSTATUS Dispatch(PDEVICE_OBJECT device, PIRP irp);

  PDRIVER_OBJECT driver_ = nullptr;
  std::vector<PDEVICE_OBJECT> devices_;
  std::vector<Handler> handlers_;
};

// A completion routine that forwards to a lambda; pass the Completion object as the context.
struct Completion {
  CompletionHandler OnComplete;
  static NTSTATUS Routine(PDEVICE_OBJECT device, PIRP irp, PVOID context) {
    return static_cast<Completion*>(context)->OnComplete(device, irp);
  }
};

// Handlers used by several tests.
NTSTATUS PassDown(PDEVICE_OBJECT device, PIRP irp);
// Marks the request pending, passes it down with a copy of its location and returns STATUS_PENDING.
NTSTATUS PassDownPending(PDEVICE_OBJECT device, PIRP irp);
Handler CompleteWith(NTSTATUS status, ULONG_PTR information = 0);
// Marks the request pending and completes it with STATUS_SUCCESS on a new thread, left in
// `thread` for the test to join.
Handler CompleteOnThread(std::thread& thread);

// An IRP with `stackSize` locations whose first location to be used carries IRP_MJ_READ.
PIRP NewReadIrp(CHAR stackSize);

// A read IRP (NewReadIrp) whose finish fills Iosb and signals Done, for tests that wait for a
// request or read the status it finished with. The IRP is freed with the object.
struct WaitedRead {
  explicit WaitedRead(CHAR stackSize, IO_STATUS_BLOCK initial = {});
  ~WaitedRead();
  WaitedRead(const WaitedRead&) = delete;
  WaitedRead& operator=(const WaitedRead&) = delete;
  // Waits at PASSIVE_LEVEL until the IRP has finished; the wait's status.
  NTSTATUS Wait();

  KEVENT Done;
  IO_STATUS_BLOCK Iosb;
  PIRP Irp;
};

}  // namespace support
