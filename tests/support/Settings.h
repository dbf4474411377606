// Regional settings for tests, set by code so that they do not depend on the machine.
#pragma once

#include "zelsms/RegionalSettings.h"

namespace zelsms::testing {

inline RegionalSettings DayFirst() {
  RegionalSettings s;
  s.dateOrder = DateOrder::DayMonthYear;
  s.dateFormat = "%d/%m/%Y";
  s.timeFormat = "%H:%M:%S";
  return s;
}

inline RegionalSettings MonthFirst() {
  RegionalSettings s;
  s.dateOrder = DateOrder::MonthDayYear;
  s.dateFormat = "%m/%d/%Y";
  s.timeFormat = "%I:%M:%S %p";
  return s;
}

inline RegionalSettings YearFirst() {
  RegionalSettings s;
  s.dateOrder = DateOrder::YearMonthDay;
  s.dateFormat = "%Y/%m/%d";
  return s;
}

// German style: "." between date fields and "," before fractions of a second.
inline RegionalSettings DotSeparated() {
  RegionalSettings s;
  s.dateOrder = DateOrder::DayMonthYear;
  s.dateSeparator = ".";
  s.decimalSeparator = ",";
  s.amText = "";
  s.pmText = "";
  s.dateFormat = "%d.%m.%Y";
  s.timeFormat = "%H:%M:%S";
  return s;
}

// Restores the process-wide settings when a test that replaced them ends.
class ScopedSettings {
 public:
  explicit ScopedSettings(RegionalSettings settings) : _saved(CurrentRegionalSettings()) {
    SetRegionalSettings(std::move(settings));
  }
  ~ScopedSettings() { SetRegionalSettings(_saved); }
  ScopedSettings(const ScopedSettings&) = delete;
  ScopedSettings& operator=(const ScopedSettings&) = delete;

 private:
  RegionalSettings _saved;
};

}  // namespace zelsms::testing
