/*
 * Reads and writes ISO 8601 style date-times. Parsing moves one position through the text: small
 * readers each take a piece and advance it, ReadIsoText chains them into fields plus an optional
 * zone, and the whole text must be used up. The two public parsers differ only in what they do
 * with that zone: one ignores it, the other converts the moment to the system's local time. The
 * formatter writes no zone.
 */
#include "zelsms/IsoDateTime.h"

#include <time.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <ctime>

namespace zelsms {
namespace {

// Reads exactly `count` ASCII digits at `at`, moving past them.
bool Digits(std::string_view text, std::size_t& at, std::size_t count, int& value) {
  // The position moves only on success, but value may already be overwritten when a later
  // character fails.
  if (at + count > text.size()) return false;
  value = 0;
  for (std::size_t i = 0; i < count; ++i) {
    const char c = text[at + i];
    if (c < '0' || c > '9') return false;
    value = value * 10 + (c - '0');
  }
  at += count;
  return true;
}

// Leaves the position alone on a mismatch, so it serves both for required characters and for
// testing optional ones.
bool Expect(std::string_view text, std::size_t& at, char c) {
  if (at >= text.size() || text[at] != c) return false;
  ++at;
  return true;
}

// Milliseconds from a fraction's digits; the ones past the third are dropped.
bool Fraction(std::string_view text, std::size_t& at, int& millisecond) {
  const std::size_t start = at;
  millisecond = 0;
  for (; at < text.size() && text[at] >= '0' && text[at] <= '9'; ++at) {
    if (at - start < 3) millisecond = millisecond * 10 + (text[at] - '0');
  }
  // Pads short fractions: ".5" reads as 5 and becomes 500, while ".1239" has stopped at 123.
  for (std::size_t n = at - start; n < 3; ++n) millisecond *= 10;
  return at > start;
}

// "Z", "+HH", "+HHMM" or "+HH:MM" (or "-"): how many minutes the reading is ahead of UTC.
bool Zone(std::string_view text, std::size_t& at, int& offsetMinutes) {
  offsetMinutes = 0;
  if (Expect(text, at, 'Z')) return true;
  if (at >= text.size() || (text[at] != '+' && text[at] != '-')) return false;
  const int sign = text[at] == '-' ? -1 : 1;
  ++at;
  int hours = 0, minutes = 0;
  if (!Digits(text, at, 2, hours) || hours > 23) return false;
  if (at < text.size()) {
    // The result is ignored because the colon is optional; "+02:" still fails, as two digits must
    // follow it.
    Expect(text, at, ':');
    if (!Digits(text, at, 2, minutes) || minutes > 59) return false;
  }
  // "-03:30" gives -(3 * 60 + 30) = -210.
  offsetMinutes = sign * (hours * 60 + minutes);
  return true;
}

// Days from 1 January 1970 to a date of the proleptic Gregorian calendar (H. Hinnant's
// days_from_civil).
std::int64_t DaysFromCivil(std::int64_t year, unsigned month, unsigned day) {
  // Years are counted from March, which puts the leap day last; January and February belong to the
  // year before.
  year -= month <= 2 ? 1 : 0;
  // Division truncates toward zero, so a negative year is shifted first to round down. January of
  // year 0 gets here as -1 and lands in era -1.
  const std::int64_t era = (year >= 0 ? year : year - 399) / 400;
  const auto yearOfEra = static_cast<unsigned>(year - era * 400);
  const unsigned dayOfYear = (153 * (month > 2 ? month - 3 : month + 9) + 2) / 5 + day - 1;
  const unsigned dayOfEra = yearOfEra * 365 + yearOfEra / 4 - yearOfEra / 100 + dayOfYear;
  // An era of 400 years has 146097 days. For 1 January 1970: era 4, year of era 369, day of year
  // 306, day of era 135080, so 584388 + 135080 - 719468 = 0.
  return era * 146097 + static_cast<std::int64_t>(dayOfEra) - 719468;
}

// The local clock reading of the moment that `f` is in a zone `offsetMinutes` ahead of UTC.
std::optional<TDateTime> InLocalTime(const DateTimeFields& f, int offsetMinutes) noexcept {
  const std::int64_t days = DaysFromCivil(f.year, static_cast<unsigned>(f.month), static_cast<unsigned>(f.day));
  // The offset is subtracted to reach UTC: 12:00+02:00 is 10:00 UTC.
  const std::int64_t seconds =
      days * 86400 + f.hour * 3600 + f.minute * 60 + f.second - static_cast<std::int64_t>(offsetMinutes) * 60;
  const auto moment = static_cast<std::time_t>(seconds);
  std::tm local{};
  if (::localtime_r(&moment, &local) == nullptr) return std::nullopt;
  DateTimeFields out;
  out.year = local.tm_year + 1900;
  out.month = local.tm_mon + 1;
  out.day = local.tm_mday;
  out.hour = local.tm_hour;
  out.minute = local.tm_min;
  out.second = std::min(local.tm_sec, 59);  // a leap second, which TDateTime cannot hold
  // Carried over by hand, since time_t counts whole seconds here.
  out.millisecond = f.millisecond;
  return TryEncodeDateTime(out);
}

// What a text says: its fields and, where it names one, its zone.
struct IsoText {
  DateTimeFields fields;
  std::optional<int> offsetMinutes;
};

std::optional<IsoText> ReadIsoText(std::string_view text) noexcept {
  IsoText read;
  DateTimeFields& f = read.fields;
  f.year = f.month = f.day = 0;
  std::size_t at = 0;
  if (!Digits(text, at, 4, f.year) || !Expect(text, at, '-') || !Digits(text, at, 2, f.month) ||
      !Expect(text, at, '-') || !Digits(text, at, 2, f.day)) {
    return std::nullopt;
  }
  // A date alone is enough; the time fields then keep the defaults of DateTimeFields.
  if (at < text.size() && (text[at] == 'T' || text[at] == ' ')) {
    ++at;
    if (!Digits(text, at, 2, f.hour) || !Expect(text, at, ':') || !Digits(text, at, 2, f.minute)) return std::nullopt;
    // Seconds are optional, and a fraction is looked for only after them.
    if (Expect(text, at, ':')) {
      if (!Digits(text, at, 2, f.second)) return std::nullopt;
      if (Expect(text, at, '.') && !Fraction(text, at, f.millisecond)) return std::nullopt;
    }
    if (at < text.size()) {
      int offsetMinutes = 0;
      if (!Zone(text, at, offsetMinutes)) return std::nullopt;
      read.offsetMinutes = offsetMinutes;
    }
  }
  // Refuses leftovers, such as a zone straight after a date without a time.
  if (at != text.size()) return std::nullopt;
  return read;
}

}  // namespace

// Gives the clock reading as written: "2024-05-01T12:00Z" is 12:00 whatever the local zone.
std::optional<TDateTime> TryParseIsoDateTime(std::string_view text) noexcept {
  const auto read = ReadIsoText(text);
  if (!read) return std::nullopt;
  return TryEncodeDateTime(read->fields);
}

std::optional<TDateTime> TryParseIsoDateTimeAsLocal(std::string_view text) noexcept {
  const auto read = ReadIsoText(text);
  // ReadIsoText checks digits, not calendar ranges, and DaysFromCivil would turn an impossible
  // date into some other day, so the fields must encode before any conversion.
  if (!read || !TryEncodeDateTime(read->fields)) return std::nullopt;
  // Without a zone the reading is taken as local time already.
  if (!read->offsetMinutes) return TryEncodeDateTime(read->fields);
  return InLocalTime(read->fields, *read->offsetMinutes);
}

std::string IsoDateTime(TDateTime value) {
  const DateTimeFields f = DecodeDateTime(value);
  char text[32];
  std::snprintf(text, sizeof text, "%04d-%02d-%02dT%02d:%02d:%02d.%03d", f.year, f.month, f.day, f.hour, f.minute,
                f.second, f.millisecond);
  return text;
}

}  // namespace zelsms
