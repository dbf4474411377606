#include <gtest/gtest.h>

#include <langinfo.h>
#include <locale.h>

#include <ctime>

#include "zelsms/DateTimeText.h"
#include "zelsms/RegionalSettings.h"

namespace zelsms {
namespace {

std::optional<RegionalSettings> Named(const char* name) { return RegionalSettingsFromLocale(name); }

TEST(RegionalSettings, TakesOrderAndSeparatorsFromTheLocale) {
  const struct {
    const char* locale;
    DateOrder order;
    const char* date;
    const char* time;
    const char* decimal;
  } rows[] = {
      {"C", DateOrder::MonthDayYear, "/", ":", "."},
      {"de_DE.UTF-8", DateOrder::DayMonthYear, ".", ":", ","},
      {"en_US.UTF-8", DateOrder::MonthDayYear, "/", ":", "."},
      {"fa_IR.UTF-8", DateOrder::YearMonthDay, "/", ":", "."},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.locale);
    const auto settings = Named(row.locale);
    if (!settings) {
      std::cout << "[  SKIPPED ] locale " << row.locale << " is not on this machine\n";
      continue;
    }
    EXPECT_EQ(settings->dateOrder, row.order);
    EXPECT_EQ(settings->dateSeparator, row.date);
    EXPECT_EQ(settings->timeSeparator, row.time);
    EXPECT_EQ(settings->decimalSeparator, row.decimal);
    EXPECT_FALSE(settings->amText.empty());
    EXPECT_FALSE(settings->dateFormat.empty());
  }
}

TEST(RegionalSettings, AMissingLocaleIsReportedAsMissing) {
  EXPECT_FALSE(Named("xx_NOWHERE.UTF-8"));
}

// The formatter is our own; where a locale's formats use no alternative digits or eras it
// must agree with the C library's strftime under the same locale.
TEST(RegionalSettings, ShowsDateTimesAsTheCLibraryDoes) {
  int compared = 0;
  for (const char* name : {"", "C", "de_DE.UTF-8", "en_US.UTF-8"}) {
    const auto settings = Named(name);
    locale_t locale = newlocale(LC_ALL_MASK, name, nullptr);
    if (!settings || locale == nullptr) {
      if (locale != nullptr) freelocale(locale);
      continue;
    }
    const std::string format = settings->dateFormat + " " + settings->timeFormat;
    if (format.find("%E") != std::string::npos || format.find("%O") != std::string::npos) {
      freelocale(locale);
      continue;
    }
    std::tm tm{};
    tm.tm_year = 2016 - 1900;
    tm.tm_mon = 1;
    tm.tm_mday = 3;
    tm.tm_hour = 20;
    tm.tm_min = 3;
    tm.tm_sec = 5;
    tm.tm_wday = 3;
    char expected[128];
    ASSERT_GT(strftime_l(expected, sizeof expected, format.c_str(), &tm, locale), 0u);
    freelocale(locale);
    const TDateTime value = EncodeDateTime(2016, 2, 3, 20, 3, 5);
    EXPECT_EQ(DateTimeToStr(value, *settings), expected) << "locale '" << name << "'";
    EXPECT_EQ(StrToDateTime(DateTimeToStr(value, *settings), *settings), value) << "locale '" << name << "'";
    ++compared;
  }
  EXPECT_GE(compared, 1);  // C at least
}

TEST(RegionalSettings, PersianLocaleReadsBackWhatItShows) {
  const auto settings = Named("fa_IR.UTF-8");
  if (!settings) GTEST_SKIP() << "fa_IR.UTF-8 is not on this machine";
  const TDateTime value = EncodeDateTime(2030, 7, 9, 9, 8, 7);
  EXPECT_EQ(StrToDateTime(DateTimeToStr(value, *settings), *settings), value);
}

}  // namespace
}  // namespace zelsms
