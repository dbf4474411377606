/*
 * Reads a date and time from text and writes one back, following the separators, field order and
 * patterns of a RegionalSettings. Reading moves one Scanner over the text, first for the date and
 * then for an optional time, and collects plain numbers in a DateTimeFields; TryEncodeDateTime
 * checks their ranges only at the end. Writing decodes the value and then copies the date and time
 * patterns, replacing each conversion it knows. The overloads without settings use
 * CurrentRegionalSettings().
 */
#include "zelsms/DateTimeText.h"

#include <cstdint>
#include <ctime>
#include <optional>

#include "FormatPattern.h"
#include "zelsms/ConvertError.h"

namespace zelsms {
namespace {

// The number of digits is kept beside the value because ScanDate treats the years "05" and "0005"
// differently.
struct Number {
  int value = 0;
  int digits = 0;
};

// Reads the text left to right; every Take* leaves the position unchanged when it fails.
class Scanner {
 public:
  // Only a reference is kept, so the text must outlive the scanner.
  explicit Scanner(const std::string& text) : _text(text) {}

  bool AtEnd() const { return _at == _text.size(); }
  bool AtBlank() const { return !AtEnd() && _text[_at] == ' '; }
  void SkipBlanks() {
    while (AtBlank()) ++_at;
  }

  // An empty literal never matches. A region with an empty separator therefore ends the date or
  // clock at that point instead of matching everywhere.
  bool Take(const std::string& literal) {
    if (literal.empty() || _text.compare(_at, literal.size(), literal) != 0) return false;
    _at += literal.size();
    return true;
  }

  // ASCII letters compare without case, as people write "pm" as often as "PM".
  bool TakeWithoutCase(const std::string& literal) {
    // _at never passes the end of the text, so this subtraction cannot wrap below zero.
    if (literal.empty() || _text.size() - _at < literal.size()) return false;
    for (std::size_t i = 0; i < literal.size(); ++i) {
      if (Lower(_text[_at + i]) != Lower(literal[i])) return false;
    }
    _at += literal.size();
    return true;
  }

  // A run of digits longer than maxDigits is refused, not cut: with 3 allowed, "1234" gives no
  // number at all.
  std::optional<Number> TakeNumber(int maxDigits) {
    Number number;
    while (!AtEnd() && _text[_at] >= '0' && _text[_at] <= '9') {
      if (++number.digits > maxDigits) return std::nullopt;
      number.value = number.value * 10 + (_text[_at] - '0');
      ++_at;
    }
    if (number.digits == 0) return std::nullopt;
    return number;
  }

 private:
  // Only A to Z are folded, whatever the C locale; bytes of other letters must match exactly.
  static char Lower(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }

