// libFuzzer target: date-time text under each date order. The first byte picks the settings;
// whatever converts must be a real date-time, and showing it and reading it back must give
// the same value to the second.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>

#include "zelsms/ConvertError.h"
#include "zelsms/DateTimeText.h"

namespace {

zelsms::RegionalSettings Settings(std::uint8_t pick) {
  zelsms::RegionalSettings s;
  switch (pick % 3) {
    case 0: s.dateOrder = zelsms::DateOrder::DayMonthYear; s.dateFormat = "%d/%m/%Y"; break;
    case 1: s.dateOrder = zelsms::DateOrder::MonthDayYear; s.dateFormat = "%m/%d/%Y"; break;
    default: s.dateOrder = zelsms::DateOrder::YearMonthDay; s.dateFormat = "%Y/%m/%d"; break;
  }
  if (pick & 4) {
    s.dateSeparator = ".";
    s.decimalSeparator = ",";
    for (char& c : s.dateFormat) if (c == '/') c = '.';
  }
  s.timeFormat = (pick & 8) ? "%I:%M:%S %p" : "%H:%M:%S";
  if (pick & 16) {
    s.amText = "ق.ظ";
    s.pmText = "ب.ظ";
  }
  return s;
}

bool SameToTheSecond(const zelsms::DateTimeFields& a, const zelsms::DateTimeFields& b) {
  return a.year == b.year && a.month == b.month && a.day == b.day && a.hour == b.hour &&
         a.minute == b.minute && a.second == b.second;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  const zelsms::RegionalSettings settings = Settings(data[0]);
  const std::string text(reinterpret_cast<const char*>(data) + 1, size - 1);
  zelsms::TDateTime value = 0;
  try {
    value = zelsms::StrToDateTime(text, settings);
  } catch (const zelsms::ConvertError& error) {
    // what() ends at the first NUL, which the fuzzer's texts often hold.
    const std::string expected = "'" + text + "' is not a valid date and time";
    if (std::strcmp(error.what(), expected.c_str()) != 0) std::abort();
    return 0;
  }
  const zelsms::DateTimeFields fields = zelsms::DecodeDateTime(value);
  const std::string shown = zelsms::DateTimeToStr(value, settings);
  const zelsms::DateTimeFields again = zelsms::DecodeDateTime(zelsms::StrToDateTime(shown, settings));
  if (!SameToTheSecond(fields, again)) std::abort();
  return 0;
}
