/*
 * Turns the raw text of command arguments into checked values, or throws Failure(kUsage) saying
 * what was wrong. The three functions share no state and do not call each other; only ReadMessage
 * may consume a stream, and then to its end.
 */
#include "Input.h"

#include <charconv>
#include <iterator>
#include <string_view>

#include <zelsms/IsoDateTime.h>
#include <zelsms/Utf8Validation.h>

#include "Failure.h"

namespace zelsms::cli {

std::string ReadMessage(const std::string& argument, std::istream& in) {
  std::string message = argument;
  if (argument == "-") {
    message.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    // The line feed goes first, then a carriage return, so text ending in CRLF loses both; of two
    // trailing line feeds one stays.
    if (!message.empty() && message.back() == '\n') message.pop_back();
    if (!message.empty() && message.back() == '\r') message.pop_back();
  }
  if (const auto bad = FindInvalidUtf8(message)) {
    throw Failure(kUsage, "the message is not UTF-8: byte " + std::to_string(*bad) + " (from 0) starts no character");
  }
  return message;
}

TDateTime ParseWhen(const std::string& text, const char* option, DayEdge edge) {
  if (text == "now") return Now();
  if (const auto value = TryParseIsoDateTimeAsLocal(text)) {
    // A text as long as YYYY-MM-DD counts as a bare date, so with DayEdge::End 2016-02-03 becomes
    // 2016-02-03 23:59:59.999.
    const bool dateOnly = text.size() == std::string_view("YYYY-MM-DD").size();
    if (!dateOnly || edge == DayEdge::Start) return *value;
    DateTimeFields last = DecodeDateTime(*value);
    last.hour = 23;
    last.minute = last.second = 59;
    last.millisecond = 999;
    return EncodeDateTime(last.year, last.month, last.day, last.hour, last.minute, last.second, last.millisecond);
  }
  throw Failure(kUsage, std::string(option) + ": \"" + text +
                            "\" is not a date: give YYYY-MM-DD, YYYY-MM-DDTHH:MM[:SS[.mmm]][Z|+HH:MM] or now");
}

std::vector<std::int64_t> ParseZelIds(const std::vector<std::string>& arguments) {
  std::vector<std::int64_t> ids;
  for (const std::string& argument : arguments) {
    std::size_t start = 0;
    // The `<=` gives one more round after a trailing comma: for "7," start becomes 2, the size,
    // and the empty id there is refused, as is an empty argument.
    while (start <= argument.size()) {
      const std::size_t comma = std::min(argument.find(',', start), argument.size());
      const std::string id = argument.substr(start, comma - start);
      std::int64_t value = 0;
      const auto [end, error] = std::from_chars(id.data(), id.data() + id.size(), value);
      // from_chars reads a leading minus, so that is refused apart; the `end` test refuses "12x".
      if (id.empty() || id[0] == '-' || error != std::errc() || end != id.data() + id.size()) {
        throw Failure(kUsage, "delivery: \"" + id + "\" is not a gateway id (digits)");
      }
      ids.push_back(value);
      start = comma + 1;
    }
  }
  return ids;
}

}  // namespace zelsms::cli
