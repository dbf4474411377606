// Text for an HTML page: every text that came from a file, a journal or the gateway goes
// through Escaped before it is written, in an element or an attribute alike.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace zelsms::cli {

// & < > " ' as character references; control characters other than tab and line feed (which
// HTML cannot carry as text) as U+FFFD. Bytes are otherwise kept: the page is UTF-8.
[[nodiscard]] std::string Escaped(std::string_view text);

// At most `characters` UTF-8 characters of `text`, with "…" where it was cut; a sequence is
// never cut in the middle.
[[nodiscard]] std::string Shortened(std::string_view text, std::size_t characters);

// "12.3 %" of `of` (ASCII digits, whatever the locale); "-" when `of` is 0.
[[nodiscard]] std::string Percent(std::size_t n, std::size_t of);

// A duration in seconds as a person reads it: "850 ms", "42 s", "3.5 min", "2.1 h", "3.0 d".
[[nodiscard]] std::string Seconds(double seconds);

}  // namespace zelsms::cli
