// The named-object namespace: one case-insensitive space of full names ("\Device\X",
// "\DosDevices\X", "\Driver\X") holding devices, drivers and symbolic links.
#include <map>
#include <mutex>

#include "platform/src/internal.h"

namespace {

// A device has Object set and IsDevice true, and a driver has Object set and IsDevice false. A
// link has Object null and its target in LinkTarget, which is stored as given and folded only when
// resolved.
struct NameEntry {
  const void* Object;       // device or driver object; null for a link
  bool IsDevice;
  std::u16string LinkTarget;  // full name the link points at
};

// Links may point at links; a chain longer than this is treated as broken.
constexpr int MAX_LINK_DEPTH = 8;

std::mutex nameMutex;
// Keys are FoldName results, so names that differ only in ASCII case share one entry.
std::map<std::u16string, NameEntry> names;  // keyed by folded name

NTSTATUS Insert(std::u16string_view name, NameEntry entry) {
  if (name.empty()) return STATUS_OBJECT_NAME_INVALID;
  std::lock_guard lock(nameMutex);
  // try_emplace leaves an existing entry untouched. A duplicate name, case ignored, gets
  // STATUS_OBJECT_NAME_COLLISION.
  const bool inserted = names.try_emplace(standin::internal::FoldName(name), std::move(entry)).second;
  return inserted ? STATUS_SUCCESS : STATUS_OBJECT_NAME_COLLISION;
}

}  // namespace

namespace standin::internal {

std::u16string FoldName(std::u16string_view name) {
  std::u16string folded(name);
  for (auto& c : folded) {
    // Only ASCII letters are folded. Every other code unit stays as it is.
    if (c >= u'a' && c <= u'z') c = static_cast<char16_t>(c - u'a' + u'A');
  }
  return folded;
}

std::u16string FromUnicodeString(PCUNICODE_STRING text) {
  if (!text || !text->Buffer) return {};
  // Length counts bytes, so it is halved to get code units. A null string or buffer gives an empty
  // name, which Insert refuses.
  return std::u16string(text->Buffer, text->Length / sizeof(WCHAR));
}

NTSTATUS RegisterDeviceName(std::u16string_view name, PDEVICE_OBJECT device) {
  return Insert(name, NameEntry{device, true, {}});
}

NTSTATUS RegisterDriverName(std::u16string_view name, PDRIVER_OBJECT driver) {
  return Insert(name, NameEntry{driver, false, {}});
}

NTSTATUS RegisterLink(std::u16string_view link, std::u16string_view target) {
  return Insert(link, NameEntry{nullptr, false, std::u16string(target)});
}

NTSTATUS RemoveLink(std::u16string_view link) {
  std::lock_guard lock(nameMutex);
  auto found = names.find(FoldName(link));
  // An entry with an object, a device or a driver, is reported as not found rather than removed.
  if (found == names.end() || found->second.Object) return STATUS_OBJECT_NAME_NOT_FOUND;
  names.erase(found);
  return STATUS_SUCCESS;
}

void RemoveObjectName(std::u16string_view name, const void* object) {
  std::lock_guard lock(nameMutex);
  auto found = names.find(FoldName(name));
  // Erases only while the name still belongs to this object, so a name that another object has
  // since taken is kept.
  if (found != names.end() && found->second.Object == object) names.erase(found);
}

PDEVICE_OBJECT ResolveDeviceName(std::u16string_view name) {
  std::lock_guard lock(nameMutex);
  std::u16string current = FoldName(name);
  // Allows MAX_LINK_DEPTH + 1 lookups. A link to a link to a device resolves on the third pass,
  // and a cycle ends at the bound with null.
  for (int depth = 0; depth <= MAX_LINK_DEPTH; ++depth) {
    auto found = names.find(current);
    if (found == names.end()) return nullptr;
    const NameEntry& entry = found->second;
    // A name that resolves to a driver yields null, not a device.
    if (entry.Object) return entry.IsDevice ? static_cast<PDEVICE_OBJECT>(const_cast<void*>(entry.Object)) : nullptr;
    current = FoldName(entry.LinkTarget);
  }
  return nullptr;
}

void ResetNames() {
  std::lock_guard lock(nameMutex);
  names.clear();
}

}  // namespace standin::internal

namespace standin {

bool ObjectNameExists(std::u16string_view name) {
  std::lock_guard lock(nameMutex);
  return names.count(internal::FoldName(name)) != 0;
}

}  // namespace standin

NTSTATUS IoCreateSymbolicLink(PUNICODE_STRING symbolicLinkName, PUNICODE_STRING deviceName, CallSite where) {
  using namespace standin::internal;
  RequireIrql(PASSIVE_LEVEL, "IoCreateSymbolicLink", where);
  // An injected failure returns before either name is read.
  const NTSTATUS injected = InjectedFailure(standin::Allocation::SymbolicLink);
  if (!NT_SUCCESS(injected)) return injected;
  return RegisterLink(FromUnicodeString(symbolicLinkName), FromUnicodeString(deviceName));
}

NTSTATUS IoDeleteSymbolicLink(PUNICODE_STRING symbolicLinkName, CallSite where) {
  standin::internal::RequireIrql(PASSIVE_LEVEL, "IoDeleteSymbolicLink", where);
  return standin::internal::RemoveLink(standin::internal::FromUnicodeString(symbolicLinkName));
}
