// Prints the process-wide regional settings as read from this process's environment.
// With an argument, first says whether the machine has that locale at all.
#include <iostream>

#include "zelsms/RegionalSettings.h"

int main(int argc, char** argv) {
  if (argc > 1 && !zelsms::RegionalSettingsFromLocale(argv[1])) {
    std::cout << "locale " << argv[1] << " missing\n";
    return 0;
  }
  const zelsms::RegionalSettings s = zelsms::CurrentRegionalSettings();
  const char* order = s.dateOrder == zelsms::DateOrder::DayMonthYear   ? "DMY"
                      : s.dateOrder == zelsms::DateOrder::YearMonthDay ? "YMD"
                                                                       : "MDY";
  std::cout << "order=" << order << " date=" << s.dateSeparator << " time=" << s.timeSeparator
            << " decimal=" << s.decimalSeparator << " d_fmt=" << s.dateFormat << "\n";
  return 0;
}
