/*
 * Turns integers and date-times into request text through digit arithmetic and std::to_chars, so
 * no stream or locale takes part.
 */
#include "WireFormat.h"

#include <charconv>

namespace zelsms::detail {
namespace {

void AppendPadded(std::string& out, int value, int width) {
  char digits[8];
  // Fills from the right, so short values get leading zeros: 7 at width 3 gives "007". Digits
  // beyond the width are dropped, and the width must fit the buffer.
  for (int i = width - 1; i >= 0; --i) {
    digits[i] = static_cast<char>('0' + value % 10);
    value /= 10;
  }
  out.append(digits, static_cast<std::size_t>(width));
}

}  // namespace

std::string WireDateTime(TDateTime value) {
  const DateTimeFields f = DecodeDateTime(value);
  std::string text;
  text.reserve(24);
  AppendPadded(text, f.year, 4);
  text += '-';
  AppendPadded(text, f.month, 2);
  text += '-';
  AppendPadded(text, f.day, 2);
  text += 'T';
  AppendPadded(text, f.hour, 2);
  text += ':';
  AppendPadded(text, f.minute, 2);
  text += ':';
  AppendPadded(text, f.second, 2);
  text += '.';
  AppendPadded(text, f.millisecond, 3);
  text += 'Z';
  return text;
}

std::string WireInteger(std::int32_t value) {
  // The longest value, -2147483648, takes 11 characters, so to_chars has room for it.
  char buffer[16];
  const auto result = std::to_chars(buffer, buffer + sizeof buffer, value);
  return std::string(buffer, result.ptr);
}

}  // namespace zelsms::detail
