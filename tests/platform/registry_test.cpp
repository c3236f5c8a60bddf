// The registry: opening keys by path, value queries and their size answers, handle tracking.
#include <vector>

#include "platform/wdm.h"
#include "tests/support/platform_fixture.h"

namespace {

constexpr char16_t LANGUAGE_KEY[] = u"\\REGISTRY\\MACHINE\\SYSTEM\\CurrentControlSet\\Control\\Nls\\Language";

class RegistryTest : public PlatformTest {
 protected:
  // Opens path for KEY_READ, case-insensitively, as a kernel handle with no root directory;
  // ZwOpenKey writes the handle.
  NTSTATUS Open(const char16_t* path, HANDLE* handle) {
    UNICODE_STRING name;
    RtlInitUnicodeString(&name, path);
    OBJECT_ATTRIBUTES attributes;
    InitializeObjectAttributes(&attributes, &name, OBJ_CASE_INSENSITIVE | OBJ_KERNEL_HANDLE, nullptr, nullptr);
    return ZwOpenKey(handle, KEY_READ, &attributes);
  }
  // Always asks for KeyValuePartialInformation and offers the whole vector as the buffer; needed
  // receives the size of the full answer.
  NTSTATUS Query(HANDLE handle, const char16_t* value, std::vector<UCHAR>& buffer, ULONG* needed) {
    UNICODE_STRING name;
    RtlInitUnicodeString(&name, value);
    return ZwQueryValueKey(handle, &name, KeyValuePartialInformation, buffer.data(),
                           static_cast<ULONG>(buffer.size()), needed);
  }
};

TEST_F(RegistryTest, QueryAnswersDependOnTheBufferSize) {
  standin::SetRegistryString(LANGUAGE_KEY, u"Default", u"0407");  // 10 bytes with the terminating zero
  HANDLE key = nullptr;
  ASSERT_EQ(Open(LANGUAGE_KEY, &key), STATUS_SUCCESS);
  struct Case {
    ULONG Length;
    NTSTATUS Expected;
  };
  // Worked numbers: the data is 10 bytes and the header 12, so needed is 22. Below 12 bytes
  // nothing fits (too small), 12 to 21 bytes take the header but not the data (overflow), and 22
  // or more take both.
  for (const Case& c : {Case{0, STATUS_BUFFER_TOO_SMALL}, Case{11, STATUS_BUFFER_TOO_SMALL},
                        Case{12, STATUS_BUFFER_OVERFLOW}, Case{21, STATUS_BUFFER_OVERFLOW}, Case{22, STATUS_SUCCESS},
                        Case{64, STATUS_SUCCESS}}) {
    SCOPED_TRACE(c.Length);
    std::vector<UCHAR> buffer(c.Length, 0xEE);
    ULONG needed = 0;
    EXPECT_EQ(Query(key, u"Default", buffer, &needed), c.Expected);
    EXPECT_EQ(needed, 22U);
    if (c.Expected == STATUS_BUFFER_TOO_SMALL) continue;
    KEY_VALUE_PARTIAL_INFORMATION header;
    // The header is copied out rather than read through a cast of the byte buffer.
    std::memcpy(&header, buffer.data(), KEY_VALUE_PARTIAL_INFORMATION_HEADER);
    EXPECT_EQ(header.Type, REG_SZ);
    // Even on overflow, the header gives the full data length.
    EXPECT_EQ(header.DataLength, 10U);
    if (c.Expected == STATUS_SUCCESS) {
      const UCHAR expected[10] = {'0', 0, '4', 0, '0', 0, '7', 0, 0, 0};
      // The data follows the 12-byte header: "0407" in UTF-16 little-endian, then its terminator.
      EXPECT_TRUE(RtlEqualMemory(buffer.data() + 12, expected, sizeof expected));
    }
  }
  EXPECT_EQ(ZwClose(key), STATUS_SUCCESS);
}

TEST_F(RegistryTest, KeysAndValuesAreFoundWithoutRegardToCase) {
  standin::SetRegistryDword(LANGUAGE_KEY, u"Default", 0x0409);
  HANDLE key = nullptr;
  ASSERT_EQ(Open(u"\\registry\\machine\\system\\currentcontrolset\\control\\nls\\LANGUAGE", &key), STATUS_SUCCESS);
  std::vector<UCHAR> buffer(16);
  ULONG needed = 0;
  EXPECT_EQ(Query(key, u"DEFAULT", buffer, &needed), STATUS_SUCCESS);
  // Byte 4 is the low byte of Type; bytes 12 and 13 are the two low bytes of the DWORD.
  EXPECT_EQ(buffer[4], REG_DWORD);
  EXPECT_EQ(buffer[12] | buffer[13] << 8, 0x0409);
  EXPECT_EQ(Query(key, u"Missing", buffer, &needed), STATUS_OBJECT_NAME_NOT_FOUND);
  ZwClose(key);
}

TEST_F(RegistryTest, ParentKeysExistAndDeletedKeysDoNot) {
  // Setting the value also creates every key above it.
  standin::SetRegistryDword(LANGUAGE_KEY, u"Default", 1);
  HANDLE key = nullptr;
  ASSERT_EQ(Open(u"\\REGISTRY\\MACHINE\\SYSTEM\\CurrentControlSet\\Control\\Nls", &key), STATUS_SUCCESS);
  ZwClose(key);
  // Deleting Nls also removes its Language subkey but leaves Control in place.
  standin::DeleteRegistryKey(u"\\REGISTRY\\MACHINE\\SYSTEM\\CurrentControlSet\\Control\\Nls");
  EXPECT_EQ(Open(LANGUAGE_KEY, &key), STATUS_OBJECT_NAME_NOT_FOUND);
  // key still held the handle closed above, so the failed open must have written null.
  EXPECT_EQ(key, nullptr);
  ASSERT_EQ(Open(u"\\REGISTRY\\MACHINE\\SYSTEM\\CurrentControlSet\\Control", &key), STATUS_SUCCESS);
  ZwClose(key);
}

TEST_F(RegistryTest, ResetWorldEmptiesTheHive) {
  standin::SetRegistryDword(LANGUAGE_KEY, u"Default", 1);
  standin::ResetWorld();
  HANDLE key = nullptr;
  EXPECT_EQ(Open(LANGUAGE_KEY, &key), STATUS_OBJECT_NAME_NOT_FOUND);
}

TEST_F(RegistryTest, OpenHandlesAreReportedAndCloseOnlyOnce) {
  standin::SetRegistryDword(LANGUAGE_KEY, u"Default", 1);
  HANDLE key = nullptr;
  ASSERT_EQ(Open(LANGUAGE_KEY, &key), STATUS_SUCCESS);
  EXPECT_EQ(standin::LeakReport(), "1 registry handle");
  EXPECT_EQ(ZwClose(key), STATUS_SUCCESS);
  // A closed handle is no longer tracked, so closing it again fails.
  EXPECT_NE(ZwClose(key), STATUS_SUCCESS);
  EXPECT_EQ(standin::LeakReport(), "");
}

}  // namespace
