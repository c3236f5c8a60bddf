// The registry: an in-memory hive of keys and values that the harness fills, read through handles.
#include <map>
#include <mutex>
#include <unordered_map>

#include "platform/src/internal.h"

namespace {

// A value keeps its registry type beside raw bytes; the string and DWORD setters below produce
// those bytes, and queries copy them out unchanged.
struct RegistryValue {
  ULONG Type;
  std::vector<UCHAR> Data;
};

// Keyed by folded full path; values keyed by folded name.
using RegistryKey = std::map<std::u16string, RegistryValue>;

// An open key remembers only its folded path, not the key, so a key deleted or reset while open
// makes later queries return STATUS_OBJECT_NAME_NOT_FOUND rather than failing on the handle.
struct KeyHandle {
  std::u16string Path;  // folded
};

struct HandleRecord {
  // Set by AbandonRegistryHandles; ReportRegistryHandles skips such handles.
  bool Abandoned;
};

constexpr NTSTATUS STATUS_INVALID_HANDLE_VALUE = MakeStatus(0xC0000008);

// One mutex guards both keys and openHandles; each routine below that touches them holds it for
// its whole body.
std::mutex registryMutex;
std::map<std::u16string, RegistryKey> keys;
std::unordered_map<KeyHandle*, HandleRecord> openHandles;

// Strips trailing backslashes before folding, so "\A\B\" and "\A\B" name the same key; a path of
// only backslashes becomes empty.
std::u16string TrimmedPath(std::u16string_view path) {
  while (!path.empty() && path.back() == u'\\') path.remove_suffix(1);
  return standin::internal::FoldName(path);
}

// Creates the key and every key above it, so that parents can be opened too.
RegistryKey& CreateKey(std::u16string_view keyPath) {
  const std::u16string path = TrimmedPath(keyPath);
  // The search starts at index 1 so a leading backslash does not create an empty-named key: for
  // "\A\B\C" this adds "\A" and "\A\B" (try_emplace leaves existing keys and their values alone),
  // then keys[path] makes "\A\B\C".
  for (std::size_t slash = path.find(u'\\', 1); slash != std::u16string::npos; slash = path.find(u'\\', slash + 1)) {
    keys.try_emplace(path.substr(0, slash));
  }
  return keys[path];
}

// A handle counts only while it is in openHandles, so a closed handle or any pointer not returned
// by ZwOpenKey is never dereferenced.
KeyHandle* RequireHandle(HANDLE handle) {
  auto* key = static_cast<KeyHandle*>(handle);
  return openHandles.count(key) ? key : nullptr;
}

void FillPartialInformation(const RegistryValue& value, PVOID buffer, ULONG length) {
  auto* info = static_cast<PUCHAR>(buffer);
  // The three ULONGs are, in order, the title index (always 0), the value type and the data length
  // in bytes.
  const ULONG header[3] = {0, value.Type, static_cast<ULONG>(value.Data.size())};
  std::memcpy(info, header, sizeof header);
  // Data is copied only when all of it fits; a shorter buffer gets the header alone, from which
  // the caller can read the data length.
  if (length >= KEY_VALUE_PARTIAL_INFORMATION_HEADER + value.Data.size() && !value.Data.empty()) {
    std::memcpy(info + KEY_VALUE_PARTIAL_INFORMATION_HEADER, value.Data.data(), value.Data.size());
  }
}

}  // namespace

NTSTATUS ZwOpenKey(PHANDLE keyHandle, ACCESS_MASK, POBJECT_ATTRIBUTES objectAttributes, CallSite where) {
  standin::internal::RequireIrql(PASSIVE_LEVEL, "ZwOpenKey", where);
  *keyHandle = nullptr;
  const std::u16string path = TrimmedPath(standin::internal::FromUnicodeString(objectAttributes->ObjectName));
  std::lock_guard lock(registryMutex);
  // Only keys the harness made can be opened; nothing here creates one.
  if (!keys.count(path)) return STATUS_OBJECT_NAME_NOT_FOUND;
  auto* handle = new KeyHandle{path};
  openHandles[handle] = HandleRecord{false};
  *keyHandle = handle;
  return STATUS_SUCCESS;
}

