/*
 * Prepares text and figures for an HTML page, with decimals built from integers so that the locale
 * cannot change them. Text that needs both steps goes through Shortened before Escaped, since a
 * cut made afterwards could split a character reference.
 */
#include "Html.h"

#include <cmath>
#include <cstdint>

namespace zelsms::cli {

std::string Escaped(std::string_view text) {
  std::string out;
  out.reserve(text.size() + text.size() / 8);
  for (const char c : text) {
    switch (c) {
      case '&': out += "&amp;"; break;
      case '<': out += "&lt;"; break;
      case '>': out += "&gt;"; break;
      case '"': out += "&quot;"; break;
      case '\'': out += "&#39;"; break;
      default:
        // Without the cast, bytes of UTF-8 sequences could be negative where char is signed, and
        // would be taken for control characters.
        if ((static_cast<unsigned char>(c) < 0x20 && c != '\t' && c != '\n') || c == 0x7F) {
          out += "\xEF\xBF\xBD";
        } else {
          out += c;
        }
    }
  }
  return out;
}

std::string Shortened(std::string_view text, std::size_t characters) {
  std::size_t count = 0;
  for (std::size_t i = 0; i < text.size(); ++i) {
    // A character starts at every byte that is not a continuation byte (10xxxxxx).
    if ((static_cast<unsigned char>(text[i]) & 0xC0) == 0x80) continue;
    // Cuts only when one more character starts: "abc" limited to 3 stays whole, "abcd" becomes
    // "abc" and the ellipsis, which is not counted in the limit.
    if (count++ == characters) return std::string(text.substr(0, i)) + "\xE2\x80\xA6";
  }
  return std::string(text);
}

namespace {

// One decimal, from integers: printf's %f would write the locale's decimal separator.
std::string OneDecimal(double value) {
  // The value must not be negative, or the remainder would bring a second minus sign. 12.34 gives
  // 123 tenths and so "12.3".
  const auto tenths = static_cast<std::int64_t>(std::llround(value * 10));
  return std::to_string(tenths / 10) + "." + std::to_string(tenths % 10);
}

}  // namespace

std::string Percent(std::size_t n, std::size_t of) {
  if (of == 0) return "-";
  return OneDecimal(100.0 * static_cast<double>(n) / static_cast<double>(of)) + " %";
}

std::string Seconds(double seconds) {
  // Written as a negation so that NaN, which fails every comparison, becomes 0 as well.
  if (!(seconds >= 0)) seconds = 0;
  if (seconds < 1) return std::to_string(std::llround(seconds * 1000)) + " ms";
  // Each unit runs on past its usual end to keep two digits or more: 99 s stays in seconds, and
  // 100 s reads "1.7 min".
  if (seconds < 100) return std::to_string(std::llround(seconds)) + " s";
  if (seconds < 100 * 60) return OneDecimal(seconds / 60) + " min";
  if (seconds < 48 * 3600) return OneDecimal(seconds / 3600) + " h";
  return OneDecimal(seconds / 86400) + " d";
}

}  // namespace zelsms::cli
