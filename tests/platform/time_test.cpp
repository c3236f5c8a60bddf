// The clock, the time-zone bias and calendar conversion.
#include "platform/wdm.h"
#include "tests/support/platform_fixture.h"

namespace {

using TimeTest = PlatformTest;

constexpr LONGLONG TICKS_PER_SECOND = 10'000'000;
constexpr LONGLONG TICKS_PER_DAY = 86'400 * TICKS_PER_SECOND;

struct DateCase {
  LONGLONG Time;
  TIME_FIELDS Fields;
};

// Days since 1601 counted independently: 1601-01-01 is day 0; 1970-01-01 is day 134774.
const DateCase DATES[] = {
    {0, {1601, 1, 1, 0, 0, 0, 0, 1}},  // a Monday
    {134'774 * TICKS_PER_DAY, {1970, 1, 1, 0, 0, 0, 0, 4}},  // a Thursday
    {(134'774 + 11'016) * TICKS_PER_DAY + (12 * 3600 + 34 * 60 + 56) * TICKS_PER_SECOND + 7'890'000,
     {2000, 2, 29, 12, 34, 56, 789, 2}},  // leap day of a 400-year leap year, a Tuesday
    {(134'774 - 25'508) * TICKS_PER_DAY, {1900, 3, 1, 0, 0, 0, 0, 4}},  // 1900 had no leap day; a Thursday
    {(134'774 + 20'454) * TICKS_PER_DAY - 1, {2025, 12, 31, 23, 59, 59, 999, 3}},
    {(134'774 + 47'541) * TICKS_PER_DAY, {2100, 3, 1, 0, 0, 0, 0, 1}},
};

TEST_F(TimeTest, KnownDatesConvertBothWays) {
  for (const DateCase& c : DATES) {
    SCOPED_TRACE(c.Fields.Year);
    LARGE_INTEGER time;
    time.QuadPart = c.Time;
    TIME_FIELDS fields{};
    RtlTimeToTimeFields(&time, &fields);
    EXPECT_EQ(fields.Year, c.Fields.Year);
    EXPECT_EQ(fields.Month, c.Fields.Month);
    EXPECT_EQ(fields.Day, c.Fields.Day);
    EXPECT_EQ(fields.Hour, c.Fields.Hour);
    EXPECT_EQ(fields.Minute, c.Fields.Minute);
    EXPECT_EQ(fields.Second, c.Fields.Second);
    EXPECT_EQ(fields.Milliseconds, c.Fields.Milliseconds);
    EXPECT_EQ(fields.Weekday, c.Fields.Weekday);
    TIME_FIELDS input = c.Fields;
    LARGE_INTEGER back{};
    ASSERT_TRUE(RtlTimeFieldsToTime(&input, &back));
    EXPECT_EQ(back.QuadPart, c.Time - c.Time % 10'000);  // fields carry milliseconds only
  }
}

TEST_F(TimeTest, FieldsOutOfRangeAreRefused) {
  const TIME_FIELDS invalid[] = {
      {1900, 2, 29, 0, 0, 0, 0, 0}, {2023, 2, 29, 0, 0, 0, 0, 0}, {2024, 13, 1, 0, 0, 0, 0, 0},
      {2024, 4, 31, 0, 0, 0, 0, 0}, {2024, 1, 1, 24, 0, 0, 0, 0}, {1600, 12, 31, 0, 0, 0, 0, 0},
      {2024, 1, 0, 0, 0, 0, 0, 0},  {2024, 1, 1, 0, 60, 0, 0, 0}, {2024, 1, 1, 0, 0, 0, 1000, 0},
  };
  for (TIME_FIELDS fields : invalid) {
    LARGE_INTEGER time{};
    EXPECT_FALSE(RtlTimeFieldsToTime(&fields, &time)) << fields.Year << "-" << fields.Month << "-" << fields.Day;
  }
}

TEST_F(TimeTest, ClockStartsAtNewYear2026AndFollowsTheHarness) {
  LARGE_INTEGER now;
  KeQuerySystemTime(&now);
  TIME_FIELDS fields{};
  RtlTimeToTimeFields(&now, &fields);
  EXPECT_EQ(fields.Year, 2026);
  EXPECT_EQ(fields.Month, 1);
  EXPECT_EQ(fields.Day, 1);
  EXPECT_EQ(fields.Hour, 0);
  EXPECT_EQ(fields.Weekday, 4);
  standin::SetSystemTime(TIME_FIELDS{2031, 7, 14, 9, 30, 0, 0, 0});
  KeQuerySystemTime(&now);
  RtlTimeToTimeFields(&now, &fields);
  EXPECT_EQ(fields.Year, 2031);
  EXPECT_EQ(fields.Minute, 30);
}

// Local time is system time minus the bias: a zone one hour east of UTC has a bias of -1 hour,
// and its local midnight falls on the previous day in UTC.
TEST_F(TimeTest, LocalTimeAppliesTheTimeZoneBias) {
  standin::SetSystemTime(TIME_FIELDS{2026, 3, 1, 23, 30, 0, 0, 0});
  standin::SetTimeZoneBias(-3600 * TICKS_PER_SECOND);
  LARGE_INTEGER system, local;
  KeQuerySystemTime(&system);
  ExSystemTimeToLocalTime(&system, &local);
  TIME_FIELDS fields{};
  RtlTimeToTimeFields(&local, &fields);
  EXPECT_EQ(fields.Month, 3);
  EXPECT_EQ(fields.Day, 2);
  EXPECT_EQ(fields.Hour, 0);
  EXPECT_EQ(fields.Minute, 30);
  EXPECT_EQ(fields.Weekday, 1);
}

}  // namespace