NTSTATUS ZwQueryValueKey(HANDLE keyHandle, PUNICODE_STRING valueName, KEY_VALUE_INFORMATION_CLASS infoClass,
                         PVOID keyValueInformation, ULONG length, PULONG resultLength, CallSite where) {
  standin::internal::RequireIrql(PASSIVE_LEVEL, "ZwQueryValueKey", where);
  std::lock_guard lock(registryMutex);
  KeyHandle* handle = RequireHandle(keyHandle);
  if (!handle) return STATUS_INVALID_HANDLE_VALUE;
  if (infoClass != KeyValuePartialInformation) return STATUS_INVALID_PARAMETER;
  auto key = keys.find(handle->Path);
  if (key == keys.end()) return STATUS_OBJECT_NAME_NOT_FOUND;
  // The value name is folded the same way as the stored names before the lookup.
  auto value = key->second.find(standin::internal::FoldName(standin::internal::FromUnicodeString(valueName)));
  if (value == key->second.end()) return STATUS_OBJECT_NAME_NOT_FOUND;
  const SIZE_T required = KEY_VALUE_PARTIAL_INFORMATION_HEADER + value->second.Data.size();
  *resultLength = static_cast<ULONG>(required);
  if (length < KEY_VALUE_PARTIAL_INFORMATION_HEADER) return STATUS_BUFFER_TOO_SMALL;
  FillPartialInformation(value->second, keyValueInformation, length);
  // A buffer at least as large as the header but smaller than required gets the header only, with
  // STATUS_BUFFER_OVERFLOW.
  return length < required ? STATUS_BUFFER_OVERFLOW : STATUS_SUCCESS;
}

NTSTATUS ZwClose(HANDLE handle, CallSite where) {
  standin::internal::RequireIrql(PASSIVE_LEVEL, "ZwClose", where);
  std::lock_guard lock(registryMutex);
  KeyHandle* key = RequireHandle(handle);
  if (!key) return STATUS_INVALID_HANDLE_VALUE;
  // Erased before delete, so a second ZwClose on the same pointer fails the lookup and returns
  // STATUS_INVALID_HANDLE_VALUE.
  openHandles.erase(key);
  delete key;
  return STATUS_SUCCESS;
}

namespace standin {

void SetRegistryValue(std::u16string_view keyPath, std::u16string_view valueName, ULONG type,
                      const std::vector<UCHAR>& data) {
  std::lock_guard lock(registryMutex);
  // Creates the key and its parents if needed and replaces any value with the same folded name.
  CreateKey(keyPath)[internal::FoldName(valueName)] = RegistryValue{type, data};
}

void SetRegistryString(std::u16string_view keyPath, std::u16string_view valueName, std::u16string_view value) {
  // One extra zeroed unit keeps the terminator in the data, so "ab" stores 6 bytes.
  std::vector<UCHAR> data((value.size() + 1) * sizeof(WCHAR), 0);
  std::memcpy(data.data(), value.data(), value.size() * sizeof(WCHAR));
  SetRegistryValue(keyPath, valueName, REG_SZ, data);
}

void SetRegistryDword(std::u16string_view keyPath, std::u16string_view valueName, ULONG value) {
  std::vector<UCHAR> data(sizeof(ULONG));
  // Bytes are written least significant first whatever the host order, so 0x01020304 is stored as
  // 04 03 02 01.
  for (std::size_t i = 0; i < data.size(); ++i) data[i] = static_cast<UCHAR>(value >> (8 * i));
  SetRegistryValue(keyPath, valueName, REG_DWORD, data);
}

void DeleteRegistryKey(std::u16string_view keyPath) {
  const std::u16string path = TrimmedPath(keyPath);
  std::lock_guard lock(registryMutex);
  for (auto key = keys.begin(); key != keys.end();) {
    // The backslash check removes "\A\B\C" with "\A\B" but keeps the sibling "\A\BC"; open handles
    // on removed keys stay valid and their queries then find no key.
    const bool below = key->first.size() > path.size() && key->first.starts_with(path) &&
                       key->first[path.size()] == u'\\';
    key = (key->first == path || below) ? keys.erase(key) : std::next(key);
  }
}

}  // namespace standin

namespace standin::internal {

void ResetRegistry() {
  std::lock_guard lock(registryMutex);
  // Only keys are cleared; open handles stay in openHandles and are still reported.
  keys.clear();
}

void ReportRegistryHandles(std::vector<std::string>& lines) {
  std::lock_guard lock(registryMutex);
  std::size_t count = 0;
  // Handles marked earlier are skipped, so only handles opened since the last
  // AbandonRegistryHandles are counted.
  for (const auto& [handle, record] : openHandles) count += record.Abandoned ? 0U : 1U;
  if (count) lines.push_back(Count(count, "registry handle", "registry handles"));
}

void AbandonRegistryHandles() {
  std::lock_guard lock(registryMutex);
  // Marks only the handles open now; ones opened afterwards are counted again.
  for (auto& [handle, record] : openHandles) record.Abandoned = true;
}

}  // namespace standin::internal
