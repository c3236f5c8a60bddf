// The driver verifier's rules in the stand-in: IRQL limits of every restricted routine, and the
// agreement between what a dispatch routine returns and what it did with the request. Each rule
// stops with a readable text that names the rule and the caller.
#include <atomic>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "platform/wdm.h"
#include "tests/support/device_stack.h"
#include "tests/support/platform_fixture.h"

namespace {

using support::Completion;
using support::DeviceStack;

// The threadsafe style reruns the test in a child process up to each EXPECT_DEATH, so the raised
// levels and the stops stay in the child.
class VerifierTest : public PlatformTest {
 protected:
  void SetUp() override {
    PlatformTest::SetUp();
    GTEST_FLAG_SET(death_test_style, "threadsafe");
  }
};

constexpr KIRQL DEVICE_LEVEL = 3;  // above DISPATCH_LEVEL, as an interrupt routine runs

// RtlInitUnicodeString points the result at text without copying it, so text must outlive the
// returned string; every caller passes a literal.
UNICODE_STRING Name(const char16_t* text) {
  UNICODE_STRING name;
  RtlInitUnicodeString(&name, text);
  return name;
}

// Routine and Rule are put into a regular expression, so Routine escapes its parentheses.
struct IrqlCase {
  const char* Routine;  // as the bug check names it
  KIRQL Irql;           // the lowest level the routine is refused at
  const char* Rule;
  std::function<void()> Call;
};

// Every restricted routine, called one level above what it allows: the stop names the routine,
// the level, this test as the caller and the rule.
TEST_F(VerifierTest, EachRoutineCalledAboveItsIrqlStopsNamingTheCaller) {
  // These are static so that the capture-free lambdas can reach them. The event is reset to not
  // signalled each time the test runs.
  static UCHAR buffer[64];
  static KEVENT event;
  KeInitializeEvent(&event, NotificationEvent, FALSE);
  const std::vector<IrqlCase> cases = {
      {"IoCreateDevice", APC_LEVEL, "PASSIVE_LEVEL only",
       [] {
         PDEVICE_OBJECT device;
         IoCreateDevice(standin::CreateDriverObject(u"\\Driver\\Late"), 0, nullptr, FILE_DEVICE_DISK, 0, FALSE, &device);
       }},
      {"IoCreateSymbolicLink", APC_LEVEL, "PASSIVE_LEVEL only",
       [] {
         UNICODE_STRING link = Name(u"\\DosDevices\\X");
         UNICODE_STRING target = Name(u"\\Device\\X");
         IoCreateSymbolicLink(&link, &target);
       }},
      {"IoDeleteSymbolicLink", APC_LEVEL, "PASSIVE_LEVEL only",
       [] {
         UNICODE_STRING link = Name(u"\\DosDevices\\X");
         IoDeleteSymbolicLink(&link);
       }},
      {"IoGetDeviceObjectPointer", APC_LEVEL, "PASSIVE_LEVEL only",
       [] {
         UNICODE_STRING name = Name(u"\\Device\\X");
         PFILE_OBJECT file;
         PDEVICE_OBJECT device;
         IoGetDeviceObjectPointer(&name, FILE_ALL_ACCESS, &file, &device);
       }},
      {"IoAttachDeviceToDeviceStack", APC_LEVEL, "PASSIVE_LEVEL only",
       [] { IoAttachDeviceToDeviceStack(nullptr, nullptr); }},
      {"ZwOpenKey", APC_LEVEL, "PASSIVE_LEVEL only",
       [] {
         UNICODE_STRING path = Name(u"\\REGISTRY\\MACHINE");
         OBJECT_ATTRIBUTES attributes;
         InitializeObjectAttributes(&attributes, &path, OBJ_CASE_INSENSITIVE, nullptr, nullptr);
         HANDLE key;
         ZwOpenKey(&key, KEY_READ, &attributes);
       }},
      {"KeWaitForSingleObject \\(a wait that can block\\)", APC_LEVEL, "PASSIVE_LEVEL only",
       [] {
         LARGE_INTEGER timeout;
         // A negative timeout is relative, in 100-nanosecond units, so even this short wait can
         // block. The zero-timeout case below is allowed up to DISPATCH_LEVEL.
         timeout.QuadPart = -10;
         KeWaitForSingleObject(&event, Executive, KernelMode, FALSE, &timeout);
       }},
      {"MmProbeAndLockPages \\(pageable memory\\)", DISPATCH_LEVEL, "at most APC_LEVEL",
       [] {
         const ULONG user = standin::MapUserBuffer(buffer, sizeof buffer);
         PMDL mdl = IoAllocateMdl(UserAddressToPointer(user), sizeof buffer, FALSE, FALSE, nullptr);
         // Probing user memory is refused from DISPATCH_LEVEL up, unlike the nonpaged MDL calls
         // further down.
         MmProbeAndLockPages(mdl, UserMode, IoReadAccess);
       }},
      {"KeSetEvent \\(wait TRUE\\)", DISPATCH_LEVEL, "at most APC_LEVEL",
       [] { KeSetEvent(&event, IO_NO_INCREMENT, TRUE); }},
      {"IoCallDriver", DEVICE_LEVEL, "at most DISPATCH_LEVEL", [] { IoCallDriver(nullptr, nullptr); }},
      {"IoCompleteRequest", DEVICE_LEVEL, "at most DISPATCH_LEVEL", [] { IoCompleteRequest(nullptr, IO_NO_INCREMENT); }},
      {"ExAllocatePoolWithTag", DEVICE_LEVEL, "at most DISPATCH_LEVEL",
       [] { ExAllocatePoolWithTag(NonPagedPool, 16, MakePoolTag("Test")); }},
      {"IoAllocateIrp", DEVICE_LEVEL, "at most DISPATCH_LEVEL", [] { IoAllocateIrp(1, FALSE); }},
      {"IoFreeIrp", DEVICE_LEVEL, "at most DISPATCH_LEVEL", [] { IoFreeIrp(nullptr); }},
      {"IoAllocateMdl", DEVICE_LEVEL, "at most DISPATCH_LEVEL",
       [] { IoAllocateMdl(buffer, sizeof buffer, FALSE, FALSE, nullptr); }},
      {"IoFreeMdl", DEVICE_LEVEL, "at most DISPATCH_LEVEL", [] { IoFreeMdl(nullptr); }},
      {"MmBuildMdlForNonPagedPool", DEVICE_LEVEL, "at most DISPATCH_LEVEL", [] { MmBuildMdlForNonPagedPool(nullptr); }},
      {"KeSetEvent", DEVICE_LEVEL, "at most DISPATCH_LEVEL", [] { KeSetEvent(&event, IO_NO_INCREMENT, FALSE); }},
      {"KeWaitForSingleObject \\(timeout zero\\)", DEVICE_LEVEL, "at most DISPATCH_LEVEL",
       [] {
         LARGE_INTEGER zero;
         // A zero timeout means the wait never blocks.
         zero.QuadPart = 0;
         KeWaitForSingleObject(&event, Executive, KernelMode, FALSE, &zero);
       }},
  };
  for (const IrqlCase& c : cases) {
    SCOPED_TRACE(c.Routine);
    // The stop text is matched as a regular expression: the level after "called at", then the
    // caller frame, which must contain TestBody, then this file's name with a line number, then
    // the rule.
    const std::string expected = std::string("STOP 0x0000000A: ") + c.Routine + " called at .* by .*TestBody.*" +
                                 "\\(platform/verifier_test.cpp:[0-9]+\\); it runs at " + c.Rule;
    // The level is raised inside the death statement, so only the child runs raised.
    EXPECT_DEATH(
        {
          standin::IrqlScope raised(c.Irql);
          c.Call();
        },
        expected);
  }
}

// The same routines are allowed at their own limit.
TEST_F(VerifierTest, RoutinesRunAtTheirLimit) {
  {
    // DISPATCH_LEVEL is the highest level these routines allow, and each call here must go through
    // without a stop.
    standin::IrqlScope dispatch(DISPATCH_LEVEL);
    PIRP irp = IoAllocateIrp(1, FALSE);
    UCHAR* block = static_cast<UCHAR*>(ExAllocatePoolWithTag(NonPagedPool, 32, MakePoolTag("Test")));
    // The MDL is allocated with the IRP passed in, and it is freed before the IRP.
    PMDL mdl = IoAllocateMdl(block, 32, FALSE, FALSE, irp);
    MmBuildMdlForNonPagedPool(mdl);
    KEVENT event;
    KeInitializeEvent(&event, NotificationEvent, FALSE);
    // The event is signalled first, so the zero-timeout wait below finds it set and returns
    // STATUS_SUCCESS.
    KeSetEvent(&event, IO_NO_INCREMENT, FALSE);
    LARGE_INTEGER zero;
    zero.QuadPart = 0;
    EXPECT_EQ(KeWaitForSingleObject(&event, Executive, KernelMode, FALSE, &zero), STATUS_SUCCESS);
    IoFreeMdl(mdl);
    ExFreePoolWithTag(block, MakePoolTag("Test"));
    IoFreeIrp(irp);
  }
  // Locking the pages of a mapped user buffer is allowed at APC_LEVEL. The steps are undone in
  // reverse: unlock, free the MDL, unmap.
  standin::IrqlScope apc(APC_LEVEL);
  UCHAR data[16] = {};
  const ULONG user = standin::MapUserBuffer(data, sizeof data);
  PMDL mdl = IoAllocateMdl(UserAddressToPointer(user), sizeof data, FALSE, FALSE, nullptr);
  MmProbeAndLockPages(mdl, UserMode, IoReadAccess);
  MmUnlockPages(mdl);
  IoFreeMdl(mdl);
  standin::UnmapUserBuffer(user);
}

// --- Pending and return status ---------------------------------------------------------------

// A two-device stack whose bottom completes synchronously with STATUS_SUCCESS; the top's handler is
// the case under test.
struct StatusCase {
  const char* Name;
  // The handler installed on device 1, the top of the two devices.
  support::Handler Top;
  // The part of the expected stop text that follows the driver's name.
  const char* Stop;
};

// Returning STATUS_MORE_PROCESSING_REQUIRED halts completion, so the request stays incomplete
// after the lower driver completes it.
NTSTATUS StopWalk(PDEVICE_OBJECT, PIRP, PVOID) { return STATUS_MORE_PROCESSING_REQUIRED; }

TEST_F(VerifierTest, DispatchRoutineReturnsWhatItDidWithTheRequest) {
  const std::vector<StatusCase> cases = {
      {"pending returned, never marked",
       [](PDEVICE_OBJECT device, PIRP irp) {
         // Passes the request down without marking it. The bottom completes it at once, yet
         // STATUS_PENDING is returned.
         IoSkipCurrentIrpStackLocation(irp);
         IoCallDriver(IoGetLowerDevice(device), irp);
         return STATUS_PENDING;
       },
       "returned STATUS_PENDING without marking the request pending"},
      {"marked pending, final status returned",
       [](PDEVICE_OBJECT device, PIRP irp) {
         // The request is marked pending, but the handler returns whatever the bottom returned,
         // here STATUS_SUCCESS (0x00000000).
         IoMarkIrpPending(irp);
         IoCopyCurrentIrpStackLocationToNext(irp);
         return IoCallDriver(IoGetLowerDevice(device), irp);
       },
       "returned 0x00000000 for a request marked pending; it must return STATUS_PENDING"},
      {"completed with one status, returned another",
       [](PDEVICE_OBJECT, PIRP irp) {
         // The request is completed with success, then STATUS_UNSUCCESSFUL (0xC0000001) is
         // returned.
         irp->IoStatus.Status = STATUS_SUCCESS;
         IoCompleteRequest(irp, IO_NO_INCREMENT);
         return STATUS_UNSUCCESSFUL;
       },
       "returned 0xC0000001 for a request it completed with 0x00000000"},
      {"still in progress, final status returned",
       [](PDEVICE_OBJECT device, PIRP irp) {
         // Its completion routine keeps the request, as one that sends a follow-up does.
         IoCopyCurrentIrpStackLocationToNext(irp);
         // The routine is asked for on success, error and cancel, so completion always stops at
         // it.
         IoSetCompletionRoutine(irp, StopWalk, nullptr, TRUE, TRUE, TRUE);
         return IoCallDriver(IoGetLowerDevice(device), irp);
       },
       "returned 0x00000000 for a request that is not complete; a request still in progress must be marked "
       "pending and STATUS_PENDING returned"},
  };
  for (const StatusCase& c : cases) {
    SCOPED_TRACE(c.Name);
    // The stack lives inside the death statement, so it is built only in the child. The doubled
    // backslashes in the pattern match the single backslashes of the driver's name.
    EXPECT_DEATH(
        {
          DeviceStack stack(2);
          stack.Driver()->DriverName = Name(u"\\Driver\\Checked");
          stack.SetHandler(1, c.Top);
          PIRP irp = support::NewReadIrp(2);
          IoCallDriver(stack.Top(), irp);
        },
        std::string("STOP 0x000000C9: the IRP_MJ_READ dispatch routine of \\\\Driver\\\\Checked ") + c.Stop);
  }
}

// The same rules when the bottom device's request completes on another thread, before its
// routine returns (the worker is joined first) or after (the sender lets the worker go on once
// IoCallDriver has returned).
TEST_F(VerifierTest, DispatchRoutineIsJudgedWhenItsRequestCompletesOnAnotherThread) {
  struct CrossThreadCase {
    const char* Name;
    // When true, the worker completes the request and is joined before the handler returns. When
    // false, completion waits until IoCallDriver has returned in the sender.
    bool CompleteBeforeReturn;
    NTSTATUS Returned;
    const char* Stop;
  };
  const std::vector<CrossThreadCase> cases = {
      {"pending returned, never marked, completed first", true, STATUS_PENDING,
       "returned STATUS_PENDING without marking the request pending"},
      {"pending returned, never marked, completed later", false, STATUS_PENDING,
       "returned STATUS_PENDING without marking the request pending"},
      {"completed first with one status, returned another", true, STATUS_UNSUCCESSFUL,
       "returned 0xC0000001 for a request it completed with 0x00000000"},
  };
  for (const CrossThreadCase& c : cases) {
    SCOPED_TRACE(c.Name);
    EXPECT_DEATH(
        {
          DeviceStack stack(1);
          stack.Driver()->DriverName = Name(u"\\Driver\\Checked");
          std::atomic<bool> mayComplete{c.CompleteBeforeReturn};
          std::thread worker;
          stack.SetHandler(0, [&](PDEVICE_OBJECT, PIRP irp) {
            // The worker spins on mayComplete. The flag starts true when completion must come
            // first; otherwise the sender sets it after IoCallDriver.
            worker = std::thread([irp, &mayComplete] {
              while (!mayComplete.load()) std::this_thread::yield();
              irp->IoStatus.Status = STATUS_SUCCESS;
              IoCompleteRequest(irp, IO_NO_INCREMENT);
            });
            // Joining here forces the completion to happen before the handler returns.
            if (c.CompleteBeforeReturn) worker.join();
            return c.Returned;
          });
          PIRP irp = support::NewReadIrp(1);
          IoCallDriver(stack.Top(), irp);
          mayComplete = true;
          if (worker.joinable()) worker.join();
        },
        std::string("STOP 0x000000C9: the IRP_MJ_READ dispatch routine of \\\\Driver\\\\Checked ") + c.Stop);
  }
}

// Passing a request down unchanged, or marking it pending on the way, is what the rules want.
TEST_F(VerifierTest, SoundDispatchRoutinesPass) {
  // Both ways, IoCallDriver must return STATUS_PENDING and nothing may stop. With bottomPends,
  // device 0 keeps the request in held until the test completes it.
  for (const bool bottomPends : {false, true}) {
    SCOPED_TRACE(bottomPends ? "bottom pends" : "bottom completes at once");
    DeviceStack stack(3);
    PIRP held = nullptr;
    if (bottomPends) {
      stack.SetHandler(0, [&](PDEVICE_OBJECT, PIRP irp) {
        IoMarkIrpPending(irp);
        held = irp;
        return STATUS_PENDING;
      });
    }
    stack.SetHandler(1, support::PassDownPending);
    PIRP irp = support::NewReadIrp(3);
    EXPECT_EQ(IoCallDriver(stack.Top(), irp), STATUS_PENDING);
    if (held) {
      held->IoStatus.Status = STATUS_SUCCESS;
      IoCompleteRequest(held, IO_NO_INCREMENT);
    }
    // The request came from NewReadIrp and is freed by the test once it has completed.
    IoFreeIrp(irp);
  }
}

TEST_F(VerifierTest, MarkingPendingPastTheTopStops) {
  DeviceStack stack(1);
  Completion own{[](PDEVICE_OBJECT, PIRP irp) {
    IoMarkIrpPending(irp);  // the sender's own routine: no location of its own above the device
    return STATUS_MORE_PROCESSING_REQUIRED;
  }};
  PIRP irp = support::NewReadIrp(1);
  // The routine is set on the sender's own location before IoCallDriver, so it runs with no
  // location of its own above the device.
  IoSetCompletionRoutine(irp, Completion::Routine, &own, TRUE, TRUE, TRUE);
  EXPECT_DEATH(IoCallDriver(stack.Top(), irp),
               "STOP 0x000000C9: IoMarkIrpPending past the top of the stack by .*"
               "\\(platform/verifier_test.cpp:[0-9]+\\): the request has no location of the caller's");
  // Only the child stopped, so the parent still holds the request and frees it.
  IoFreeIrp(irp);
}

// --- Cancelling -----------------------------------------------------------------------------------

// A bottom driver that keeps requests queued with a cancel routine.
struct QueueingDriver {
  // Keeps the queued request until the cancel routine takes it.
  PIRP Held = nullptr;
  // When false, the cancel routine returns at once, still holding the cancel spin lock.
  bool ReleaseLock = true;
};
// A cancel routine receives no context, so CancelQueued finds its driver through this global; each
// test sets it before queueing.
QueueingDriver* queueing = nullptr;

// Releases the cancel spin lock at the level saved in CancelIrql before completing. It then clears
// Held and completes the request with STATUS_CANCELLED and no data.
void CancelQueued(PDEVICE_OBJECT, PIRP irp) {
  EXPECT_EQ(KeGetCurrentIrql(), DISPATCH_LEVEL);  // under the cancel spin lock
  if (!queueing->ReleaseLock) return;
  IoReleaseCancelSpinLock(irp->CancelIrql);
  queueing->Held = nullptr;
  irp->IoStatus.Status = STATUS_CANCELLED;
  irp->IoStatus.Information = 0;
  IoCompleteRequest(irp, IO_NO_INCREMENT);
}

// The returned handler marks the request pending, sets CancelQueued, stores the request in
// driver.Held and returns STATUS_PENDING. driver is captured by reference and must outlive the
// handler.
support::Handler Queue(QueueingDriver& driver) {
  return [&driver](PDEVICE_OBJECT, PIRP irp) {
    IoMarkIrpPending(irp);
    IoSetCancelRoutine(irp, CancelQueued);
    driver.Held = irp;
    return STATUS_PENDING;
  };
}

// The cancel routine runs under the cancel spin lock, and a completion routine that asked only to
// be called on cancel sees the request cancelled.
TEST_F(VerifierTest, CancelRoutineTakesAQueuedRequest) {
  QueueingDriver driver;
  queueing = &driver;
  DeviceStack stack(1);
  stack.SetHandler(0, Queue(driver));
  bool sawCancel = false;
  Completion onCancel{[&](PDEVICE_OBJECT, PIRP irp) {
    sawCancel = irp->Cancel && irp->IoStatus.Status == STATUS_CANCELLED;
    return STATUS_MORE_PROCESSING_REQUIRED;
  }};
  PIRP irp = support::NewReadIrp(1);
  // The routine is asked for on cancel only (the last TRUE), so it runs for the cancelled
  // completion.
  IoSetCompletionRoutine(irp, Completion::Routine, &onCancel, FALSE, FALSE, TRUE);
  EXPECT_EQ(IoCallDriver(stack.Top(), irp), STATUS_PENDING);
  // TRUE because a cancel routine was set and was called.
  EXPECT_TRUE(IoCancelIrp(irp));
  // The cancel routine released the spin lock, so the level is back at PASSIVE_LEVEL.
  EXPECT_EQ(KeGetCurrentIrql(), PASSIVE_LEVEL);
  EXPECT_TRUE(sawCancel);
  EXPECT_EQ(driver.Held, nullptr);
  // Nothing left to cancel: the flag is set and no routine runs.
  EXPECT_FALSE(IoCancelIrp(irp));
  IoFreeIrp(irp);
}

TEST_F(VerifierTest, CancelRulesStop) {
  // With ReleaseLock false, the cancel routine returns still holding the lock, and that stops.
  EXPECT_DEATH(
      {
        QueueingDriver driver;
        driver.ReleaseLock = false;
        queueing = &driver;
        DeviceStack stack(1);
        stack.SetHandler(0, Queue(driver));
        PIRP irp = support::NewReadIrp(1);
        IoCallDriver(stack.Top(), irp);
        IoCancelIrp(irp);
      },
      "STOP 0x0000000F: a cancel routine returned still holding the cancel spin lock");
  // The request is completed straight from driver.Held while CancelQueued is still set on it. The
  // stop names the caller frame, which must contain TestBody.
  EXPECT_DEATH(
      {
        QueueingDriver driver;
        queueing = &driver;
        DeviceStack stack(1);
        stack.SetHandler(0, Queue(driver));
        PIRP irp = support::NewReadIrp(1);
        IoCallDriver(stack.Top(), irp);
        driver.Held->IoStatus.Status = STATUS_SUCCESS;
        IoCompleteRequest(driver.Held, IO_NO_INCREMENT);
      },
      "STOP 0x000000C9: IRP completed with its cancel routine still set by .*TestBody");
}

}  // namespace
