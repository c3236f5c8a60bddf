// Every key request leaves no key behind in the request's system buffer, whatever the operation
// answers: the masked key together with the mask kept in the device record would give the key
// away once the buffer is freed and reused.
#include "tests/control/control_test_support.h"

namespace controltest {
namespace {

using sim::Personality;

class KeyWipeTest : public ControlTest {
 protected:
  // Sends code with record as the whole system buffer (inputLength bytes of it as input) and
  // returns the buffer as the filter left it.
  Bytes SendAndKeepBuffer(ULONG code, Bytes record, ULONG inputLength) {
    sim::DeviceControlCaller caller;
    caller.Send(sim::ControlTarget::Of(Stack().FilterDevice()), IRP_MJ_DEVICE_CONTROL, 0,
                [&](PIRP irp, PIO_STACK_LOCATION location) {
                  irp->AssociatedIrp.SystemBuffer = record.data();
                  location->Parameters.DeviceIoControl.InputBufferLength = inputLength;
                  location->Parameters.DeviceIoControl.OutputBufferLength = 0;
                  location->Parameters.DeviceIoControl.IoControlCode = code;
                });
    return record;
  }
};

enum class Start { Undetermined, Plain, Locked };

struct WipeCase {
  const char* Name;
  Start State;
  ULONG Code;
  Bytes Record;
  ULONG KeyOffset;
  ULONG InputLength;  // 0: the whole record
};

TEST_F(KeyWipeTest, RefusedAndAcceptedKeyRequestsLeaveNoKeyInTheSystemBuffer) {
  const Key masked = KEY_B;  // any bytes: the filter's mask is zero, so these are the key itself
  const WipeCase cases[] = {
      {"unlock, plain medium", Start::Plain, IOCTL_CRYPTVOL_UNLOCK, KeyRequest(masked), KEY_REQUEST_MASKED_KEY, 0},
      {"unlock, bad size", Start::Locked, IOCTL_CRYPTVOL_UNLOCK, KeyRequest(masked, 41), KEY_REQUEST_MASKED_KEY, 0},
      {"unlock, bad key length", Start::Locked, IOCTL_CRYPTVOL_UNLOCK, KeyRequest(masked, KEY_REQUEST_BYTES, 16),
       KEY_REQUEST_MASKED_KEY, 0},
      {"unlock, short record", Start::Locked, IOCTL_CRYPTVOL_UNLOCK, KeyRequest(masked), KEY_REQUEST_MASKED_KEY, 20},
      {"unlock, wrong key", Start::Locked, IOCTL_CRYPTVOL_UNLOCK, KeyRequest(masked), KEY_REQUEST_MASKED_KEY, 0},
      {"unlock, right key", Start::Locked, IOCTL_CRYPTVOL_UNLOCK, KeyRequest(Key128(KEY_A)), KEY_REQUEST_MASKED_KEY, 0},
      {"erase, bad size", Start::Locked, IOCTL_CRYPTVOL_ERASE_VOLUME, KeyRequest(masked, 7), KEY_REQUEST_MASKED_KEY, 0},
      {"erase, undetermined", Start::Undetermined, IOCTL_CRYPTVOL_ERASE_VOLUME, KeyRequest(masked),
       KEY_REQUEST_MASKED_KEY, 0},
      {"erase, plain medium", Start::Plain, IOCTL_CRYPTVOL_ERASE_VOLUME, KeyRequest(masked), KEY_REQUEST_MASKED_KEY, 0},
      {"create, locked medium", Start::Locked, IOCTL_CRYPTVOL_CREATE_VOLUME, CreateRequest(masked, KEY_SIZE_CODE_256),
       CREATE_REQUEST_MASKED_KEY, 0},
      {"create, undetermined", Start::Undetermined, IOCTL_CRYPTVOL_CREATE_VOLUME,
       CreateRequest(masked, KEY_SIZE_CODE_256), CREATE_REQUEST_MASKED_KEY, 0},
      {"create, key size code 3", Start::Plain, IOCTL_CRYPTVOL_CREATE_VOLUME, CreateRequest(masked, 3),
       CREATE_REQUEST_MASKED_KEY, 0},
      {"create, bad size", Start::Plain, IOCTL_CRYPTVOL_CREATE_VOLUME, CreateRequest(masked, KEY_SIZE_CODE_128, 40),
       CREATE_REQUEST_MASKED_KEY, 0},
      {"create, 128-bit key", Start::Plain, IOCTL_CRYPTVOL_CREATE_VOLUME, CreateRequest(masked, KEY_SIZE_CODE_128),
       CREATE_REQUEST_MASKED_KEY, 0},
  };
  for (const WipeCase& c : cases) {
    SCOPED_TRACE(c.Name);
    Build({Personality::RemovableDisk, 1024, 0});
    if (c.State != Start::Undetermined) HostMeetsMedium();
    if (c.State == Start::Locked) {
      ASSERT_EQ(Management().Create(Key128(KEY_A), 128), STATUS_SUCCESS);
      ASSERT_EQ(Management().Lock(), STATUS_SUCCESS);
    }
    const ULONG input = c.InputLength ? c.InputLength : static_cast<ULONG>(c.Record.size());
    const Bytes after = SendAndKeepBuffer(c.Code, c.Record, input);
    const ULONG keyEnd = std::min<ULONG>(c.KeyOffset + KEY_BUFFER_BYTES, input);
    for (ULONG i = c.KeyOffset; i < keyEnd; ++i) {
      EXPECT_EQ(after[i], 0) << "key byte " << (i - c.KeyOffset) << " left in the buffer";
    }
    // The fields in front of the key are the caller's as they were.
    EXPECT_TRUE(std::equal(after.begin(), after.begin() + c.KeyOffset, c.Record.begin()));
  }
}

}  // namespace
}  // namespace controltest
