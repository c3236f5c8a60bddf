// The data address of a direct pass-through from an application is a user address: a range that
// does not lie wholly inside the caller's user space is refused with STATUS_INVALID_PARAMETER
// before anything reaches the device, and the memory it names is neither read nor written.
#include <sys/mman.h>

#include "platform/harness.h"
#include "platform/user_range.h"
#include "tests/control/open_medium.h"

namespace controltest {
namespace {

using sim::CdbSize;

constexpr UCHAR CANARY = 0xCC;
constexpr ULONG LENGTH = 512;

// Host pages at a fixed low address standing for memory the caller must not reach. When the host
// cannot place them (the address is taken), the test still runs: a filter that touched the address
// would then fault.
class Canary {
 public:
  explicit Canary(ULONG_PTR address) {
    void* wanted = reinterpret_cast<void*>(address & ~ULONG_PTR{PAGE_SIZE - 1});
    void* got = mmap(wanted, 2 * PAGE_SIZE, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_FIXED_NOREPLACE,
                     -1, 0);
    if (got == wanted) {
      pages_ = static_cast<UCHAR*>(got);
      std::fill_n(pages_, 2 * PAGE_SIZE, CANARY);
    } else if (got != MAP_FAILED) {
      munmap(got, 2 * PAGE_SIZE);
    }
  }
  ~Canary() {
    if (pages_ != nullptr) munmap(pages_, 2 * PAGE_SIZE);
  }
  Canary(const Canary&) = delete;
  Canary& operator=(const Canary&) = delete;

  bool Untouched() const {
    return pages_ == nullptr || std::all_of(pages_, pages_ + 2 * PAGE_SIZE, [](UCHAR b) { return b == CANARY; });
  }

 private:
  UCHAR* pages_ = nullptr;
};

struct AddressCase {
  const char* Name;
  ULONG Address;
  ULONG_PTR CanaryAt;  // where memory outside user space begins under the range, or 0
};

std::vector<AddressCase> OutsideUserSpace() {
  const auto lowest = static_cast<ULONG>(reinterpret_cast<ULONG_PTR>(MM_LOWEST_USER_ADDRESS));
  const auto end = static_cast<ULONG>(MM_USER_PROBE_ADDRESS);
  return {
      {"Below", 0x10000000, 0x10000000},
      {"EndsOneBytePastTheLowestUserAddress", lowest - LENGTH + 1, lowest - LENGTH + 1},
      {"AcrossTheLowerEdge", lowest - LENGTH / 2, lowest - LENGTH / 2},
      {"AcrossTheUpperEdge", end - LENGTH / 2, end},
      {"AtTheProbeAddress", end, end},
      {"Above", 0x80000000, 0},
      {"WrapsPast32Bits", 0xFFFFFF00, 0},
  };
}

class DirectAddressTest : public OpenMediumTest {
 protected:
  // Sends request with its data at `address`, and checks the refusal.
  void ExpectRefused(const AddressCase& at, sim::PassThroughRequest request) {
    SCOPED_TRACE(at.Name);
    Canary canary(at.CanaryAt);
    Device().ClearLog();
    request.UserAddress = at.Address;
    const Bytes before = WholeMedium();
    const sim::PassThroughResult result = Stack().Control().PassThroughDirect(request);
    EXPECT_EQ(result.Status, STATUS_INVALID_PARAMETER);
    EXPECT_TRUE(Device().Irps().empty()) << "nothing reached the device";
    EXPECT_TRUE(canary.Untouched()) << "memory outside the caller's space was written";
    EXPECT_TRUE(WholeMedium() == before);
    EXPECT_EQ(standin::OutstandingMdls(), 0u);
  }
};

sim::PassThroughRequest Request(const sim::Cdb& command, UCHAR direction) {
  sim::PassThroughRequest request;
  request.Command = command;
  request.DataIn = direction;
  request.DataTransferLength = LENGTH;
  return request;
}

TEST_F(DirectAddressTest, MediaEventAnswerIsNeverWrittenOutsideUserSpace) {
  Build({sim::Personality::RemovableDisk, 2048, 0});
  HostMeetsMedium();
  ASSERT_EQ(Management().Create(Key128(KEY_A), 128), STATUS_SUCCESS);
  // The new medium is being announced: the filter answers media-event polls itself.
  for (const AddressCase& at : OutsideUserSpace()) {
    ExpectRefused(at, Request(sim::cdb::GetEventStatusNotification(0x10, LENGTH), SCSI_IOCTL_DATA_IN));
  }
}

TEST_F(DirectAddressTest, ReadsAndWritesOfAnOpenMediumNeverUseMemoryOutsideUserSpace) {
  for (const LayoutCase& layout : LAYOUT_CASES) {
    SCOPED_TRACE(layout.Name);
    BuildOpen(layout);
    for (const AddressCase& at : OutsideUserSpace()) {
      ExpectRefused(at, Request(sim::cdb::Read(CdbSize::Ten, 100, 1), SCSI_IOCTL_DATA_IN));
      ExpectRefused(at, Request(sim::cdb::Write(CdbSize::Ten, 100, 1), SCSI_IOCTL_DATA_OUT));
    }
  }
}

// The edges themselves belong to user space: an unmapped range there is the device's to refuse.
TEST_F(DirectAddressTest, RangesAtTheEdgesOfUserSpaceAreNotRefusedByTheFilter) {
  BuildOpen(LAYOUT_CASES[1]);
  const auto lowest = static_cast<ULONG>(reinterpret_cast<ULONG_PTR>(MM_LOWEST_USER_ADDRESS));
  const auto end = static_cast<ULONG>(MM_USER_PROBE_ADDRESS);
  for (ULONG address : {lowest, end - LENGTH}) {
    sim::PassThroughRequest request = Request(sim::cdb::Read(CdbSize::Ten, 100, 1), SCSI_IOCTL_DATA_IN);
    request.UserAddress = address;
    const sim::PassThroughResult result = Stack().Control().PassThroughDirect(request);
    EXPECT_EQ(result.Status, STATUS_ACCESS_VIOLATION) << std::hex << address;
  }
}

}  // namespace
}  // namespace controltest
