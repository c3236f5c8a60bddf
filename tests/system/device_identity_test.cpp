// What each personality answers about itself: identity, capacity, formats, mode pages,
// configuration profiles, media events and mechanism status. Sent through the class driver to the
// device, with no filter in the stack.
#include <string>

#include "tests/system/system_test_support.h"

namespace sim::testing {
namespace {

struct PersonalityCase {
  const char* Name;
  Personality Kind;
  UCHAR DeviceType;
  bool Removable;
  const char* ProductPrefix;
  ULONG BlockSize;
  ULONG Blocks;
};

// Expected answers per personality: device type, removable bit, product prefix, block size and
// block count.
const PersonalityCase PERSONALITIES[] = {
    {"FixedDisk", Personality::FixedDisk, 0, false, "SIM FIXED DISK", 512, 8192},
    {"RemovableDisk", Personality::RemovableDisk, 0, true, "SIM USB STICK", 512, 8192},
    {"UsbFloppy", Personality::UsbFloppy, 0, true, "USB-FDU", 512, 2880},
    {"DvdRam", Personality::DvdRam, 5, true, "SIM DVD-RAM", 2048, 4096},
};

class PersonalityTest : public StackTest, public ::testing::WithParamInterface<PersonalityCase> {};

TEST_P(PersonalityTest, IdentityAndCapacityMatchThePersonality) {
  const PersonalityCase& c = GetParam();
  auto stack = Build(c.Kind);

  std::vector<UCHAR> inquiry(36);
  const ScsiResult identity = DataInCommand(*stack, cdb::Inquiry(36), inquiry);
  ASSERT_EQ(identity.Status, STATUS_SUCCESS);
  EXPECT_EQ(identity.SrbStatus, SRB_STATUS_SUCCESS);
  EXPECT_EQ(identity.DataTransferLength, 36u);
  EXPECT_EQ(inquiry[0], c.DeviceType);
  EXPECT_EQ((inquiry[1] & 0x80) != 0, c.Removable);
  // Bytes 16 to 31 of standard INQUIRY data are the product field; rfind at position 0 returning 0
  // means the field starts with the prefix.
  EXPECT_EQ(std::string(inquiry.begin() + 16, inquiry.begin() + 32).rfind(c.ProductPrefix, 0), 0u);

  std::vector<UCHAR> capacity(8);
  ASSERT_EQ(DataInCommand(*stack, cdb::ReadCapacity10(), capacity).Status, STATUS_SUCCESS);
  // READ CAPACITY(10) returns the last block address, not the count: 8192 blocks report 8191.
  EXPECT_EQ(Be32(capacity, 0), c.Blocks - 1);
  EXPECT_EQ(Be32(capacity, 4), c.BlockSize);

  // The removable flag must agree across the INQUIRY data, the PDO and the class driver's FDO.
  const bool pdoRemovable = (stack->Device().Pdo()->Characteristics & FILE_REMOVABLE_MEDIA) != 0;
  EXPECT_EQ(pdoRemovable, c.Removable);
  EXPECT_EQ((stack->Class().Fdo()->Characteristics & FILE_REMOVABLE_MEDIA) != 0, c.Removable);
}

INSTANTIATE_TEST_SUITE_P(Personalities, PersonalityTest, ::testing::ValuesIn(PERSONALITIES), CaseName());

class AnswersTest : public StackTest {};

TEST_F(AnswersTest, ConfiguredIdentityOverridesThePersonality) {
  DiskStackOptions options = Options(Personality::FixedDisk);
  options.Device.Product = "USB-FDU ODD ONE";
  options.Device.Removable = false;
  auto stack = Build(options);
  std::vector<UCHAR> inquiry(36);
  ASSERT_EQ(DataInCommand(*stack, cdb::Inquiry(36), inquiry).Status, STATUS_SUCCESS);
  // The product field is 16 bytes, so the 15-character name comes back padded with one space.
  EXPECT_EQ(std::string(inquiry.begin() + 16, inquiry.begin() + 32), "USB-FDU ODD ONE ");
  // Removable is false here, so the removable bit in byte 1 must be clear even for a floppy-like
  // name.
  EXPECT_EQ(inquiry[1], 0);
}

struct FloppyCase {
  const char* Name;
  FloppyFormat Format;
  ULONG BlockSize;
  ULONG Blocks;
};

class FloppyGeometryTest : public StackTest, public ::testing::WithParamInterface<FloppyCase> {};

TEST_P(FloppyGeometryTest, InsertedMediumIsReportedByBothCapacityCommands) {
  const FloppyCase& c = GetParam();
  const FloppyGeometry geometry = GeometryOf(c.Format);
  ASSERT_EQ(geometry.BlockSize, c.BlockSize);
  ASSERT_EQ(geometry.Blocks, c.Blocks);
  DiskStackOptions options = Options(Personality::UsbFloppy);
  // The store is sized from the chosen format. Mb125, for example, gets 1232 * 1024 bytes with a
  // 1024-byte block size.
  options.Store = std::make_shared<MemoryStore>(geometry.Bytes());
  options.Medium.BlockSize = geometry.BlockSize;
  auto stack = Build(options);

  std::vector<UCHAR> capacity(8);
  ASSERT_EQ(DataInCommand(*stack, cdb::ReadCapacity10(), capacity).Status, STATUS_SUCCESS);
  EXPECT_EQ(Be32(capacity, 0), c.Blocks - 1);
  EXPECT_EQ(Be32(capacity, 4), c.BlockSize);

  std::vector<UCHAR> formats(0xFC);
  const ScsiResult listed = DataInCommand(*stack, cdb::ReadFormatCapacities(0xFC), formats);
  ASSERT_EQ(listed.SrbStatusCode(), SRB_STATUS_DATA_OVERRUN);  // the list is shorter than the buffer
  // A 4-byte header plus five 8-byte descriptors gives 44 bytes: the current-capacity descriptor
  // and four formattable ones, matching the four listed in the no-medium test.
  EXPECT_EQ(listed.DataTransferLength, 4u + 5 * 8);
  EXPECT_EQ(formats[3], 5 * 8);
  EXPECT_EQ(Be32(formats, 4), c.Blocks);
  // Byte 8 is the descriptor-type byte of the current descriptor at offset 4. The block length is
  // the low three bytes of the word at offset 8.
  EXPECT_EQ(formats[8] & 0x03, 2);  // formatted medium
  EXPECT_EQ(Be32(formats, 8) & 0xFFFFFF, c.BlockSize);
}

INSTANTIATE_TEST_SUITE_P(Formats, FloppyGeometryTest,
                         ::testing::Values(FloppyCase{"Kb720", FloppyFormat::Kb720, 512, 1440},
                                           FloppyCase{"Mb120", FloppyFormat::Mb120, 512, 2400},
                                           FloppyCase{"Mb144", FloppyFormat::Mb144, 512, 2880},
                                           FloppyCase{"Mb125", FloppyFormat::Mb125, 1024, 1232}), CaseName());

TEST_F(AnswersTest, FloppyWithoutMediumListsNoMediumAndEveryFormat) {
  DiskStackOptions options = Options(Personality::UsbFloppy);
  options.MediumPresent = false;
  auto stack = Build(options);
  std::vector<UCHAR> formats(44);
  ASSERT_EQ(DataInCommand(*stack, cdb::ReadFormatCapacities(44), formats).Status, STATUS_SUCCESS);
  EXPECT_EQ(formats[8] & 0x03, 3);  // no medium present
  std::vector<std::pair<ULONG, ULONG>> listed;
  // The formattable descriptors start at offset 12, 8 bytes each, so offsets 12, 20, 28 and 36
  // give the four formats.
  for (std::size_t at = 12; at < 44; at += 8) listed.emplace_back(Be32(formats, at), Be32(formats, at + 4) & 0xFFFFFF);
  EXPECT_EQ(listed, (std::vector<std::pair<ULONG, ULONG>>{{2880, 512}, {1232, 1024}, {2400, 512}, {1440, 512}}));
}

TEST_F(AnswersTest, ModeSenseReportsWriteProtectionAndKnownPagesOnly) {
  DiskStackOptions options = Options(Personality::UsbFloppy);
  options.Medium.WriteProtected = true;
  auto stack = Build(options);

  std::vector<UCHAR> six(0xC0);
  // Asking for all pages with a 0xC0-byte buffer returns less than the buffer holds. The result is
  // a data overrun reported as STATUS_BUFFER_OVERFLOW, with Information equal to the bytes moved.
  const ScsiResult all = DataInCommand(*stack, cdb::ModeSense6(0x3F), six);
  ASSERT_EQ(all.SrbStatusCode(), SRB_STATUS_DATA_OVERRUN);
  EXPECT_EQ(all.Status, STATUS_BUFFER_OVERFLOW);
  EXPECT_EQ(all.Information, all.DataTransferLength);
  // The 6-byte header's mode data length excludes its own byte, hence the +1.
  EXPECT_EQ(six[0] + 1u, all.DataTransferLength);  // mode data length
  EXPECT_EQ(six[2] & 0x80, 0x80);                  // write protected
  EXPECT_EQ(six[4], 0x08);                         // caching page, then the flexible disk page
  // The first page starts right after the 4-byte header and occupies 20 bytes, so the next page
  // starts at 24.
  EXPECT_EQ(six[4 + 20], 0x05);
  EXPECT_EQ(Be16(six, 4 + 20 + 6), 512);           // bytes per sector

  std::vector<UCHAR> ten(0xC0);
  const ScsiResult tenByte = DataInCommand(*stack, cdb::ModeSense10(0x08), ten);
  // The 10-byte header's length field is two bytes and excludes itself, hence the +2. Its
  // write-protect bit sits in byte 3.
  EXPECT_EQ(Be16(ten, 0) + 2u, tenByte.DataTransferLength);
  EXPECT_EQ(ten[3] & 0x80, 0x80);

  // A page outside the known ones is refused with an invalid-field sense.
  const ScsiResult unknown = DataInCommand(*stack, cdb::ModeSense6(0x2A), six);
  EXPECT_EQ(unknown.SenseData(), SENSE_INVALID_FIELD_IN_CDB);
}

// GET CONFIGURATION's current profile by medium.
struct ProfileCase {
  const char* Name;
  bool MediumPresent;
  USHORT MediumProfile;
  USHORT Reported;
};

class ConfigurationTest : public StackTest, public ::testing::WithParamInterface<ProfileCase> {};

TEST_P(ConfigurationTest, CurrentProfileFollowsTheMedium) {
  const ProfileCase& c = GetParam();
  DiskStackOptions options = Options(Personality::DvdRam);
  options.MediumPresent = c.MediumPresent;
  options.Medium.Profile = c.MediumProfile;
  auto stack = Build(options);

  // The probe form: one feature from 0, header only.
  std::vector<UCHAR> header(8);
  ASSERT_EQ(DataInCommand(*stack, cdb::GetConfiguration(2, 0, 8), header).Status, STATUS_SUCCESS);
  EXPECT_EQ(Be16(header, 6), c.Reported);
  // The data length excludes its own 4 bytes, so a header-only answer would report 4. A larger
  // value shows the length of the full answer despite the 8-byte buffer.
  EXPECT_GT(Be32(header, 0), 4u);  // the full answer's length, not the truncated one

  std::vector<UCHAR> all(256);
  const ScsiResult full = DataInCommand(*stack, cdb::GetConfiguration(0, 0, 256), all);
  // The profile list must come first in the full answer; its additional length is at byte 11.
  ASSERT_EQ(Be32(all, 0) + 4, full.DataTransferLength);
  ASSERT_EQ(Be16(all, 8), 0x0000);  // profile list first
  const UCHAR listLength = all[11];
  std::vector<USHORT> current;
  // Profile descriptors are 4 bytes each, and bit 0 of their third byte marks the current profile.
  for (std::size_t at = 12; at < 12u + listLength; at += 4) {
    if (all[at + 2] & 1) current.push_back(Be16(all, at));
  }
  // With no medium, no profile may be marked current and the header reports profile 0.
  EXPECT_EQ(current, c.Reported ? std::vector<USHORT>{c.Reported} : std::vector<USHORT>{});
}

INSTANTIATE_TEST_SUITE_P(Media, ConfigurationTest,
                         ::testing::Values(ProfileCase{"DvdRam", true, 0x0012, 0x0012},
                                           ProfileCase{"DvdRom", true, 0x0010, 0x0010},
                                           ProfileCase{"NoMedium", false, 0x0012, 0x0000}), CaseName());

TEST_F(AnswersTest, MediaEventsReportRemovalAndArrivalOnce) {
  auto stack = Build(Personality::DvdRam);
  auto poll = [&] {
    std::vector<UCHAR> event(8);
    const ScsiResult result = DataInCommand(*stack, cdb::GetEventStatusNotification(0x10, 8), event);
    EXPECT_EQ(result.Status, STATUS_SUCCESS);
    EXPECT_EQ(Be16(event, 0), 6);
    EXPECT_EQ(event[2], 4);  // media class
    // The result pairs the event code (low nibble of byte 4) with the media-present bit (bit 1 of
    // byte 5).
    return std::pair<int, bool>(event[4] & 0x0F, (event[5] & 0x02) != 0);
  };
  EXPECT_EQ(poll(), std::make_pair(0, true));
  // The removed store is kept so the same medium can be inserted again below.
  auto store = stack->Device().RemoveMedium();
  EXPECT_EQ(poll(), std::make_pair(3, false));  // media removal
  // Each change is reported once; the next poll after it reports no event.
  EXPECT_EQ(poll(), std::make_pair(0, false));
  std::vector<UCHAR> mechanism(8);
  ASSERT_EQ(DataInCommand(*stack, cdb::MechanismStatus(8), mechanism).Status, STATUS_SUCCESS);
  EXPECT_EQ(mechanism[1] & 0x10, 0x10);  // door open
  stack->Device().InsertMedium(store);
  EXPECT_EQ(poll(), std::make_pair(2, true));  // new media
  EXPECT_EQ(poll(), std::make_pair(0, true));
}

TEST_F(AnswersTest, EventRequestsOutsideTheMediaClassOrNotPolledAreAnsweredAsADriveDoes) {
  auto stack = Build(Personality::DvdRam);
  std::vector<UCHAR> event(8);
  const ScsiResult otherClass = DataInCommand(*stack, cdb::GetEventStatusNotification(0x04, 8), event);
  // A class other than media is answered with only the 4-byte header.
  EXPECT_EQ(otherClass.DataTransferLength, 4u);
  EXPECT_EQ(event[2], 0x80);  // no event available
  const ScsiResult asynchronous = DataInCommand(*stack, cdb::GetEventStatusNotification(0x10, 8, false), event);
  EXPECT_EQ(asynchronous.SenseData(), SENSE_INVALID_FIELD_IN_CDB);
}

TEST_F(AnswersTest, OpticalCommandsAreIllegalOnDisks) {
  auto stack = Build(Personality::RemovableDisk);
  std::vector<UCHAR> buffer(8);
  for (const Cdb& command : {cdb::GetConfiguration(2, 0, 8), cdb::GetEventStatusNotification(0x10, 8),
                             cdb::MechanismStatus(8)}) {
    const ScsiResult result = DataInCommand(*stack, command, buffer);
    EXPECT_EQ(result.Status, STATUS_IO_DEVICE_ERROR) << int{command.Opcode()};
    EXPECT_EQ(result.SenseData(), SENSE_INVALID_OPCODE) << int{command.Opcode()};
  }
}

TEST_F(AnswersTest, UnknownCommandIsAnIllegalRequestWithAutosenseAndFreezesTheQueue) {
  auto stack = Build(Personality::FixedDisk);
  stack->Class().SetReleaseFrozenQueue(false);
  // Automatic release is off at the line above, so the frozen queue is observable here.
  const ScsiResult result = NoDataCommand(*stack, cdb::Raw({0x2F, 0, 0, 0, 0, 0, 0, 0, 1, 0}));  // VERIFY(10)
  EXPECT_EQ(result.Status, STATUS_IO_DEVICE_ERROR);
  EXPECT_EQ(result.SrbStatus, SRB_STATUS_ERROR | SRB_STATUS_AUTOSENSE_VALID | SRB_STATUS_QUEUE_FROZEN);
  EXPECT_EQ(result.ScsiStatus, SCSISTAT_CHECK_CONDITION);
  ASSERT_EQ(result.Sense.size(), 18u);
  EXPECT_EQ(result.Sense[0], 0x70);
  // The additional sense length of 10 plus the 8 fixed bytes gives the 18 bytes checked above.
  EXPECT_EQ(result.Sense[7], 10);
  EXPECT_EQ(result.SenseData(), SENSE_INVALID_OPCODE);
  EXPECT_TRUE(stack->Device().QueueFrozen());
  // The queue stays frozen until this explicit release, because automatic release is off for this
  // stack.
  EXPECT_EQ(stack->Class().ReleaseQueue().Status, STATUS_SUCCESS);
}

TEST_F(AnswersTest, InquiryVitalProductPages) {
  auto stack = Build(Personality::RemovableDisk);
  std::vector<UCHAR> page(64);
  ASSERT_EQ(DataInCommand(*stack, cdb::Inquiry(64, true, 0x00), page).SrbStatusCode(), SRB_STATUS_DATA_OVERRUN);
  // Supported-pages page: page length 2, listing pages 0x00 and 0x80.
  EXPECT_EQ(std::vector<UCHAR>(page.begin(), page.begin() + 6), (std::vector<UCHAR>{0, 0, 0, 2, 0x00, 0x80}));
  ASSERT_EQ(DataInCommand(*stack, cdb::Inquiry(64, true, 0x80), page).SrbStatusCode(), SRB_STATUS_DATA_OVERRUN);
  EXPECT_EQ(page[1], 0x80);
  // Page 0x83 is not among the supported pages, so asking for it is an invalid field.
  EXPECT_EQ(DataInCommand(*stack, cdb::Inquiry(64, true, 0x83), page).SenseData(), SENSE_INVALID_FIELD_IN_CDB);
}

}  // namespace
}  // namespace sim::testing
