// AddDevice: the filter device in the disk stack, its record, its numbered name, what it copies
// from the device below, and what is left when creation fails.
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "tests/driver/filter_test_support.h"

namespace {

using drivertest::ExtensionOf;
using drivertest::ShortNameOf;
using drivertest::StackOptions;

class FilterCreateDeviceTest : public PlatformTest {};

// The link resolves to the filter device: opening it reaches the top of the filter's stack.
PDEVICE_OBJECT OpenTopByName(const std::u16string& name) {
  UNICODE_STRING text{static_cast<USHORT>(name.size() * 2), static_cast<USHORT>(name.size() * 2),
                      const_cast<PWSTR>(name.c_str())};
  PFILE_OBJECT file = nullptr;
  PDEVICE_OBJECT top = nullptr;
  if (!NT_SUCCESS(IoGetDeviceObjectPointer(&text, FILE_ALL_ACCESS, &file, &top))) return nullptr;
  ObDereferenceObject(file);
  return top;
}

TEST_F(FilterCreateDeviceTest, StackBuiltByPlugAndPlayCarriesANamedFilterWithAFreshRecord) {
  sim::DiskStack stack(StackOptions(sim::Personality::FixedDisk, false));
  PDEVICE_OBJECT filter = stack.FilterDevice();

  ASSERT_EQ(stack.AddDeviceStatus(), STATUS_SUCCESS);
  ASSERT_NE(filter, nullptr);
  EXPECT_EQ(stack.Class().Lower(), filter);
  EXPECT_EQ(IoGetLowerDevice(filter), stack.Device().Pdo());
  EXPECT_EQ(filter->Flags & DO_DEVICE_INITIALIZING, 0u);
  EXPECT_EQ(standin::DeviceName(filter), u"\\Device\\Tarnwall_Filter_00");
  EXPECT_EQ(OpenTopByName(u"\\DosDevices\\Tarnwall_Filter_00"), stack.Stack().Top());

  const FilterExtension& record = ExtensionOf(filter);
  EXPECT_EQ(record.Self, filter);
  EXPECT_EQ(record.LowerDevice, stack.Device().Pdo());
  EXPECT_EQ(record.PhysicalDevice, stack.Device().Pdo());
  EXPECT_EQ(record.Instance, 0u);
  EXPECT_EQ(ShortNameOf(filter), u"Tarnwall_Filter_00");
  EXPECT_EQ(record.PnpState, PNP_NOT_STARTED);
  EXPECT_EQ(record.PreviousPnpState, PNP_NOT_STARTED);
  EXPECT_EQ(record.InquiryData[0], INQUIRY_NOT_FETCHED);
  EXPECT_EQ(record.State, STATE_UNDETERMINED);
  EXPECT_EQ(record.BlockSize, 0u);
  EXPECT_EQ(record.Flags, 0);
  EXPECT_EQ(record.SectorCipher.KeySize, 0);
  EXPECT_EQ(record.RemoveLock.Removed, FALSE);
  EXPECT_EQ(record.RemoveLock.IoCount, 1);
}

TEST_F(FilterCreateDeviceTest, DisksTakeConsecutiveInstancesWrittenAsTwoUpperCaseHexDigits) {
  sim::PnpManager pnp;
  std::vector<std::unique_ptr<sim::DiskStack>> disks;
  for (int i = 0; i < 11; ++i) disks.push_back(std::make_unique<sim::DiskStack>(pnp, StackOptions()));

  for (ULONG i = 0; i < disks.size(); ++i) {
    EXPECT_EQ(ExtensionOf(disks[i]->FilterDevice()).Instance, i);
  }
  EXPECT_EQ(ShortNameOf(disks[0]->FilterDevice()), u"Tarnwall_Filter_00");
  EXPECT_EQ(ShortNameOf(disks[10]->FilterDevice()), u"Tarnwall_Filter_0A");
  EXPECT_EQ(standin::DeviceName(disks[10]->FilterDevice()), u"\\Device\\Tarnwall_Filter_0A");
  EXPECT_EQ(OpenTopByName(u"\\DosDevices\\Tarnwall_Filter_0A"), disks[10]->Stack().Top());
}

TEST_F(FilterCreateDeviceTest, SixtyFifthDiskIsBuiltWithoutTheFilterAndStillWorks) {
  sim::PnpManager pnp;
  std::vector<std::unique_ptr<sim::DiskStack>> disks;
  for (ULONG i = 0; i < MAX_FILTER_INSTANCES; ++i) {
    disks.push_back(std::make_unique<sim::DiskStack>(pnp, StackOptions()));
    ASSERT_EQ(disks.back()->AddDeviceStatus(), STATUS_SUCCESS) << "disk " << i;
  }
  EXPECT_EQ(ShortNameOf(disks.back()->FilterDevice()), u"Tarnwall_Filter_3F");

  sim::DiskStack extra(pnp, StackOptions());
  std::vector<UCHAR> block(512);

  EXPECT_EQ(extra.AddDeviceStatus(), STATUS_INSUFFICIENT_RESOURCES);
  EXPECT_EQ(extra.FilterDevice(), nullptr);
  EXPECT_EQ(extra.Class().Lower(), extra.Device().Pdo());
  EXPECT_FALSE(standin::ObjectNameExists(u"\\Device\\Tarnwall_Filter_40"));
  EXPECT_EQ(extra.StartStatus(), STATUS_SUCCESS);
  EXPECT_EQ(extra.Class().Read(0, 1, block).Status, STATUS_SUCCESS);
}

TEST_F(FilterCreateDeviceTest, RemovalFreesTheNameForTheNextDisk) {
  sim::PnpManager pnp;
  std::vector<std::unique_ptr<sim::DiskStack>> disks;
  for (int i = 0; i < 3; ++i) disks.push_back(std::make_unique<sim::DiskStack>(pnp, StackOptions()));

  disks[1]->Remove();
  EXPECT_FALSE(standin::ObjectNameExists(u"\\Device\\Tarnwall_Filter_01"));
  EXPECT_FALSE(standin::ObjectNameExists(u"\\DosDevices\\Tarnwall_Filter_01"));
  sim::DiskStack next(pnp, StackOptions());

  EXPECT_EQ(ExtensionOf(next.FilterDevice()).Instance, 1u);
  EXPECT_EQ(standin::DeviceName(next.FilterDevice()), u"\\Device\\Tarnwall_Filter_01");
  EXPECT_EQ(OpenTopByName(u"\\DosDevices\\Tarnwall_Filter_01"), next.Stack().Top());
}

// Names of instance 00 already used by objects that are not this driver's.
struct TakenNameCase {
  const char* Name;
  bool ForeignDeviceWithFilterName;  // a device named \Device\Tarnwall_Filter_00
  const char16_t* LinkTarget;        // \DosDevices\Tarnwall_Filter_00 points here (null: no link)
};

const TakenNameCase TAKEN_NAME_CASES[] = {
    // The link opens a device: the name is owned.
    {"LinkToAnOpenableDevice", false, u"\\Device\\ForeignDisk"},
    // The link does not open, so the name counts as free, but the device name is taken.
    {"DanglingLinkAndTakenDeviceName", true, u"\\Device\\Nowhere"},
    // Only the device name is taken.
    {"TakenDeviceNameWithoutLink", true, nullptr},
    // A link left behind by something else, with the device name free: the instance is skipped
    // instead of failing every later disk on it.
    {"DanglingLinkOnly", false, u"\\Device\\Nowhere"},
};

TEST_F(FilterCreateDeviceTest, InstanceWhoseNamesAreTakenIsSkipped) {
  for (const TakenNameCase& test : TAKEN_NAME_CASES) {
    SCOPED_TRACE(test.Name);
    PDRIVER_OBJECT foreignDriver = standin::CreateDriverObject(u"\\Driver\\Foreign");
    PDEVICE_OBJECT foreignDisk = nullptr;
    UNICODE_STRING foreignName;
    RtlInitUnicodeString(&foreignName, test.ForeignDeviceWithFilterName ? u"\\Device\\Tarnwall_Filter_00"
                                                                         : u"\\Device\\ForeignDisk");
    ASSERT_EQ(IoCreateDevice(foreignDriver, 0, &foreignName, FILE_DEVICE_DISK, 0, FALSE, &foreignDisk),
              STATUS_SUCCESS);
    UNICODE_STRING link;
    UNICODE_STRING target;
    RtlInitUnicodeString(&link, u"\\DosDevices\\Tarnwall_Filter_00");
    RtlInitUnicodeString(&target, test.LinkTarget);
    if (test.LinkTarget != nullptr) {
      ASSERT_EQ(IoCreateSymbolicLink(&link, &target), STATUS_SUCCESS);
    }

    {
      sim::DiskStack stack(StackOptions());
      ASSERT_EQ(stack.AddDeviceStatus(), STATUS_SUCCESS);
      EXPECT_EQ(ExtensionOf(stack.FilterDevice()).Instance, 1u);
      EXPECT_EQ(standin::DeviceName(stack.FilterDevice()), u"\\Device\\Tarnwall_Filter_01");
      EXPECT_EQ(OpenTopByName(u"\\DosDevices\\Tarnwall_Filter_01"), stack.Stack().Top());
    }

    EXPECT_EQ(standin::DeviceName(foreignDisk), std::u16string(foreignName.Buffer));
    if (test.LinkTarget != nullptr) {
      EXPECT_EQ(IoDeleteSymbolicLink(&link), STATUS_SUCCESS);
    }
    IoDeleteDevice(foreignDisk);
    standin::DeleteDriverObject(foreignDriver);
  }
}

// Every device name is taken by another driver's device while no link exists: each creation fails,
// so AddDevice fails as a whole and leaves nothing of its own behind.
TEST_F(FilterCreateDeviceTest, EveryCreationFailingFailsAddDeviceWithoutLeftovers) {
  PDRIVER_OBJECT foreignDriver = standin::CreateDriverObject(u"\\Driver\\Foreign");
  std::vector<PDEVICE_OBJECT> foreignDevices;
  for (ULONG instance = 0; instance < MAX_FILTER_INSTANCES; ++instance) {
    FilterNames names;
    BuildFilterNames(names, instance);
    UNICODE_STRING name;
    RtlInitUnicodeString(&name, names.DeviceName);
    PDEVICE_OBJECT device = nullptr;
    ASSERT_EQ(IoCreateDevice(foreignDriver, 0, &name, FILE_DEVICE_DISK, 0, FALSE, &device), STATUS_SUCCESS);
    foreignDevices.push_back(device);
  }

  {
    drivertest::BareFilterStack bare;
    EXPECT_EQ(bare.AddDeviceStatus(), STATUS_INSUFFICIENT_RESOURCES);
    EXPECT_EQ(bare.Filter(), nullptr);
    EXPECT_EQ(bare.Device().Pdo()->AttachedDevice, nullptr);
    EXPECT_FALSE(standin::ObjectNameExists(u"\\DosDevices\\Tarnwall_Filter_00"));
    EXPECT_FALSE(standin::ObjectNameExists(u"\\DosDevices\\Tarnwall_Filter_3F"));
  }

  for (PDEVICE_OBJECT device : foreignDevices) IoDeleteDevice(device);
  standin::DeleteDriverObject(foreignDriver);
}

TEST_F(FilterCreateDeviceTest, FilterTakesTheLowerDeviceTypeOnEveryDriverModelAndReleasesWhatItLookedAt) {
  struct Model {
    UCHAR Major;
    UCHAR Minor;
  };
  for (Model model : {Model{1, 0x30}, Model{1, 0x20}, Model{1, 0x10}, Model{1, 0x00}}) {
    SCOPED_TRACE(testing::Message() << "driver model " << int{model.Major} << "." << int{model.Minor});
    for (sim::Personality kind : {sim::Personality::FixedDisk, sim::Personality::DvdRam}) {
      standin::SetWdmVersion(model.Major, model.Minor);
      sim::PnpManager pnp;
      sim::DiskStack filtered(pnp, StackOptions(kind, false));
      sim::DiskStackOptions plainOptions = StackOptions(kind, false);
      plainOptions.Filter = nullptr;
      sim::DiskStack plain(pnp, plainOptions);
      PDEVICE_OBJECT pdo = filtered.Device().Pdo();

      EXPECT_EQ(filtered.FilterDevice()->DeviceType, pdo->DeviceType);
      EXPECT_EQ(filtered.FilterDevice()->Characteristics, pdo->Characteristics);
      // The stack's top device, looked at on an older model, is not kept referenced.
      EXPECT_EQ(pdo->ReferenceCount, plain.Device().Pdo()->ReferenceCount);
    }
  }
}

struct FlagCase {
  const char* Name;
  ULONG PdoFlags;
  ULONG Expected;  // filter device flags among PdoFlags
};

TEST_F(FilterCreateDeviceTest, FilterTakesTheIoAndPowerFlagsOfTheDeviceBelow) {
  const FlagCase cases[] = {
      {"DirectIo", DO_DIRECT_IO, DO_DIRECT_IO},
      {"BufferedIo", DO_BUFFERED_IO, DO_BUFFERED_IO},
      {"PowerPagableAndInrush", DO_POWER_PAGABLE | DO_POWER_INRUSH, DO_POWER_PAGABLE | DO_POWER_INRUSH},
      {"UnrelatedFlagsStayBelow", DO_VERIFY_VOLUME | DO_EXCLUSIVE, 0},
  };
  for (const FlagCase& test : cases) {
    SCOPED_TRACE(test.Name);
    sim::DiskStackOptions options = StackOptions(sim::Personality::FixedDisk, false);
    options.Device.ExtraPdoFlags = test.PdoFlags;
    sim::DiskStack stack(options);
    PDEVICE_OBJECT filter = stack.FilterDevice();

    EXPECT_EQ(filter->Flags & test.PdoFlags, test.Expected);
    EXPECT_EQ(filter->Flags & 0x6014, stack.Device().Pdo()->Flags & 0x6014);
  }
}

// A device that is being deleted cannot take a device above it: the attach fails and nothing of
// the filter device is left.
TEST_F(FilterCreateDeviceTest, FailedAttachLeavesNoDeviceAndNoName) {
  sim::PnpManager pnp;
  PDRIVER_OBJECT filterDriver = pnp.LoadDriver(DriverEntry);
  ASSERT_NE(filterDriver, nullptr);
  PDRIVER_OBJECT foreignDriver = standin::CreateDriverObject(u"\\Driver\\Foreign");
  PDEVICE_OBJECT goingAway = nullptr;
  ASSERT_EQ(IoCreateDevice(foreignDriver, 0, nullptr, FILE_DEVICE_DISK, 0, FALSE, &goingAway), STATUS_SUCCESS);
  ObReferenceObject(goingAway);
  IoDeleteDevice(goingAway);

  NTSTATUS status = filterDriver->DriverExtension->AddDevice(filterDriver, goingAway);

  EXPECT_EQ(status, STATUS_UNSUCCESSFUL);
  EXPECT_EQ(filterDriver->DeviceObject, nullptr);
  EXPECT_FALSE(standin::ObjectNameExists(u"\\Device\\Tarnwall_Filter_00"));
  EXPECT_FALSE(standin::ObjectNameExists(u"\\DosDevices\\Tarnwall_Filter_00"));
  ObDereferenceObject(goingAway);
  pnp.UnloadDriver(DriverEntry);
  standin::DeleteDriverObject(foreignDriver);
}

// Device and link creation failed in turn, with the statuses the platform gives: AddDevice either
// builds a working, named filter (a failed instance is skipped for the next) or fails with nothing
// of its own left behind; a link refused for another reason than a taken name fails AddDevice
// with that status.
TEST_F(FilterCreateDeviceTest, FailedDeviceOrLinkCreationLeavesAWholeFilterOrNothing) {
  const NTSTATUS statuses[] = {STATUS_INSUFFICIENT_RESOURCES, STATUS_ACCESS_DENIED, STATUS_OBJECT_NAME_COLLISION};
  for (const auto kind : {standin::Allocation::Device, standin::Allocation::SymbolicLink}) {
    for (const NTSTATUS status : statuses) {
      for (unsigned n = 1; n <= 2; ++n) {
        SCOPED_TRACE(std::to_string(int(kind)) + " status " + std::to_string(status) + " #" + std::to_string(n));
        standin::StartScenario();
        // The simulated device's own PDO is the first device created.
        standin::FailNthAllocation(kind, kind == standin::Allocation::Device ? n + 1 : n, status);
        drivertest::BareFilterStack bare;
        if (NT_SUCCESS(bare.AddDeviceStatus())) {
          ASSERT_NE(bare.Filter(), nullptr);
          const std::u16string name = ShortNameOf(bare.Filter());
          EXPECT_EQ(standin::DeviceName(bare.Filter()), u"\\Device\\" + name);
          EXPECT_EQ(OpenTopByName(u"\\DosDevices\\" + name), bare.Filter());
        } else {
          if (kind == standin::Allocation::SymbolicLink && status != STATUS_OBJECT_NAME_COLLISION) {
            EXPECT_EQ(bare.AddDeviceStatus(), status);
          }
          EXPECT_EQ(bare.Filter(), nullptr);
          EXPECT_EQ(bare.Device().Pdo()->AttachedDevice, nullptr);
          EXPECT_FALSE(standin::ObjectNameExists(u"\\Device\\Tarnwall_Filter_00"));
          EXPECT_FALSE(standin::ObjectNameExists(u"\\DosDevices\\Tarnwall_Filter_00"));
        }
      }
    }
  }
}

}  // namespace
