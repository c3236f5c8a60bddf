// Statuses of the filter's own medium operations that the platform headers do not name.
#pragma once

#include "platform/wdm.h"

constexpr NTSTATUS STATUS_UNRECOGNIZED_MEDIA = MakeStatus(0xC0000014);  // no usable format or geometry
constexpr NTSTATUS STATUS_DISK_CORRUPT_ERROR = MakeStatus(0xC0000032);  // the header names an impossible layout
constexpr NTSTATUS STATUS_INVALID_LEVEL = MakeStatus(0xC0000148);       // a wait needed above PASSIVE_LEVEL
