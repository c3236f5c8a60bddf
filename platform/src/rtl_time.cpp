// The clock, the time-zone bias and conversion between system time and calendar fields.
//
// The clock stands still until the harness sets it, so that runs are reproducible.
#include <atomic>

#include "platform/src/internal.h"

namespace {

// Ticks are 100-nanosecond units, so TICKS_PER_DAY is 864,000,000,000.
constexpr LONGLONG TICKS_PER_MILLISECOND = 10'000;
constexpr LONGLONG TICKS_PER_SECOND = 1000 * TICKS_PER_MILLISECOND;
constexpr LONGLONG TICKS_PER_DAY = 86'400 * TICKS_PER_SECOND;
// Days from 1601-01-01 to the 0000-03-01 origin of the civil calendar arithmetic below.
constexpr LONGLONG DAYS_FROM_CIVIL_ORIGIN_TO_1601 = 584'694;
constexpr SHORT WEEKDAY_OF_1601_01_01 = 1;  // a Monday
constexpr TIME_FIELDS DEFAULT_TIME{2026, 1, 1, 0, 0, 0, 0, 0};

// Both are atomic so any thread may set or read them without taking a lock.
std::atomic<LONGLONG> systemTime{0};
std::atomic<LONGLONG> timeZoneBias{0};

// Days since 0000-03-01 of the proleptic Gregorian calendar (years start in March, so the leap
// day is the last day of a year).
LONGLONG DaysFromCivil(LONGLONG year, LONGLONG month, LONGLONG day) {
  // January and February count as the last months of the previous year. Trace for 1601-01-01: year
  // becomes 1600, era 4, yearOfEra 0, dayOfYear (153 * 10 + 2) / 5 = 306, giving 4 * 146,097 + 306
  // = 584,694, the constant above.
  year -= month <= 2 ? 1 : 0;
  const LONGLONG era = year / 400;
  const LONGLONG yearOfEra = year - era * 400;
  const LONGLONG dayOfYear = (153 * (month + (month > 2 ? -3 : 9)) + 2) / 5 + day - 1;
  const LONGLONG dayOfEra = yearOfEra * 365 + yearOfEra / 4 - yearOfEra / 100 + dayOfYear;
  return era * 146'097 + dayOfEra;
}

void CivilFromDays(LONGLONG days, TIME_FIELDS& fields) {
  // Inverse of DaysFromCivil. Trace for 584,694: era 4, dayOfEra 306, yearOfEra 0, shiftedMonth (5
  // * 306 + 2) / 153 = 10, so month 1, year 1600 + 1 = 1601, day 306 - 306 + 1 = 1.
  const LONGLONG era = days / 146'097;
  const LONGLONG dayOfEra = days - era * 146'097;
  const LONGLONG yearOfEra = (dayOfEra - dayOfEra / 1460 + dayOfEra / 36'524 - dayOfEra / 146'096) / 365;
  const LONGLONG dayOfYear = dayOfEra - (365 * yearOfEra + yearOfEra / 4 - yearOfEra / 100);
  const LONGLONG shiftedMonth = (5 * dayOfYear + 2) / 153;
  const LONGLONG month = shiftedMonth < 10 ? shiftedMonth + 3 : shiftedMonth - 9;
  fields.Year = static_cast<SHORT>(yearOfEra + era * 400 + (month <= 2 ? 1 : 0));
  fields.Month = static_cast<SHORT>(month);
  fields.Day = static_cast<SHORT>(dayOfYear - (153 * shiftedMonth + 2) / 5 + 1);
}

bool IsLeapYear(LONGLONG year) { return (year % 4 == 0 && year % 100 != 0) || year % 400 == 0; }

LONGLONG DaysInMonth(LONGLONG year, LONGLONG month) {
  constexpr LONGLONG DAYS[12] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  return month == 2 && IsLeapYear(year) ? 29 : DAYS[month - 1];
}

}  // namespace

