// The I/O stack: IRP layout, sending, the completion walk, pending propagation, skip versus copy,
// and the checks on completing and freeing.
#include <cstring>
#include <vector>

#include "platform/wdm.h"
#include "tests/support/device_stack.h"
#include "tests/support/platform_fixture.h"

namespace {

using support::Completion;
using support::DeviceStack;

// The fixture adds no devices of its own. Tests build their stacks with DeviceStack, and only the
// death-test style is switched, since several tests expect bug checks.
class IrpTest : public PlatformTest {
 protected:
  void SetUp() override {
    PlatformTest::SetUp();
    GTEST_FLAG_SET(death_test_style, "threadsafe");
  }
};

TEST_F(IrpTest, AllocatedIrpHasNoHolderAndItsLocationsFollowThePacket) {
  // With FALSE the IRP is not charged against a quota.
  PIRP irp = IoAllocateIrp(3, FALSE);
  ASSERT_NE(irp, nullptr);
  EXPECT_EQ(irp->StackCount, 3);
  // CurrentLocation starts at StackCount plus one, so a fresh IRP has no holder. The current
  // location is one past the last real one, and the next is the top real location.
  EXPECT_EQ(irp->CurrentLocation, 4);
  // Stack locations are laid out directly after the IRP header, so location i is at irp + 1 plus
  // i.
  auto* locations = reinterpret_cast<PIO_STACK_LOCATION>(irp + 1);
  EXPECT_EQ(IoGetCurrentIrpStackLocation(irp), locations + 3);
  EXPECT_EQ(IoGetNextIrpStackLocation(irp), locations + 2);
  // The size may include padding, so only a lower bound is checked; Size must then match exactly.
  EXPECT_GE(IoSizeOfIrp(3), sizeof(IRP) + 3 * sizeof(IO_STACK_LOCATION));
  EXPECT_EQ(irp->Size, IoSizeOfIrp(3));
  IoFreeIrp(irp);
}

TEST_F(IrpTest, ZeroingAndReinitialisingThePacketKeepsItFreeable) {
  PIRP irp = IoAllocateIrp(2, FALSE);
  // Wipes every field, including whatever the allocator recorded inside the packet.
  RtlZeroMemory(irp, IoSizeOfIrp(2));
  IoInitializeIrp(irp, IoSizeOfIrp(2), 2);
  // The allocation is still tracked after zeroing and reinitialising, so IoFreeIrp below accepts
  // it and the count returns to zero.
  EXPECT_EQ(standin::OutstandingIrps(), 1U);
  IoFreeIrp(irp);
  EXPECT_EQ(standin::OutstandingIrps(), 0U);
}

// A caller's own packet, larger than the IRP needs, filled with garbage first: initialising it
// zeroes the packet, its locations and what lies beyond them up to the size given, and nothing past.
TEST_F(IrpTest, InitialisingACallersPacketZeroesAllOfItAndNothingBeyond) {
  // For three locations the size given is IoSizeOfIrp(3) + 40, so the 40 bytes past the locations
  // must be zeroed too.
  constexpr CHAR STACK = 3;
  constexpr USHORT EXTRA = 40;
  alignas(16) unsigned char packet[1024];
  const USHORT size = static_cast<USHORT>(IoSizeOfIrp(STACK) + EXTRA);
  ASSERT_LT(static_cast<std::size_t>(size), sizeof packet);
  // 0xAB marks every byte beforehand, so any byte left unzeroed inside the size, or zeroed beyond
  // it, is visible.
  std::memset(packet, 0xAB, sizeof packet);
  // The packet is stack memory, not from IoAllocateIrp, so the test never frees it.
  auto* irp = reinterpret_cast<PIRP>(packet);
  IoInitializeIrp(irp, size, STACK);
  EXPECT_EQ(irp->Size, size);
  EXPECT_EQ(irp->StackCount, STACK);
  // CurrentLocation is StackCount + 1 = 4, the same starting point as an allocated IRP.
  EXPECT_EQ(irp->CurrentLocation, STACK + 1);
  EXPECT_EQ(IoGetCurrentIrpStackLocation(irp), reinterpret_cast<PIO_STACK_LOCATION>(irp + 1) + STACK);
  EXPECT_EQ(irp->MdlAddress, nullptr);
  EXPECT_EQ(irp->IoStatus.Status, STATUS_SUCCESS);
  EXPECT_EQ(irp->IoStatus.Information, 0U);
  EXPECT_EQ(irp->CancelRoutine, nullptr);
  EXPECT_EQ(irp->UserEvent, nullptr);
  EXPECT_EQ(irp->UserIosb, nullptr);
  // The header's fields are checked one by one above, so the byte scan starts after the header and
  // runs up to the size given.
  for (std::size_t at = sizeof(IRP); at < size; ++at) ASSERT_EQ(packet[at], 0) << "byte " << at;
  // Every byte from the size up to the end of the 1024-byte buffer keeps its 0xAB.
  for (std::size_t at = size; at < sizeof packet; ++at) ASSERT_EQ(packet[at], 0xAB) << "byte " << at;
}

// Every field before the completion routine is copied at its own width, whatever the parameters
// hold; the completion routine, its context and the control bits stay the current driver's.
TEST_F(IrpTest, CopyToNextCarriesEveryParameterAndNoneOfTheCompletionFields) {
  PIRP irp = IoAllocateIrp(2, FALSE);
  ASSERT_NE(irp, nullptr);
  // Moves the current location onto the top real location so it can be filled in as if a driver
  // held it. The skip at the end moves it back so IoFreeIrp sees no holder.
  IoSetNextIrpStackLocation(irp);
  PIO_STACK_LOCATION current = IoGetCurrentIrpStackLocation(irp);
  // The marks give eight distinct addresses to put in the pointer fields, so each copied field can
  // be matched to its source.
  int marks[8] = {};
  current->MajorFunction = IRP_MJ_DEVICE_CONTROL;
  current->MinorFunction = 0x07;
  current->Flags = 0x5A;
  // The current location carries a pending bit and an invoke bit, so the test can show the copy
  // leaves Control at zero.
  current->Control = SL_PENDING_RETURNED | SL_INVOKE_ON_SUCCESS;
  current->Parameters.Others.Argument1 = &marks[0];
  current->Parameters.Others.Argument2 = &marks[1];
  current->Parameters.Others.Argument3 = &marks[2];
  current->Parameters.Others.Argument4 = &marks[3];
  current->DeviceObject = reinterpret_cast<PDEVICE_OBJECT>(&marks[4]);
  current->FileObject = reinterpret_cast<PFILE_OBJECT>(&marks[5]);
  current->CompletionRoutine = Completion::Routine;
  current->Context = &marks[6];
  IoCopyCurrentIrpStackLocationToNext(irp);
  const IO_STACK_LOCATION& next = *IoGetNextIrpStackLocation(irp);
  EXPECT_EQ(next.MajorFunction, IRP_MJ_DEVICE_CONTROL);
  EXPECT_EQ(next.MinorFunction, 0x07);
  EXPECT_EQ(next.Flags, 0x5A);
  // Control carries the pending and invoke bits, which belong to the current driver, so the copy
  // clears it.
  EXPECT_EQ(next.Control, 0);
  EXPECT_EQ(next.Parameters.Others.Argument1, &marks[0]);
  EXPECT_EQ(next.Parameters.Others.Argument2, &marks[1]);
  EXPECT_EQ(next.Parameters.Others.Argument3, &marks[2]);
  EXPECT_EQ(next.Parameters.Others.Argument4, &marks[3]);
  EXPECT_EQ(next.DeviceObject, current->DeviceObject);
  EXPECT_EQ(next.FileObject, current->FileObject);
  EXPECT_EQ(next.CompletionRoutine, nullptr);
  EXPECT_EQ(next.Context, nullptr);
  // Restores CurrentLocation to StackCount + 1 so the IRP has no holder and can be freed.
  IoSkipCurrentIrpStackLocation(irp);
  IoFreeIrp(irp);
}

TEST_F(IrpTest, CallDriverGivesEachDeviceItsOwnLocation) {
  DeviceStack stack(2);
  std::vector<std::pair<PDEVICE_OBJECT, PIO_STACK_LOCATION>> seen;
  // Device 1 is the top of a two-device stack; it records the location it was given and sends the
  // IRP on with a copied location.
  stack.SetHandler(1, [&](PDEVICE_OBJECT device, PIRP irp) {
    seen.emplace_back(device, IoGetCurrentIrpStackLocation(irp));
    IoCopyCurrentIrpStackLocationToNext(irp);
    return IoCallDriver(IoGetLowerDevice(device), irp);
  });
  stack.SetHandler(0, [&](PDEVICE_OBJECT device, PIRP irp) {
    seen.emplace_back(device, IoGetCurrentIrpStackLocation(irp));
    // The bottom device of a two-location IRP holds location 1, the lowest.
    EXPECT_EQ(irp->CurrentLocation, 1);
    irp->IoStatus.Status = STATUS_SUCCESS;
    IoCompleteRequest(irp, IO_NO_INCREMENT);
    return STATUS_SUCCESS;
  });
  // The top device's StackSize is 2, so the read IRP gets exactly one location per device.
  PIRP irp = support::NewReadIrp(stack.Top()->StackSize);
  ASSERT_EQ(irp->StackCount, 2);
  EXPECT_EQ(IoCallDriver(stack.Top(), irp), STATUS_SUCCESS);
  ASSERT_EQ(seen.size(), 2U);
  EXPECT_EQ(seen[0].first, stack.Device(1));
  EXPECT_EQ(seen[0].second->DeviceObject, stack.Device(1));
  // The lower device's location is the one directly below the upper device's.
  EXPECT_EQ(seen[1].second, seen[0].second - 1);
  EXPECT_EQ(seen[1].second->DeviceObject, stack.Device(0));
  EXPECT_EQ(seen[1].second->MajorFunction, IRP_MJ_READ);
  // The completion walk has moved CurrentLocation back past the top, so the IRP is no longer held
  // and can be freed.
  IoFreeIrp(irp);
}

// One row of the invoke table. Cancelled sets the IRP's Cancel flag, the three bools are the
// routine's invoke bits, and Called is whether the routine must run.
struct InvokeCase {
  const char* Name;
  NTSTATUS Status;
  bool Cancelled;
  bool OnSuccess, OnError, OnCancel;
  bool Called;
};

TEST_F(IrpTest, CompletionRoutineRunsOnlyWhenItsInvokeBitsMatchTheOutcome) {
  // STATUS_BUFFER_OVERFLOW is a warning and counts as an error for the invoke bits. Cancellation
  // is decided by the Cancel flag, not by a STATUS_CANCELLED status.
  const InvokeCase cases[] = {
      {"success, on success", STATUS_SUCCESS, false, true, false, false, true},
      {"success, on error only", STATUS_SUCCESS, false, false, true, false, false},
      {"warning is not a success", STATUS_BUFFER_OVERFLOW, false, true, false, false, false},
      {"warning, on error", STATUS_BUFFER_OVERFLOW, false, false, true, false, true},
      {"error, on error", STATUS_IO_DEVICE_ERROR, false, false, true, false, true},
      {"error, on success only", STATUS_IO_DEVICE_ERROR, false, true, false, false, false},
      {"cancelled, on cancel only", STATUS_CANCELLED, true, false, false, true, true},
      {"cancelled success, on cancel only", STATUS_SUCCESS, true, false, false, true, true},
      {"not cancelled, on cancel only", STATUS_CANCELLED, false, false, false, true, false},
  };
  for (const InvokeCase& c : cases) {
    SCOPED_TRACE(c.Name);
    // A fresh one-device stack per case, so no case's completion can affect another's.
    DeviceStack stack(1);
    stack.SetHandler(0, [&](PDEVICE_OBJECT, PIRP irp) {
      irp->Cancel = c.Cancelled;
      irp->IoStatus.Status = c.Status;
      IoCompleteRequest(irp, IO_NO_INCREMENT);
      return c.Status;
    });
    bool called = false;
    Completion completion{[&](PDEVICE_OBJECT, PIRP) {
      called = true;
      return STATUS_SUCCESS;
    }};
    PIRP irp = support::NewReadIrp(1);
    // The routine goes in the allocator's own location, above the single device, so it runs last
    // in the walk.
    IoSetCompletionRoutine(irp, Completion::Routine, &completion, c.OnSuccess, c.OnError, c.OnCancel);
    IoCallDriver(stack.Top(), irp);
    EXPECT_EQ(called, c.Called);
    IoFreeIrp(irp);
  }
}

// Three drivers each set a completion routine for the IRP they send down: the routines run bottom
// up, each with its own device, the allocator's with none, and each location is cleared on the way.
TEST_F(IrpTest, CompletionWalkCallsRoutinesBottomUpWithTheirOwnDevice) {
  // Devices 2 and 1 each set a routine before passing the IRP down; the allocator sets one in its
  // own location.
  DeviceStack stack(3);
  std::vector<PDEVICE_OBJECT> calledWith;
  Completion record{[&](PDEVICE_OBJECT device, PIRP irp) {
    calledWith.push_back(device);
    // The walk clears the location that held the routine before calling it, so the routine already
    // sees it empty.
    EXPECT_EQ(IoGetNextIrpStackLocation(irp)->CompletionRoutine, nullptr);
    return STATUS_SUCCESS;
  }};
  auto sendDownWithRoutine = [&](PDEVICE_OBJECT device, PIRP irp) {
    IoCopyCurrentIrpStackLocationToNext(irp);
    IoSetCompletionRoutine(irp, Completion::Routine, &record, TRUE, TRUE, TRUE);
    return IoCallDriver(IoGetLowerDevice(device), irp);
  };
  stack.SetHandler(2, sendDownWithRoutine);
  stack.SetHandler(1, sendDownWithRoutine);
  stack.SetHandler(0, support::CompleteWith(STATUS_SUCCESS, 42));
  // The status block starts as STATUS_UNSUCCESSFUL with 0 bytes, so a final 42 and STATUS_SUCCESS
  // prove the walk copied the bottom device's result to it.
  support::WaitedRead read(stack.Top()->StackSize, {STATUS_UNSUCCESSFUL, 0});
  IoSetCompletionRoutine(read.Irp, Completion::Routine, &record, TRUE, TRUE, TRUE);
  IoCallDriver(stack.Top(), read.Irp);
  // Device 1's routine runs first with device 1, then device 2's with device 2, then the
  // allocator's with null, since no device owns the location above the stack.
  EXPECT_EQ(calledWith, (std::vector<PDEVICE_OBJECT>{stack.Device(1), stack.Device(2), nullptr}));
  EXPECT_EQ(read.Iosb.Status, STATUS_SUCCESS);
  EXPECT_EQ(read.Iosb.Information, 42U);
  EXPECT_EQ(KeReadStateEvent(&read.Done), 1);
  // After a full walk CurrentLocation is back at StackCount + 1, the starting point, so no driver
  // holds the IRP.
  EXPECT_EQ(read.Irp->CurrentLocation, read.Irp->StackCount + 1);
}

// A routine returning STATUS_MORE_PROCESSING_REQUIRED stops the walk: the routines above it do not
// run and the waiter is not signalled until that driver completes the IRP again.
TEST_F(IrpTest, MoreProcessingRequiredStopsTheWalkAndTheOwnerCompletesAgain) {
  DeviceStack stack(2);
  PIRP held = nullptr;
  // Returning STATUS_MORE_PROCESSING_REQUIRED keeps the IRP with device 1 and stops the walk at
  // its location.
  Completion stop{[&](PDEVICE_OBJECT device, PIRP irp) {
    EXPECT_EQ(device, stack.Device(1));
    held = irp;
    return STATUS_MORE_PROCESSING_REQUIRED;
  }};
  stack.SetHandler(1, [&](PDEVICE_OBJECT device, PIRP irp) {
    // It keeps the request past the lower driver's completion, so it is still in progress here.
    IoMarkIrpPending(irp);
    IoCopyCurrentIrpStackLocationToNext(irp);
    IoSetCompletionRoutine(irp, Completion::Routine, &stop, TRUE, TRUE, TRUE);
    IoCallDriver(IoGetLowerDevice(device), irp);
    return STATUS_PENDING;
  });
  // The bottom device fails the read. The top routine later requires success, which proves it sees
  // only the second completion's status.
  stack.SetHandler(0, support::CompleteWith(STATUS_IO_DEVICE_ERROR));
  int topCalls = 0;
  Completion top{[&](PDEVICE_OBJECT, PIRP irp) {
    ++topCalls;
    EXPECT_EQ(irp->IoStatus.Status, STATUS_SUCCESS);
    return STATUS_SUCCESS;
  }};
  PIRP irp = support::NewReadIrp(stack.Top()->StackSize);
  IoSetCompletionRoutine(irp, Completion::Routine, &top, TRUE, TRUE, TRUE);
  IoCallDriver(stack.Top(), irp);
  ASSERT_EQ(held, irp);
  EXPECT_EQ(topCalls, 0);
  // The walk stopped on device 1's location, StackCount, so device 1 holds the IRP again and may
  // complete it.
  EXPECT_EQ(irp->CurrentLocation, irp->StackCount);  // device 1 holds it again
  irp->IoStatus.Status = STATUS_SUCCESS;
  // The second completion resumes the walk from device 1's location upward, so the top routine
  // runs once with the new status.
  IoCompleteRequest(irp, IO_NO_INCREMENT);
  EXPECT_EQ(topCalls, 1);
  IoFreeIrp(irp);
}

// A bottom driver that returns STATUS_PENDING marks its location; the flag travels up through
// locations without a routine and reaches the next routine as PendingReturned.
TEST_F(IrpTest, PendingReturnedTravelsUpToTheNextRoutine) {
  // Runs the same stack with and without the bottom device marking its location pending.
  for (const bool markPending : {true, false}) {
    SCOPED_TRACE(markPending ? "marked pending" : "not marked");
    DeviceStack stack(3);
    stack.SetHandler(1, [](PDEVICE_OBJECT device, PIRP irp) {
      IoCopyCurrentIrpStackLocationToNext(irp);  // no completion routine of its own
      return IoCallDriver(IoGetLowerDevice(device), irp);
    });
    stack.SetHandler(0, [&](PDEVICE_OBJECT, PIRP irp) {
      if (markPending) IoMarkIrpPending(irp);
      irp->IoStatus.Status = STATUS_SUCCESS;
      IoCompleteRequest(irp, IO_NO_INCREMENT);
      return markPending ? STATUS_PENDING : STATUS_SUCCESS;
    });
    // 2 is neither TRUE nor FALSE, so a routine that never ran shows as a mismatch instead of
    // passing as FALSE.
    BOOLEAN seenByTop = 2;
    UCHAR topLocationControl = 0;
    Completion top{[&](PDEVICE_OBJECT, PIRP irp) {
      seenByTop = irp->PendingReturned;
      topLocationControl = IoGetCurrentIrpStackLocation(irp)->Control;
      return STATUS_SUCCESS;
    }};
    stack.SetHandler(2, [&](PDEVICE_OBJECT device, PIRP irp) {
      IoCopyCurrentIrpStackLocationToNext(irp);
      IoSetCompletionRoutine(irp, Completion::Routine, &top, TRUE, TRUE, TRUE);
      IoCallDriver(IoGetLowerDevice(device), irp);
      // The request completed inside the call and this driver's routine did not take over the
      // pending mark, so its final status is what it reports.
      return STATUS_SUCCESS;
    });
    bool allocatorSaw = false;
    Completion allocator{[&](PDEVICE_OBJECT, PIRP irp) {
      allocatorSaw = irp->PendingReturned != FALSE;
      return STATUS_SUCCESS;
    }};
    PIRP irp = support::NewReadIrp(stack.Top()->StackSize);
    IoSetCompletionRoutine(irp, Completion::Routine, &allocator, TRUE, TRUE, TRUE);
    IoCallDriver(stack.Top(), irp);
    // Device 1 sets no routine, so the bottom device's mark travels through its location and
    // reaches device 2's routine only when the bottom marked.
    EXPECT_EQ(seenByTop, markPending ? TRUE : FALSE);
    // The routine of the top driver did not propagate the flag, so the walk must not have marked
    // the top location for it, and the allocator above sees none.
    EXPECT_EQ(topLocationControl & SL_PENDING_RETURNED, 0);
    EXPECT_FALSE(allocatorSaw);
    IoFreeIrp(irp);
  }
}

// Skipping hands the lower driver the same location, completion routine included; copying gives
// it a fresh location with the same parameters and no routine, and the routine runs once either way.
TEST_F(IrpTest, SkipSharesTheLocationAndCopyDuplicatesItsParameters) {
  // Runs once skipping and once copying the location.
  for (const bool skip : {true, false}) {
    SCOPED_TRACE(skip ? "skip" : "copy");
    DeviceStack stack(2);
    PIO_STACK_LOCATION middleLocation = nullptr;
    stack.SetHandler(1, [&](PDEVICE_OBJECT device, PIRP irp) {
      middleLocation = IoGetCurrentIrpStackLocation(irp);
      if (skip) {
        IoSkipCurrentIrpStackLocation(irp);
      } else {
        IoCopyCurrentIrpStackLocationToNext(irp);
      }
      return IoCallDriver(IoGetLowerDevice(device), irp);
    });
    PIO_STACK_LOCATION bottomLocation = nullptr;
    IO_STACK_LOCATION bottomView{};
    stack.SetHandler(0, [&](PDEVICE_OBJECT, PIRP irp) {
      bottomLocation = IoGetCurrentIrpStackLocation(irp);
      bottomView = *bottomLocation;
      irp->IoStatus.Status = STATUS_SUCCESS;
      IoCompleteRequest(irp, IO_NO_INCREMENT);
      return STATUS_SUCCESS;
    });
    int calls = 0;
    Completion allocator{[&](PDEVICE_OBJECT device, PIRP) {
      ++calls;
      EXPECT_EQ(device, nullptr);
      return STATUS_SUCCESS;
    }};
    PIRP irp = support::NewReadIrp(2);
    // Parameters go into the allocator's next location, which becomes the top device's current
    // location when sent.
    IoGetNextIrpStackLocation(irp)->Parameters.Read.Length = 4096;
    IoGetNextIrpStackLocation(irp)->Parameters.Read.ByteOffset.QuadPart = 0x1000;
    IoSetCompletionRoutine(irp, Completion::Routine, &allocator, TRUE, TRUE, TRUE);
    IoCallDriver(stack.Top(), irp);
    // Skipping gives the bottom device the very location the middle device held; copying gives it
    // the one below.
    EXPECT_EQ(bottomLocation == middleLocation, skip);
    EXPECT_EQ(bottomView.MajorFunction, IRP_MJ_READ);
    EXPECT_EQ(bottomView.Parameters.Read.Length, 4096U);
    EXPECT_EQ(bottomView.Parameters.Read.ByteOffset.QuadPart, 0x1000);
    EXPECT_EQ(bottomView.DeviceObject, stack.Device(0));
    // With skip, the bottom location is the one the allocator filled, holding its routine and
    // invoke bits. With copy, both are cleared.
    EXPECT_EQ(bottomView.CompletionRoutine != nullptr, skip);
    EXPECT_EQ(bottomView.Control != 0, skip);
    // Either way the allocator's routine runs exactly once.
    EXPECT_EQ(calls, 1);
    IoFreeIrp(irp);
  }
}

TEST_F(IrpTest, MajorFunctionWithoutRoutineIsRefused) {
  // A driver object with no dispatch routines set.
  PDRIVER_OBJECT driver = standin::CreateDriverObject(u"\\Driver\\Empty");
  PDEVICE_OBJECT device = nullptr;
  ASSERT_EQ(IoCreateDevice(driver, 0, nullptr, FILE_DEVICE_DISK, 0, FALSE, &device), STATUS_SUCCESS);
  IO_STATUS_BLOCK iosb{};
  PIRP irp = support::NewReadIrp(1);
  irp->UserIosb = &iosb;
  // With no routine for IRP_MJ_READ the request is completed at once, and the status is both
  // returned and written to UserIosb.
  EXPECT_EQ(IoCallDriver(device, irp), STATUS_INVALID_DEVICE_REQUEST);
  EXPECT_EQ(iosb.Status, STATUS_INVALID_DEVICE_REQUEST);
  IoFreeIrp(irp);
  IoDeleteDevice(device);
  // The device is deleted before its driver object.
  standin::DeleteDriverObject(driver);
}

TEST_F(IrpTest, PowerRequestsTravelLikeOthersAndAreCounted) {
  DeviceStack stack(2);
  stack.SetHandler(1, [](PDEVICE_OBJECT device, PIRP irp) {
    // Each PoStartNextPowerIrp is counted; this stack issues exactly one.
    PoStartNextPowerIrp(irp);
    IoSkipCurrentIrpStackLocation(irp);
    return PoCallDriver(IoGetLowerDevice(device), irp);
  });
  stack.SetHandler(0, support::CompleteWith(STATUS_NOT_SUPPORTED));
  PIRP irp = IoAllocateIrp(2, FALSE);
  // IoAllocateIrp leaves the major function unset, so it is set in the location the top device
  // will receive.
  IoGetNextIrpStackLocation(irp)->MajorFunction = IRP_MJ_POWER;
  // The bottom device's status comes back unchanged through PoCallDriver and IoCallDriver.
  EXPECT_EQ(IoCallDriver(stack.Top(), irp), STATUS_NOT_SUPPORTED);
  EXPECT_EQ(standin::PowerIrpsStarted(), 1U);
  IoFreeIrp(irp);
}

// --- The checks ----------------------------------------------------------------------------------

TEST_F(IrpTest, CompletingTwiceIsABugCheck) {
  DeviceStack stack(1);
  PIRP irp = support::NewReadIrp(1);
  // No handler is set, so the bottom device completes the read; the IRP is then held by nobody.
  IoCallDriver(stack.Top(), irp);  // the bottom device completes it
  EXPECT_DEATH(IoCompleteRequest(irp, IO_NO_INCREMENT),
               "STOP 0x00000044: IRP completed twice or completed while no driver holds it");
  // Runs in this process, where the second completion never happened, so the IRP can still be
  // freed.
  IoFreeIrp(irp);
}

TEST_F(IrpTest, CompletingANeverSentIrpIsABugCheck) {
  PIRP irp = IoAllocateIrp(1, FALSE);
  // A fresh IRP has no holder, which is reported with the same bug check as completing twice.
  EXPECT_DEATH(IoCompleteRequest(irp, IO_NO_INCREMENT), "STOP 0x00000044: IRP completed twice");
  IoFreeIrp(irp);
}

TEST_F(IrpTest, CompletingWithPendingStatusIsABugCheck) {
  DeviceStack stack(1);
  stack.SetHandler(0, [](PDEVICE_OBJECT, PIRP irp) {
    // Completing with STATUS_PENDING bug-checks inside IoCallDriver in the child process.
    irp->IoStatus.Status = STATUS_PENDING;
    IoCompleteRequest(irp, IO_NO_INCREMENT);
    return STATUS_PENDING;
  });
  PIRP irp = support::NewReadIrp(1);
  EXPECT_DEATH(IoCallDriver(stack.Top(), irp), "STOP 0x00000044: IRP completed with STATUS_PENDING");
  IoFreeIrp(irp);
}

TEST_F(IrpTest, FreeingAnIrpADriverHoldsIsABugCheck) {
  DeviceStack stack(1);
  PIRP held = nullptr;
  stack.SetHandler(0, [&](PDEVICE_OBJECT, PIRP irp) {
    // The bottom device keeps the IRP pending without completing it, so a driver still holds it.
    IoMarkIrpPending(irp);
    held = irp;
    return STATUS_PENDING;
  });
  PIRP irp = support::NewReadIrp(1);
  EXPECT_EQ(IoCallDriver(stack.Top(), irp), STATUS_PENDING);
  EXPECT_DEATH(IoFreeIrp(irp), "STOP 0x000000C9: IRP freed while a driver still holds it");
  // Back in this process the device still holds the IRP; completing it first releases it so the
  // free succeeds.
  held->IoStatus.Status = STATUS_SUCCESS;
  IoCompleteRequest(held, IO_NO_INCREMENT);
  IoFreeIrp(irp);
}

TEST_F(IrpTest, FreeingTwiceIsABugCheck) {
  PIRP irp = IoAllocateIrp(1, FALSE);
  IoFreeIrp(irp);
  // The first free released the allocation, so the pointer no longer names an allocated IRP.
  EXPECT_DEATH(IoFreeIrp(irp), "STOP 0x000000C9: IRP freed that is not allocated");
}

TEST_F(IrpTest, RunningOutOfStackLocationsIsABugCheck) {
  DeviceStack stack(2);
  stack.SetHandler(1, [](PDEVICE_OBJECT device, PIRP irp) {
    IoCopyCurrentIrpStackLocationToNext(irp);
    return IoCallDriver(IoGetLowerDevice(device), irp);
  });
  // The top device's StackSize is 2, but the IRP has one location, so the copy to the next
  // location finds none left.
  PIRP irp = support::NewReadIrp(1);  // one location too few for a two-device stack
  EXPECT_DEATH(IoCallDriver(stack.Top(), irp), "STOP 0x00000035: IoCallDriver with no stack location left");
  IoFreeIrp(irp);
}

}  // namespace
