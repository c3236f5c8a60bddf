// The device's completion modes, seen from right above the PDO: which SRBs come back pending and
// which complete inside the dispatch call; either way the completion routine runs at
// DISPATCH_LEVEL, as from a port driver's completion DPC.
#include <functional>
#include <string>

#include "tests/system/system_test_support.h"

namespace sim::testing {
namespace {

struct Sent {
  KEVENT Done;
  KIRQL CompletionIrql;
};

NTSTATUS SignalDone(PDEVICE_OBJECT, PIRP, PVOID context) {
  auto* sent = static_cast<Sent*>(context);
  sent->CompletionIrql = KeGetCurrentIrql();
  KeSetEvent(&sent->Done, IO_NO_INCREMENT, FALSE);
  return STATUS_MORE_PROCESSING_REQUIRED;
}

// Sends one command without data straight to the PDO; true when it came back pending.
bool SentPending(PDEVICE_OBJECT pdo, const Cdb& command) {
  PIRP irp = IoAllocateIrp(pdo->StackSize, FALSE);
  SCSI_REQUEST_BLOCK srb{};
  srb.Length = SCSI_REQUEST_BLOCK_SIZE;
  srb.Function = SRB_FUNCTION_EXECUTE_SCSI;
  srb.CdbLength = command.Length;
  std::copy_n(command.Bytes.begin(), sizeof srb.Cdb, srb.Cdb);
  srb.OriginalRequest = irp;
  PIO_STACK_LOCATION next = IoGetNextIrpStackLocation(irp);
  next->MajorFunction = IRP_MJ_SCSI;
  next->Parameters.Scsi.Srb = &srb;
  Sent sent{};
  KeInitializeEvent(&sent.Done, NotificationEvent, FALSE);
  IoSetCompletionRoutine(irp, SignalDone, &sent, TRUE, TRUE, TRUE);
  const bool pending = IoCallDriver(pdo, irp) == STATUS_PENDING;
  KeWaitForSingleObject(&sent.Done, Executive, KernelMode, FALSE, nullptr);
  EXPECT_EQ(sent.CompletionIrql, DISPATCH_LEVEL);
  IoFreeIrp(irp);
  return pending;
}

class CompletionModeTest : public StackTest {};

TEST_F(CompletionModeTest, EachModePendsTheCommandsItShould) {
  const Cdb tur = cdb::TestUnitReady();
  const Cdb read = cdb::Read(CdbSize::Ten, 0, 1);
  struct Case {
    const char* Name;
    std::function<void(SimulatedDevice&)> Set;
    std::vector<bool> Pending;  // for TUR, READ, TUR, READ
  };
  const Case cases[] = {
      {"synchronous", [](SimulatedDevice& d) { d.SetCompletion(Completion::Synchronous); }, {false, false, false, false}},
      {"asynchronous", [](SimulatedDevice& d) { d.SetCompletion(Completion::Asynchronous); }, {true, true, true, true}},
      {"alternate_synchronous_first", [](SimulatedDevice& d) { d.SetCompletion(Completion::AlternateSynchronousFirst); },
       {false, true, false, true}},
      {"alternate_pending_first", [](SimulatedDevice& d) { d.SetCompletion(Completion::AlternatePendingFirst); },
       {true, false, true, false}},
      {"chosen_reads_synchronous",
       [](SimulatedDevice& d) { d.SetSynchronousChoice([](const Cdb& c) { return c.Opcode() == SCSIOP_READ; }); },
       {true, false, true, false}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.Name);
    auto stack = Build(Personality::FixedDisk);
    c.Set(stack->Device());
    std::vector<bool> pending;
    for (const Cdb* command : {&tur, &read, &tur, &read}) pending.push_back(SentPending(stack->Device().Pdo(), *command));
    EXPECT_EQ(pending, c.Pending);
  }
}

}  // namespace
}  // namespace sim::testing
