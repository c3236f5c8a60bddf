// System time of the kernel stand-in: a clock and a time zone that the harness sets.
#pragma once

#include "platform/nt.h"

struct TIME_FIELDS {
  SHORT Year;  // 1601...
  SHORT Month;  // 1..12
  SHORT Day;  // 1..31
  SHORT Hour;
  SHORT Minute;
  SHORT Second;
  SHORT Milliseconds;
  SHORT Weekday;  // 0 = Sunday
};
using PTIME_FIELDS = TIME_FIELDS*;

// 100-nanosecond intervals since 1 January 1601, UTC.
void KeQuerySystemTime(PLARGE_INTEGER currentTime);
// Applies the harness's time-zone bias (local = system - bias).
void ExSystemTimeToLocalTime(PLARGE_INTEGER systemTime, PLARGE_INTEGER localTime);
void RtlTimeToTimeFields(PLARGE_INTEGER time, PTIME_FIELDS timeFields);
// Inverse of RtlTimeToTimeFields; FALSE for fields out of range.
BOOLEAN RtlTimeFieldsToTime(PTIME_FIELDS timeFields, PLARGE_INTEGER time);
