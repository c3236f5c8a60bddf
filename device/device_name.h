// Names of the filter's device objects: "Tarnwall_Filter_" followed by the instance number as two
// upper-case hexadecimal digits, published as "\Device\<name>" and "\DosDevices\<name>".
#pragma once

#include "platform/wdm.h"

// Every name is built in a fixed buffer of this many UTF-16 units, terminating zero included.
constexpr ULONG FILTER_NAME_UNITS = 80;
// Instances 0x00 to 0x3F: at most this many filter devices exist at once.
constexpr ULONG MAX_FILTER_INSTANCES = 64;

constexpr WCHAR FILTER_NAME_BASE[] = u"Tarnwall_Filter_";
constexpr WCHAR DEVICE_NAME_PREFIX[] = u"\\Device\\";
constexpr WCHAR DOS_DEVICES_PREFIX[] = u"\\DosDevices\\";

using FilterNameBuffer = WCHAR[FILTER_NAME_UNITS];

// The three forms of one instance's name.
struct FilterNames {
  FilterNameBuffer ShortName;   // "Tarnwall_Filter_XX"
  FilterNameBuffer DeviceName;  // "\Device\Tarnwall_Filter_XX"
  FilterNameBuffer LinkName;    // "\DosDevices\Tarnwall_Filter_XX"
};

// Any IRQL. Writes the short name of instance (its low eight bits as two upper-case hex digits),
// NUL-terminated, into shortName.
void FormatFilterName(FilterNameBuffer& shortName, ULONG instance);

// Any IRQL. Writes prefix followed by shortName into fullName, NUL-terminated; a result longer than
// the buffer is cut at FILTER_NAME_UNITS - 1 units.
void BuildPrefixedName(FilterNameBuffer& fullName, PCWSTR prefix, const FilterNameBuffer& shortName);

// Any IRQL. Fills all three names of instance.
void BuildFilterNames(FilterNames& names, ULONG instance);