void KeQuerySystemTime(PLARGE_INTEGER currentTime) { currentTime->QuadPart = systemTime.load(); }

void ExSystemTimeToLocalTime(PLARGE_INTEGER systemTimeValue, PLARGE_INTEGER localTime) {
  // The bias is in ticks and subtracted, so a bias of 36,000,000,000 (one hour) makes local time
  // one hour earlier than system time.
  localTime->QuadPart = systemTimeValue->QuadPart - timeZoneBias.load();
}

void RtlTimeToTimeFields(PLARGE_INTEGER time, PTIME_FIELDS timeFields) {
  // Negative times clamp to zero, the first instant of the epoch.
  const LONGLONG ticks = time->QuadPart < 0 ? 0 : time->QuadPart;
  const LONGLONG days = ticks / TICKS_PER_DAY;
  LONGLONG rest = ticks % TICKS_PER_DAY;
  CivilFromDays(days + DAYS_FROM_CIVIL_ORIGIN_TO_1601, *timeFields);
  timeFields->Hour = static_cast<SHORT>(rest / (3600 * TICKS_PER_SECOND));
  rest %= 3600 * TICKS_PER_SECOND;
  timeFields->Minute = static_cast<SHORT>(rest / (60 * TICKS_PER_SECOND));
  rest %= 60 * TICKS_PER_SECOND;
  timeFields->Second = static_cast<SHORT>(rest / TICKS_PER_SECOND);
  timeFields->Milliseconds = static_cast<SHORT>(rest % TICKS_PER_SECOND / TICKS_PER_MILLISECOND);
  // Day 0 is a Monday and yields 1; six days later (6 + 1) % 7 gives 0, a Sunday.
  timeFields->Weekday = static_cast<SHORT>((days + WEEKDAY_OF_1601_01_01) % 7);
}

BOOLEAN RtlTimeFieldsToTime(PTIME_FIELDS timeFields, PLARGE_INTEGER time) {
  const TIME_FIELDS& f = *timeFields;
  // Years below 1601 would give negative ticks; the day check through DaysInMonth lets February 29
  // pass only in leap years. Weekday is neither checked nor used.
  if (f.Year < 1601 || f.Month < 1 || f.Month > 12 || f.Day < 1 || f.Day > DaysInMonth(f.Year, f.Month) ||
      f.Hour < 0 || f.Hour > 23 || f.Minute < 0 || f.Minute > 59 || f.Second < 0 || f.Second > 59 ||
      f.Milliseconds < 0 || f.Milliseconds > 999) {
    return FALSE;
  }
  const LONGLONG days = DaysFromCivil(f.Year, f.Month, f.Day) - DAYS_FROM_CIVIL_ORIGIN_TO_1601;
  time->QuadPart = days * TICKS_PER_DAY + ((f.Hour * 60LL + f.Minute) * 60 + f.Second) * TICKS_PER_SECOND +
                   f.Milliseconds * TICKS_PER_MILLISECOND;
  return TRUE;
}

namespace standin {

// Takes the raw tick count with no check.
void SetSystemTime(LONGLONG time) { systemTime = time; }

void SetSystemTime(const TIME_FIELDS& utc) {
  TIME_FIELDS fields = utc;
  LARGE_INTEGER time;
  // Invalid fields given by the harness stop the run instead of setting a wrong clock.
  if (!RtlTimeFieldsToTime(&fields, &time)) BugCheck(IRQL_NOT_LESS_OR_EQUAL, "SetSystemTime with invalid time fields");
  systemTime = time.QuadPart;
}

void SetTimeZoneBias(LONGLONG bias) { timeZoneBias = bias; }

}  // namespace standin

namespace standin::internal {

// Restores the fixed default time and a zero bias so each run starts from the same clock.
void ResetClock() {
  SetSystemTime(DEFAULT_TIME);
  timeZoneBias = 0;
}

}  // namespace standin::internal
