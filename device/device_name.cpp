// Builds the filter's device and link names without a formatting library: the only variable part
// is the two-digit hexadecimal instance number.
#include "device/device_name.h"

namespace {

constexpr WCHAR HEX_DIGITS[] = u"0123456789ABCDEF";

// Appends the NUL-terminated text at position; returns the new position. Never writes past the
// last unit, which is kept for the terminating zero.
ULONG AppendText(FilterNameBuffer& buffer, ULONG position, PCWSTR text) {
  for (ULONG i = 0; text[i] != 0 && position < FILTER_NAME_UNITS - 1; ++i) {
    buffer[position++] = text[i];
  }
  buffer[position] = 0;
  return position;
}

}  // namespace

void FormatFilterName(FilterNameBuffer& shortName, ULONG instance) {
  const WCHAR digits[] = {HEX_DIGITS[(instance >> 4) & 0xF], HEX_DIGITS[instance & 0xF], 0};
  ULONG position = AppendText(shortName, 0, FILTER_NAME_BASE);
  AppendText(shortName, position, digits);
}

void BuildPrefixedName(FilterNameBuffer& fullName, PCWSTR prefix, const FilterNameBuffer& shortName) {
  ULONG position = AppendText(fullName, 0, prefix);
  AppendText(fullName, position, shortName);
}

void BuildFilterNames(FilterNames& names, ULONG instance) {
  FormatFilterName(names.ShortName, instance);
  BuildPrefixedName(names.DeviceName, DEVICE_NAME_PREFIX, names.ShortName);
  BuildPrefixedName(names.LinkName, DOS_DEVICES_PREFIX, names.ShortName);
}
