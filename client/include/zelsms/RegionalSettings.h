// The user's regional settings: how dates and times are read from and shown as text.
//
// Process-wide. Read once, on first use, from the user's locale as the C library resolves
// it from LC_ALL, LC_TIME and LANG, without touching the process's global locale; a locale
// that the environment names but the machine lacks gives the C locale's settings. Code may
// replace them (tests do). The date-time values sent to the gateway never use them.
#pragma once

#include <optional>
#include <string>

#include "zelsms/Export.h"

namespace zelsms {

// The order in which day, month and year appear in a written date.
enum class DateOrder { MonthDayYear, DayMonthYear, YearMonthDay };

struct RegionalSettings {
  DateOrder dateOrder = DateOrder::MonthDayYear;
  std::string dateSeparator = "/";
  std::string timeSeparator = ":";
  std::string decimalSeparator = ".";
  std::string amText = "AM";
  std::string pmText = "PM";
  // strftime-style patterns used to show a date-time (the locale's D_FMT and T_FMT).
  std::string dateFormat = "%m/%d/%y";
  std::string timeFormat = "%H:%M:%S";
};

// The settings of a named locale ("" names the one the environment selects), or nothing
// when the machine does not have it.
[[nodiscard]] ZELSMS_EXPORT std::optional<RegionalSettings> RegionalSettingsFromLocale(const std::string& name);

// A snapshot of the process-wide settings.
[[nodiscard]] ZELSMS_EXPORT RegionalSettings CurrentRegionalSettings();

// Replaces the process-wide settings for every later conversion.
ZELSMS_EXPORT void SetRegionalSettings(RegionalSettings settings);

}  // namespace zelsms