  const std::string& _text;
  std::size_t _at = 0;
};

// Enough digits for any valid field, few enough that the value cannot overflow.
constexpr int kMaxDigits = 9;

int CurrentYear() {
  const std::time_t now = std::time(nullptr);
  std::tm local{};
  localtime_r(&now, &local);
  return local.tm_year + 1900;
}

// A one- or two-digit year lands in the 100 years that start 50 years before this one.
int WindowedYear(int year) {
  // In 2030 the base is 1980. A typed 85 becomes 1985 and stays; 79 becomes 1979, which lies
  // before the base, and so moves to 2079.
  const int base = CurrentYear() - 50;
  year += base / 100 * 100;
  if (year < base) year += 100;
  return year;
}

bool ScanDate(Scanner& in, const RegionalSettings& settings, DateTimeFields& f) {
  Number n[3];
  int count = 0;
  for (; count < 3; ++count) {
    // A missing separator ends the date, which is enough after two numbers but not after one. Once
    // a separator is taken a number must follow, so "1/2/" fails when "/" is the separator.
    if (count > 0 && !in.Take(settings.dateSeparator)) break;
    const auto number = in.TakeNumber(kMaxDigits);
    if (!number) return false;
    n[count] = *number;
  }
  if (count < 2) return false;
  // The current year stands in when only two numbers are given. Its digit count of 4 keeps it out
  // of the two-digit window below.
  Number day, month, year{CurrentYear(), 4};
  switch (settings.dateOrder) {
    case DateOrder::DayMonthYear: day = n[0]; month = n[1]; if (count == 3) year = n[2]; break;
    case DateOrder::MonthDayYear: month = n[0]; day = n[1]; if (count == 3) year = n[2]; break;
    case DateOrder::YearMonthDay:
      // Without a year, the two numbers left in this order are month and day.
      if (count == 3) { year = n[0]; month = n[1]; day = n[2]; }
      else { month = n[0]; day = n[1]; }
      break;
  }
  // The digits typed decide, not the value: "05" is moved into the window, while "0005" stays year
  // 5.
  f.year = year.digits <= 2 ? WindowedYear(year.value) : year.value;
  f.month = month.value;
  f.day = day.value;
  return true;
}

enum class Meridiem { None, Am, Pm };

// The region's own texts are tried before the English ones, which are accepted under any settings.
// A region whose texts are empty simply falls through to "AM" and "PM".
Meridiem TakeMeridiem(Scanner& in, const RegionalSettings& settings) {
  if (in.TakeWithoutCase(settings.amText) || in.TakeWithoutCase("AM")) return Meridiem::Am;
  if (in.TakeWithoutCase(settings.pmText) || in.TakeWithoutCase("PM")) return Meridiem::Pm;
  return Meridiem::None;
}

// Every part after the hour is optional, but a separator commits to the next one: with ":" as
// separator, "12" is read as an hour alone and "12:" fails.
bool ScanClock(Scanner& in, const RegionalSettings& settings, DateTimeFields& f) {
  const auto hour = in.TakeNumber(kMaxDigits);
  if (!hour) return false;
  f.hour = hour->value;
  if (!in.Take(settings.timeSeparator)) return true;
  const auto minute = in.TakeNumber(kMaxDigits);
  if (!minute) return false;
  f.minute = minute->value;
  if (!in.Take(settings.timeSeparator)) return true;
  const auto second = in.TakeNumber(kMaxDigits);
  if (!second) return false;
  f.second = second->value;
  if (!in.Take(settings.decimalSeparator)) return true;
  // The digits are a count of milliseconds, not a decimal fraction: 5 after the separator is 5 ms,
  // and 500 is half a second.
  const auto millisecond = in.TakeNumber(3);
  if (!millisecond) return false;
  f.millisecond = millisecond->value;
  return true;
}

// With a marker the hour must be 1 to 12, so "13 PM" and "0 AM" are refused. 12 AM becomes 0, 12
// PM stays 12 and 1 PM becomes 13.
bool ApplyMeridiem(Meridiem meridiem, DateTimeFields& f) {
  if (meridiem == Meridiem::None) return true;
  if (f.hour < 1 || f.hour > 12) return false;
  if (meridiem == Meridiem::Am && f.hour == 12) f.hour = 0;
  if (meridiem == Meridiem::Pm && f.hour != 12) f.hour += 12;
  return true;
}

bool ScanTime(Scanner& in, const RegionalSettings& settings, DateTimeFields& f) {
  Meridiem meridiem = TakeMeridiem(in, settings);
  if (meridiem != Meridiem::None) in.SkipBlanks();
  if (!ScanClock(in, settings, f)) return false;
  // A marker after the clock is looked for only when none stood before it. In "AM 5 PM" the last
  // word stays unread, and TryStrToDateTime then refuses the text.
  if (meridiem == Meridiem::None) {
    in.SkipBlanks();
    meridiem = TakeMeridiem(in, settings);
  }
  return ApplyMeridiem(meridiem, f);
}

std::optional<TDateTime> TryStrToDateTime(const std::string& text, const RegionalSettings& settings) {
  Scanner in(text);
  DateTimeFields f;
  in.SkipBlanks();
  if (!ScanDate(in, settings, f)) return std::nullopt;
  // A time is tried only after a blank; anything joined directly to the date is left over and
  // fails the end check below.
  if (in.AtBlank()) {
    in.SkipBlanks();
    if (!in.AtEnd() && !ScanTime(in, settings, f)) return std::nullopt;
  }
  in.SkipBlanks();
  if (!in.AtEnd()) return std::nullopt;
  // Fields out of range, such as 31 February or minute 75, are caught here, since the scan
  // functions do not check them.
  return TryEncodeDateTime(f);
}

// `value` must not be negative. `width` is a minimum: a longer number is written whole, never cut.
void AppendNumber(std::string& out, int value, int width, char pad) {
  std::string digits;
  // The loop runs at least once, so that 0 is written as "0".
  do {
    digits.insert(digits.begin(), static_cast<char>('0' + value % 10));
    value /= 10;
  } while (value > 0);
  if (static_cast<int>(digits.size()) < width) out.append(static_cast<std::size_t>(width) - digits.size(), pad);
  out += digits;
}

int DayOfWeek(const DateTimeFields& f) {
  // 30 December 1899 was a Saturday; 0 is Sunday.
  const auto days = static_cast<std::int64_t>(*TryEncodeDateTime({f.year, f.month, f.day}));
  // Day 0 gives 6, Saturday, and day 1 gives 0, Sunday. The second + 7 and % 7 keep days before
  // the epoch in range: day -8 leaves -2, which becomes 5, Friday.
  return static_cast<int>(((days + 6) % 7 + 7) % 7);
}

// Month and day names are written in English under any settings; only the AM and PM texts come
// from the region.
constexpr const char* kMonths[] = {"January", "February", "March",     "April",   "May",      "June",
                                   "July",    "August",   "September", "October", "November", "December"};
constexpr const char* kDays[] = {"Sunday", "Monday", "Tuesday", "Wednesday", "Thursday", "Friday", "Saturday"};

// Writes one conversion; false for one it does not know, which is then copied as written.
bool AppendField(std::string& out, char conversion, const DateTimeFields& f, const RegionalSettings& s) {
  // On the 12-hour clock, hours 0 and 12 are both shown as 12, and 13 as 1.
  const int hour12 = f.hour % 12 == 0 ? 12 : f.hour % 12;
  switch (conversion) {
    case 'd': AppendNumber(out, f.day, 2, '0'); return true;
    case 'e': AppendNumber(out, f.day, 2, ' '); return true;
    case 'm': AppendNumber(out, f.month, 2, '0'); return true;
    case 'y': AppendNumber(out, f.year % 100, 2, '0'); return true;
    // Four digits always: a year below 1000 written short would read back as another year.
    case 'Y': AppendNumber(out, f.year, 4, '0'); return true;
    case 'C': AppendNumber(out, f.year / 100, 2, '0'); return true;
    case 'H': AppendNumber(out, f.hour, 2, '0'); return true;
    case 'k': AppendNumber(out, f.hour, 2, ' '); return true;
    case 'I': AppendNumber(out, hour12, 2, '0'); return true;
    case 'l': AppendNumber(out, hour12, 2, ' '); return true;
    case 'M': AppendNumber(out, f.minute, 2, '0'); return true;
    case 'S': AppendNumber(out, f.second, 2, '0'); return true;
    case 'p': out += f.hour < 12 ? s.amText : s.pmText; return true;
    case 'b': case 'h': out += std::string(kMonths[f.month - 1], 3); return true;
    case 'B': out += kMonths[f.month - 1]; return true;
    case 'a': out += std::string(kDays[DayOfWeek(f)], 3); return true;
    case 'A': out += kDays[DayOfWeek(f)]; return true;
    case 'n': out += '\n'; return true;
    case 't': out += '\t'; return true;
    case '%': out += '%'; return true;
    default: return false;
  }
}

void AppendFormatted(std::string& out, const std::string& format, const DateTimeFields& f,
                     const RegionalSettings& settings) {
  const std::string expanded = detail::ExpandFormat(format);
  for (std::size_t i = 0; i < expanded.size(); ++i) {
    if (expanded[i] == '%' && i + 1 < expanded.size()) {
      if (AppendField(out, expanded[i + 1], f, settings)) {
        // Steps over the conversion letter as well. For an unknown conversion only the '%' is
        // copied now and the letter in the next round, so both appear as written; a '%' at the
        // very end is copied too.
        ++i;
        continue;
      }
    }
    out += expanded[i];
  }
}

}  // namespace

TDateTime StrToDateTime(const std::string& text, const RegionalSettings& settings) {
  if (const auto value = TryStrToDateTime(text, settings)) return *value;
  throw ConvertError("'" + text + "' is not a valid date and time");
}

TDateTime StrToDateTime(const std::string& text) {
  return StrToDateTime(text, CurrentRegionalSettings());
}

std::string DateTimeToStr(TDateTime value, const RegionalSettings& settings) {
  const DateTimeFields f = DecodeDateTime(value);
  std::string text;
  AppendFormatted(text, settings.dateFormat, f, settings);
  // Exact midnight is written as the date alone, which StrToDateTime accepts because the time is
  // optional there.
  if (f.hour != 0 || f.minute != 0 || f.second != 0 || f.millisecond != 0) {
    text += ' ';
    AppendFormatted(text, settings.timeFormat, f, settings);
  }
  return text;
}

std::string DateTimeToStr(TDateTime value) {
  return DateTimeToStr(value, CurrentRegionalSettings());
}

}  // namespace zelsms
