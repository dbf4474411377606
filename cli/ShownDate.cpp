/*
 * Writes date, time and milliseconds into one buffer, each piece appended at the length reached so
 * far.
 */
#include "ShownDate.h"

#include <cstdio>

namespace zelsms::cli {

std::string ShownDateTime(TDateTime value) {
  const DateTimeFields f = DecodeDateTime(value);
  char text[32];
  int length = std::snprintf(text, sizeof text, "%04d-%02d-%02d", f.year, f.month, f.day);
  if (f.hour != 0 || f.minute != 0 || f.second != 0 || f.millisecond != 0) {
    length += std::snprintf(text + length, sizeof text - static_cast<std::size_t>(length), " %02d:%02d:%02d",
                            f.hour, f.minute, f.second);
  }
  // Nonzero milliseconds also made the block above write the time, so the fraction follows
  // seconds: "00:00:00.005".
  if (f.millisecond != 0) {
    std::snprintf(text + length, sizeof text - static_cast<std::size_t>(length), ".%03d", f.millisecond);
  }
  return text;
}

}  // namespace zelsms::cli
