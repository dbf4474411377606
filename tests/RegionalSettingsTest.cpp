/*
 * Checks that regional settings are read correctly from named system locales, and that date-times
 * formatted with them match the C library and read back to the same value. Locale names are test
 * parameters, and each test first looks its locale up and skips when the machine lacks it. The
 * tests load locales as separate objects and leave the process's own locale alone.
 */
#include <gtest/gtest.h>

#include <langinfo.h>
#include <locale.h>

#include <ctime>
#include <memory>
#include <string>
#include <type_traits>

#include "zelsms/DateTimeText.h"
#include "zelsms/RegionalSettings.h"

namespace zelsms {
namespace {

std::optional<RegionalSettings> Named(const char* name) { return RegionalSettingsFromLocale(name); }

// What one locale must yield: the order of day, month and year, then the date, time and decimal
// separators.
struct LocaleRow {
  const char* locale;
  DateOrder order;
  const char* date;
  const char* time;
  const char* decimal;
};

// Named by its locale: GoogleTest would otherwise print the row's bytes, padding included.
void PrintTo(const LocaleRow& row, std::ostream* out) { *out << row.locale; }

class LocaleSettings : public ::testing::TestWithParam<LocaleRow> {};

// A locale that this machine lacks is reported as skipped, never passed unchecked.
TEST_P(LocaleSettings, TakesOrderAndSeparatorsFromTheLocale) {
  const LocaleRow& row = GetParam();
  const auto settings = Named(row.locale);
  if (!settings) GTEST_SKIP() << "locale " << row.locale << " is not on this machine";
  EXPECT_EQ(settings->dateOrder, row.order);
  EXPECT_EQ(settings->dateSeparator, row.date);
  EXPECT_EQ(settings->timeSeparator, row.time);
  EXPECT_EQ(settings->decimalSeparator, row.decimal);
  // Must be filled even where a locale's own data has no AM text.
  EXPECT_FALSE(settings->amText.empty());
  EXPECT_FALSE(settings->dateFormat.empty());
}

INSTANTIATE_TEST_SUITE_P(RegionalSettings, LocaleSettings,
                         ::testing::Values(LocaleRow{"C", DateOrder::MonthDayYear, "/", ":", "."},
                                           LocaleRow{"de_DE.UTF-8", DateOrder::DayMonthYear, ".", ":", ","},
                                           LocaleRow{"en_US.UTF-8", DateOrder::MonthDayYear, "/", ":", "."},
                                           LocaleRow{"fa_IR.UTF-8", DateOrder::YearMonthDay, "/", ":", "."}),
                         [](const ::testing::TestParamInfo<LocaleRow>& info) {
                           // GoogleTest allows letters, digits and underscores in these names, so
                           // "de_DE.UTF-8" is cut to "de_DE". "C" has no dot; find then returns
                           // npos and substr keeps the whole name.
                           std::string name = info.param.locale;
                           return name.substr(0, name.find('.'));
                         });

TEST(RegionalSettings, AMissingLocaleIsReportedAsMissing) {
  // The result is empty rather than a fallback to other settings, which is what lets the tests
  // here skip instead of checking the wrong locale.
  EXPECT_FALSE(Named("xx_NOWHERE.UTF-8"));
}

// The formatter is our own; where a locale's formats use no alternative digits or eras it
// must agree with the C library's strftime under the same locale.
class LikeTheCLibrary : public ::testing::TestWithParam<const char*> {};

TEST_P(LikeTheCLibrary, ShowsDateTimesAsStrftimeDoes) {
  const char* name = GetParam();
  const auto settings = Named(name);
  // newlocale builds a locale without switching the process to it. On failure it returns null, for
  // which unique_ptr does not call freelocale.
  std::unique_ptr<std::remove_pointer_t<locale_t>, decltype(&freelocale)> locale(
      newlocale(LC_ALL_MASK, name, nullptr), &freelocale);
  if (!settings || !locale) GTEST_SKIP() << "locale '" << name << "' is not on this machine";
  const std::string format = settings->dateFormat + " " + settings->timeFormat;
  // Checked at run time because the "" parameter stands for the locale of the environment, which
  // may be one with such formats.
  if (format.find("%E") != std::string::npos || format.find("%O") != std::string::npos) {
    GTEST_SKIP() << "its formats use alternative digits or eras, which are shown in ASCII";
  }
  std::tm tm{};
  // tm counts years from 1900 and months from 0, so this is 3 February 2016. strftime does not
  // work out the weekday, so Wednesday is given as 3. Hour 20 tells a 12-hour format from a
  // 24-hour one.
  tm.tm_year = 2016 - 1900;
  tm.tm_mon = 1;
  tm.tm_mday = 3;
  tm.tm_hour = 20;
  tm.tm_min = 3;
  tm.tm_sec = 5;
  tm.tm_wday = 3;
  char expected[128];
  // strftime_l returns 0 when the text does not fit, and the buffer's content is then unspecified.
  ASSERT_GT(strftime_l(expected, sizeof expected, format.c_str(), &tm, locale.get()), 0u);
  const TDateTime value = EncodeDateTime(2016, 2, 3, 20, 3, 5);
  EXPECT_EQ(DateTimeToStr(value, *settings), expected);
  // The time has no milliseconds, so a format that shows whole seconds loses nothing on the way
  // back.
  EXPECT_EQ(StrToDateTime(DateTimeToStr(value, *settings), *settings), value);
}

INSTANTIATE_TEST_SUITE_P(RegionalSettings, LikeTheCLibrary,
                         ::testing::Values("", "C", "de_DE.UTF-8", "en_US.UTF-8"),
                         [](const ::testing::TestParamInfo<const char*>& info) {
                           const std::string name = info.param;
                           // The environment's locale has an empty name, which is not valid as a
                           // test name.
                           return name.empty() ? std::string("environment") : name.substr(0, name.find('.'));
                         });

// Checks the round trip without strftime. Day 9 and month 7 could each be the other, so a
// formatter and a reader that disagree on the order would produce another valid date, not an
// error.
TEST(RegionalSettings, PersianLocaleReadsBackWhatItShows) {
  const auto settings = Named("fa_IR.UTF-8");
  if (!settings) GTEST_SKIP() << "fa_IR.UTF-8 is not on this machine";
  const TDateTime value = EncodeDateTime(2030, 7, 9, 9, 8, 7);
  EXPECT_EQ(StrToDateTime(DateTimeToStr(value, *settings), *settings), value);
}

}  // namespace
}  // namespace zelsms
