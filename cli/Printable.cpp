/*
 * Replaces control characters with visible escapes in one pass over the bytes, decoding no UTF-8
 * beyond the pairs C2 80 to C2 9F, which encode the C1 controls.
 */
#include "Printable.h"

#include <cstdio>

namespace zelsms::cli {
namespace {

void AppendEscape(std::string& out, const char* format, unsigned value) {
  char escape[8];
  std::snprintf(escape, sizeof escape, format, value);
  out += escape;
}

}  // namespace

std::string Printable(std::string_view text, bool keepLines) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    // Unsigned, since a signed char would make the bytes of UTF-8 characters negative and so below
    // 0x20.
    const auto byte = static_cast<unsigned char>(text[i]);
    if (keepLines && (byte == '\n' || byte == '\t')) {
      out += static_cast<char>(byte);
    } else if (byte < 0x20 || byte == 0x7F) {
      AppendEscape(out, "\\x%02x", byte);
    } else if (byte == 0xC2 && i + 1 < text.size() && static_cast<unsigned char>(text[i + 1]) >= 0x80 &&
               static_cast<unsigned char>(text[i + 1]) <= 0x9F) {
      AppendEscape(out, "\\u%04x", static_cast<unsigned char>(text[++i]));
    } else {
      out += static_cast<char>(byte);
    }
  }
  return out;
}

std::string JsonForTerminal(std::string json) {
  for (std::size_t at = 0; (at = json.find('\xC2', at)) != std::string::npos; ++at) {
    if (at + 1 >= json.size()) break;
    const auto next = static_cast<unsigned char>(json[at + 1]);
    if (next < 0x80 || next > 0x9F) continue;
    char escape[8];
    std::snprintf(escape, sizeof escape, "\\u%04x", next);
    json.replace(at, 2, escape);
  }
  return json;
}

}  // namespace zelsms::cli
