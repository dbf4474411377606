#include "zelsms/IsoDateTime.h"

#include <cstdio>

namespace zelsms {
namespace {

// Reads exactly `count` ASCII digits at `at`, moving past them.
bool Digits(std::string_view text, std::size_t& at, std::size_t count, int& value) {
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
  for (std::size_t n = at - start; n < 3; ++n) millisecond *= 10;
  return at > start;
}

// "Z", "+HH", "+HHMM" or "+HH:MM" (or "-"), checked for shape and dropped.
bool Zone(std::string_view text, std::size_t& at) {
  if (Expect(text, at, 'Z')) return true;
  if (at >= text.size() || (text[at] != '+' && text[at] != '-')) return false;
  ++at;
  int hours = 0, minutes = 0;
  if (!Digits(text, at, 2, hours) || hours > 23) return false;
  if (at == text.size()) return true;
  Expect(text, at, ':');
  return Digits(text, at, 2, minutes) && minutes <= 59;
}

}  // namespace

std::optional<TDateTime> TryParseIsoDateTime(std::string_view text) noexcept {
  DateTimeFields f;
  f.year = f.month = f.day = 0;
  std::size_t at = 0;
  if (!Digits(text, at, 4, f.year) || !Expect(text, at, '-') || !Digits(text, at, 2, f.month) ||
      !Expect(text, at, '-') || !Digits(text, at, 2, f.day)) {
    return std::nullopt;
  }
  if (at < text.size() && (text[at] == 'T' || text[at] == ' ')) {
    ++at;
    if (!Digits(text, at, 2, f.hour) || !Expect(text, at, ':') || !Digits(text, at, 2, f.minute)) return std::nullopt;
    if (Expect(text, at, ':')) {
      if (!Digits(text, at, 2, f.second)) return std::nullopt;
      if (Expect(text, at, '.') && !Fraction(text, at, f.millisecond)) return std::nullopt;
    }
    if (at < text.size() && !Zone(text, at)) return std::nullopt;
  }
  if (at != text.size()) return std::nullopt;
  return TryEncodeDateTime(f);
}

std::string IsoDateTime(TDateTime value) {
  const DateTimeFields f = DecodeDateTime(value);
  char text[32];
  std::snprintf(text, sizeof text, "%04d-%02d-%02dT%02d:%02d:%02d.%03d", f.year, f.month, f.day, f.hour, f.minute,
                f.second, f.millisecond);
  return text;
}

}  // namespace zelsms
