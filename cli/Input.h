// Reading the values a command takes: message texts, dates and ids. A bad value is a usage
// error (exit 2) that names the option it came from.
#pragma once

#include <cstdint>
#include <istream>
#include <string>
#include <vector>

#include <zelsms/DateTime.h>

namespace zelsms::cli {

// MESSAGE as given, or all of `in` for "-" (one trailing line break dropped); it must be
// UTF-8, and the error names the first bad byte's offset.
[[nodiscard]] std::string ReadMessage(const std::string& argument, std::istream& in);

// Which moment of its day a date given without a time stands for: a window's start takes
// the day from its first millisecond, its end to its last, so that --since D --until D is
// the whole of day D.
enum class DayEdge { Start, End };

// ISO 8601 as TryParseIsoDateTime reads it ("2016-02-03", "2016-02-03T08:03",
// "2016-02-03 08:03:05.007", "2016-02-03T08:03+02:00", converted to local time), or "now".
[[nodiscard]] TDateTime ParseWhen(const std::string& text, const char* option, DayEdge edge = DayEdge::Start);

// Gateway ids given as arguments, each of them possibly a comma-separated list.
[[nodiscard]] std::vector<std::int64_t> ParseZelIds(const std::vector<std::string>& arguments);

}  // namespace zelsms::cli
