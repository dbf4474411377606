/*
 * Checks the conversion between date text and the day number under four regional settings that
 * differ in field order, separator and clock style. Reading is compared with the number encoded
 * from the expected fields, refusals with the exact error message, and showing with literal text;
 * a round trip then joins both directions. Most calls pass their settings explicitly, while the
 * last test leaves them out to reach the process-wide ones. Some expectations depend on the
 * current year, which is taken from the local clock when the test runs.
 */
#include <gtest/gtest.h>

#include <ctime>

#include "Settings.h"
#include "zelsms/ConvertError.h"
#include "zelsms/DateTimeText.h"

namespace zelsms {
namespace {

using testing::DayFirst;
using testing::DotSeparated;
using testing::MonthFirst;
using testing::YearFirst;

// Dates without a year, and the window for short years, are expected relative to this value;
// tm_year counts from 1900.
int ThisYear() {
  const std::time_t now = std::time(nullptr);
  std::tm local{};
  localtime_r(&now, &local);
  return local.tm_year + 1900;
}

struct ParseRow {
  const char* name;
  RegionalSettings settings;
  const char* text;
  DateTimeFields fields;
};

TEST(DateTimeText, ReadsDatesAndTimesUnderEachOrder) {
  // A date of two numbers takes the current year, and the order setting decides only which number
  // is the month: "3/2" is 3 February day first, but 2 March both month first and year first.
  const int y = ThisYear();
  const ParseRow rows[] = {
      {"day first", DayFirst(), "3/2/2016", {2016, 2, 3}},
      {"month first", MonthFirst(), "3/2/2016", {2016, 3, 2}},
      {"year first", YearFirst(), "2016/2/3", {2016, 2, 3}},
      {"dot", DotSeparated(), "03.02.2016", {2016, 2, 3}},
      {"leading and trailing blanks", DayFirst(), "  3/2/2016  ", {2016, 2, 3}},
      {"two numbers, day first", DayFirst(), "3/2", {y, 2, 3}},
      {"two numbers, month first", MonthFirst(), "3/2", {y, 3, 2}},
      {"two numbers, year first", YearFirst(), "3/2", {y, 3, 2}},
      {"hour only", DayFirst(), "3/2/2016 8", {2016, 2, 3, 8}},
      {"hour and minute", DayFirst(), "3/2/2016 08:03", {2016, 2, 3, 8, 3}},
      {"full time", DayFirst(), "3/2/2016  08:03:05", {2016, 2, 3, 8, 3, 5}},
      {"milliseconds", DayFirst(), "3/2/2016 08:03:05.007", {2016, 2, 3, 8, 3, 5, 7}},
      {"one digit of milliseconds is a number", DayFirst(), "3/2/2016 8:3:5.7", {2016, 2, 3, 8, 3, 5, 7}},
      {"comma before milliseconds", DotSeparated(), "3.2.2016 08:03:05,250", {2016, 2, 3, 8, 3, 5, 250}},
      {"PM after", MonthFirst(), "2/3/2016 8:03:05 PM", {2016, 2, 3, 20, 3, 5}},
      {"pm in lower case", MonthFirst(), "2/3/2016 8:03pm", {2016, 2, 3, 20, 3}},
      {"AM before", MonthFirst(), "2/3/2016 AM 8:03", {2016, 2, 3, 8, 3}},
      {"12 AM is midnight", MonthFirst(), "2/3/2016 12:00 AM", {2016, 2, 3, 0, 0}},
      {"12 PM is noon", MonthFirst(), "2/3/2016 12:30 PM", {2016, 2, 3, 12, 30}},
      {"end of range", DayFirst(), "31/12/9999 23:59:59.999", {9999, 12, 31, 23, 59, 59, 999}},
      {"leap day", DayFirst(), "29/2/2024", {2024, 2, 29}},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    const auto expected = TryEncodeDateTime(row.fields);
    ASSERT_TRUE(expected);
    // The variable is declared outside the macro so that it is still in scope for the comparison
    // below. Its starting value is a day in 1866, which no row expects.
    TDateTime value = -12345.0;
    ASSERT_NO_THROW(value = StrToDateTime(row.text, row.settings)) << row.text;
    // Equality is exact on purpose: the parser has to arrive at the very same double as encoding
    // the fields directly, not merely one that is close.
    EXPECT_EQ(value, *expected) << row.text;
  }
}

TEST(DateTimeText, PlacesShortYearsWithinFiftyYearsOfToday) {
  const int y = ThisYear();
  // Short years fall in the hundred years from base to base + 99. If the current year is 2025,
  // base is 1975 and its century 1900: 75 stays 1975, while 74 gives 1974, which is below base and
  // so becomes 2074. The loop includes both edges of the window, and one-digit years such as 9
  // follow the same rule.
  const int base = y - 50;
  for (int shortYear : {0, 9, 15, (base + 1) % 100, base % 100, (base + 99) % 100, 99}) {
    const std::string text = "1/1/" + std::to_string(shortYear);
    const int year = shortYear + base / 100 * 100;
    const int expected = year < base ? year + 100 : year;
    SCOPED_TRACE(text);
    EXPECT_EQ(StrToDateTime(text, DayFirst()), EncodeDateTime(expected, 1, 1));
    EXPECT_GE(expected, base);
    EXPECT_LT(expected, base + 100);
  }
  // Three digits are taken as they stand.
  EXPECT_EQ(StrToDateTime("1/1/015", DayFirst()), EncodeDateTime(15, 1, 1));
}

// The message quotes the input untouched, including its blanks or tab, whichever part of the text
// failed. A number too large for an int has to end in this same error rather than wrap round to
// some valid year.
TEST(DateTimeText, RejectsWhatDoesNotConvertWithTheWholeTextInTheMessage) {
  const struct {
    const char* name;
    RegionalSettings settings;
    const char* text;
  } rows[] = {
      {"empty", DayFirst(), ""},
      {"blanks", DayFirst(), "   "},
      {"year first reads 9/9/2015 as day 2015", YearFirst(), "9/9/2015"},
      {"wrong separator", DotSeparated(), "3/2/2016"},
      {"one number", DayFirst(), "2016"},
      {"no such day", DayFirst(), "29/2/2015"},
      {"month 13", DayFirst(), "1/13/2016"},
      {"trailing separator", DayFirst(), "3/2/"},
      {"four numbers", DayFirst(), "3/2/2016/1"},
      {"time without blank", DayFirst(), "3/2/2016T08:00"},
      {"hour 24", DayFirst(), "3/2/2016 24:00"},
      {"minute 60", DayFirst(), "3/2/2016 23:60"},
      {"second 60", DayFirst(), "3/2/2016 23:59:60"},
      {"four digits of milliseconds", DayFirst(), "3/2/2016 23:59:59.1234"},
      {"separator without minutes", DayFirst(), "3/2/2016 8:"},
      {"13 PM", MonthFirst(), "2/3/2016 13:00 PM"},
      {"0 AM", MonthFirst(), "2/3/2016 0:00 AM"},
      {"two meridiems", MonthFirst(), "2/3/2016 AM 8:00 PM"},
      {"words after", DayFirst(), "3/2/2016 08:00 x"},
      {"tab is no blank", DayFirst(), "\t3/2/2016"},
      {"sign", DayFirst(), "+3/2/2016"},
      {"year 0", DayFirst(), "1/1/0000"},
      {"huge number", DayFirst(), "1/1/99999999999999"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    try {
      (void)StrToDateTime(row.text, row.settings);
      // This failure does not end the test, so the remaining rows are still tried.
      ADD_FAILURE() << "converted " << row.text;
    } catch (const ConvertError& error) {
      EXPECT_EQ(std::string(error.what()), "'" + std::string(row.text) + "' is not a valid date and time");
    }
  }
}

TEST(DateTimeText, ShowsTheDateThenTheTimeUnlessMidnight) {
  // The 600 milliseconds show that the text cuts the fraction off: rounding would give 13:04:06
  // instead of 13:04:05.
  const TDateTime noonish = EncodeDateTime(2016, 2, 3, 13, 4, 5, 600);
  const TDateTime midnight = EncodeDateTime(2016, 2, 3);
  EXPECT_EQ(DateTimeToStr(noonish, DayFirst()), "03/02/2016 13:04:05");
  EXPECT_EQ(DateTimeToStr(midnight, DayFirst()), "03/02/2016");
  EXPECT_EQ(DateTimeToStr(noonish, MonthFirst()), "02/03/2016 01:04:05 PM");
  EXPECT_EQ(DateTimeToStr(noonish, DotSeparated()), "03.02.2016 13:04:05");
  // A millisecond past midnight is not midnight.
  EXPECT_EQ(DateTimeToStr(EncodeDateTime(2016, 2, 3, 0, 0, 0, 1), DayFirst()), "03/02/2016 00:00:00");
  // Years before 1000 keep four digits, so that they read back as themselves.
  EXPECT_EQ(DateTimeToStr(EncodeDateTime(16, 2, 3), DayFirst()), "03/02/0016");
  // The number of digits decides how a year is read: "0016" is the year 16, whereas a bare "16"
  // would be placed in the window around today.
  EXPECT_EQ(StrToDateTime("03/02/0016", DayFirst()), EncodeDateTime(16, 2, 3));

  // The formats may hold more than plain numeric fields: the E and O modifiers give the same
  // digits here as the unmodified forms, %% gives a single percent sign, and %r brings a 12-hour
  // time even though the other settings are day first.
  RegionalSettings composite = DayFirst();
  composite.dateFormat = "%Ey-%Om-%Od %% %a %b";
  composite.timeFormat = "%r";
  EXPECT_EQ(DateTimeToStr(noonish, composite), "16-02-03 % Wed Feb 01:04:05 PM");
}

TEST(DateTimeText, WhatItShowsItReadsBackToTheSecond) {
  // The value has no milliseconds because the text would lose them and the exact comparison would
  // fail. Day 28 cannot pass for a month, so a mix-up of the order is noticed, and 17 o'clock
  // makes the 12-hour form depend on its PM.
  const TDateTime value = EncodeDateTime(2031, 11, 28, 17, 45, 9);
  for (const auto& settings : {DayFirst(), MonthFirst(), YearFirst(), DotSeparated()}) {
    const std::string text = DateTimeToStr(value, settings);
    SCOPED_TRACE(text);
    EXPECT_EQ(StrToDateTime(text, settings), value);
  }
}

TEST(DateTimeText, UsesTheProcessWideSettings) {
  {
    // Each block ends the life of its settings object before the next one is made, so the same
    // text reads as 3 February here and as 2 March below.
    testing::ScopedSettings scoped(DayFirst());
    EXPECT_EQ(StrToDateTime("3/2/2016"), EncodeDateTime(2016, 2, 3));
    EXPECT_EQ(DateTimeToStr(EncodeDateTime(2016, 2, 3)), "03/02/2016");
  }
  {
    testing::ScopedSettings scoped(MonthFirst());
    EXPECT_EQ(StrToDateTime("3/2/2016"), EncodeDateTime(2016, 3, 2));
  }
}

}  // namespace
}  // namespace zelsms
