/*
 * Pins down the number form of a date: whole days counted from 30 December 1899, with the time of
 * day as the fraction. The tests encode fields into that number, decode it back to the millisecond
 * and write it as fixed wire text. At the ends of the years 1 to 9999 they check that decoding,
 * the wire text and the display text refuse the same values. Now() is held against the C library's
 * local clock, and wire integers against plain decimal text.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <ctime>

#include "WireFormat.h"
#include "zelsms/ConvertError.h"
#include "zelsms/DateTime.h"
#include "zelsms/DateTimeText.h"

namespace zelsms {
namespace {

// The comparison is exact down to the millisecond, so a decoded value that lands one millisecond
// off counts as different.
bool SameFields(const DateTimeFields& a, const DateTimeFields& b) {
  return a.year == b.year && a.month == b.month && a.day == b.day && a.hour == b.hour &&
         a.minute == b.minute && a.second == b.second && a.millisecond == b.millisecond;
}

TEST(DateTime, CountsDaysFromTheEpochWithTheTimeAsFraction) {
  EXPECT_EQ(EncodeDateTime(1899, 12, 30), 0.0);
  EXPECT_EQ(EncodeDateTime(1900, 1, 1), 2.0);
  EXPECT_EQ(EncodeDateTime(2016, 2, 3), 42403.0);
  EXPECT_DOUBLE_EQ(EncodeDateTime(2016, 2, 3, 12), 42403.5);
  // Before the epoch the day counts back but the time of day still counts forward.
  EXPECT_DOUBLE_EQ(EncodeDateTime(1899, 12, 29, 6), -1.25);
}

TEST(DateTime, DecodesWhatItEncodesToTheMillisecond) {
  // Two rows with a time of day lie before day 0, where a later hour moves the number further from
  // zero; decoding must still count that fraction forward from midnight.
  const DateTimeFields rows[] = {
      {2016, 2, 3, 8, 3, 5, 7},      {1, 1, 1, 0, 0, 0, 0},       {9999, 12, 31, 23, 59, 59, 999},
      {2024, 2, 29, 12, 0, 0, 1},    {1899, 12, 29, 6, 30, 0, 500}, {1800, 3, 1, 23, 59, 59, 999},
  };
  for (const auto& fields : rows) {
    SCOPED_TRACE(fields.year);
    const auto value = TryEncodeDateTime(fields);
    // The test stops here on an empty result, since the next line dereferences it.
    ASSERT_TRUE(value);
    EXPECT_TRUE(SameFields(DecodeDateTime(*value), fields));
  }
}

TEST(DateTime, DecodingRoundsToTheNearestMillisecond) {
  // 08:03:05.007 is not exact in binary; truncating would give .006.
  const TDateTime value = EncodeDateTime(2016, 2, 3, 8, 3, 5, 7);
  EXPECT_EQ(DecodeDateTime(value).millisecond, 7);
  EXPECT_EQ(DecodeDateTime(value - 0.4 / 86'400'000).millisecond, 7);
  // Just before midnight rounds into the next day, not to 24:00.
  const DateTimeFields next = DecodeDateTime(EncodeDateTime(2016, 2, 3) - 0.0001 / 86'400'000);
  EXPECT_TRUE(SameFields(next, {2016, 2, 3, 0, 0, 0, 0}));
}

TEST(DateTime, InvalidFieldsAndValuesAreErrors) {
  // Each row breaks a single field. 2100 fails on 29 February because a century year is a leap
  // year only when 400 divides it.
  const DateTimeFields rows[] = {
      {0, 1, 1},         {10000, 1, 1},        {2015, 2, 29},        {2100, 2, 29},
      {2016, 13, 1},     {2016, 0, 1},         {2016, 4, 31},        {2016, 1, 0},
      {2016, 1, 1, 24},  {2016, 1, 1, 0, 60},  {2016, 1, 1, 0, 0, 60}, {2016, 1, 1, 0, 0, 0, 1000},
      {2016, 1, 1, -1},
  };
  for (const auto& f : rows) {
    EXPECT_FALSE(TryEncodeDateTime(f)) << f.year << "-" << f.month << "-" << f.day << " " << f.hour;
  }
  EXPECT_THROW((void)EncodeDateTime(2015, 2, 29), ConvertError);
  // NaN compares false with every bound, so a check that looks only for values too small or too
  // large would let it through.
  EXPECT_THROW((void)DecodeDateTime(NAN), ConvertError);
  EXPECT_THROW((void)DecodeDateTime(1e9), ConvertError);
}

// Values inside the whole-day bounds that still fall outside years 1 to 9999: the last day of
// year 0 (before the epoch the time of day counts forward, so -693593.5 is still 1 January of
// year 1 at noon), and the last moment of 9999 that rounds into year 10000.
TEST(DateTime, YearsOutsideTheRangeAfterRoundingAreErrors) {
  const TDateTime firstDay = EncodeDateTime(1, 1, 1);
  const TDateTime lastMoment = EncodeDateTime(9999, 12, 31, 23, 59, 59, 999);
  // The first two are -693594 and -693594.5, midnight and noon of the same day in year 0.
  const TDateTime rows[] = {firstDay - 1.0, firstDay - 1.5, lastMoment + 0.6 / 86'400'000};
  for (const TDateTime value : rows) {
    SCOPED_TRACE(value);
    EXPECT_THROW((void)DecodeDateTime(value), ConvertError);
    EXPECT_THROW((void)detail::WireDateTime(value), ConvertError);
    EXPECT_THROW((void)DateTimeToStr(value), ConvertError);
  }
  EXPECT_EQ(detail::WireDateTime(firstDay - 0.5), "0001-01-01T12:00:00.000Z");
  // 0.4 of a millisecond rounds back to .999, while the 0.6 above rounds up into the next year.
  EXPECT_EQ(detail::WireDateTime(lastMoment + 0.4 / 86'400'000), "9999-12-31T23:59:59.999Z");
}

TEST(DateTime, NowIsTheLocalClockReading) {
  // The clock is read on both sides of Now(), since the hour or minute may turn in between: with
  // 10:59 before and 11:00 after, either reading is accepted.
  const std::time_t before = std::time(nullptr);
  const DateTimeFields now = DecodeDateTime(Now());
  const std::time_t after = std::time(nullptr);
  std::tm a{}, b{};
  localtime_r(&before, &a);
  localtime_r(&after, &b);
  EXPECT_EQ(now.year, a.tm_year + 1900);
  EXPECT_TRUE(now.hour == a.tm_hour || now.hour == b.tm_hour);
  EXPECT_TRUE(now.minute == a.tm_min || now.minute == b.tm_min);
}

TEST(WireFormat, DateTimesAreFixedFormatLocalClockReadings) {
  // The encoded fields come out unchanged with a Z behind them; no time zone offset is applied.
  EXPECT_EQ(detail::WireDateTime(EncodeDateTime(2016, 2, 3, 8, 3, 5, 7)), "2016-02-03T08:03:05.007Z");
  EXPECT_EQ(detail::WireDateTime(EncodeDateTime(9, 9, 2)), "0009-09-02T00:00:00.000Z");
  EXPECT_EQ(detail::WireDateTime(EncodeDateTime(9999, 12, 31, 23, 59, 59, 999)), "9999-12-31T23:59:59.999Z");
}

TEST(WireFormat, IntegersAreDecimal) {
  EXPECT_EQ(detail::WireInteger(1), "1");
  EXPECT_EQ(detail::WireInteger(0), "0");
  // 2147483648 does not fit in a 32-bit int, so the smallest value is written as a subtraction
  // that stays within int.
  EXPECT_EQ(detail::WireInteger(-2147483647 - 1), "-2147483648");
  EXPECT_EQ(detail::WireInteger(2147483647), "2147483647");
}

}  // namespace
}  // namespace zelsms
