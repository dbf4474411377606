/*
 * Splits form text into key and value pairs and looks values up by key. The split runs on the raw
 * text and the pieces are decoded afterwards, so an escaped %26 or %3D ends up inside a key or
 * value instead of dividing it.
 */
#include "FormDecoding.h"

namespace zelsms::sandbox {
namespace {

int HexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

std::string DecodeComponent(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    if (c == '+') {
      out += ' ';
    } else if (c == '%' && i + 2 < text.size() && HexValue(text[i + 1]) >= 0 && HexValue(text[i + 2]) >= 0) {
      // %4A gives 4 * 16 + 10 = 74. The decoded byte is not read again, so %2541 becomes %41.
      out += static_cast<char>(HexValue(text[i + 1]) * 16 + HexValue(text[i + 2]));
      i += 2;
    } else {
      out += c;
    }
  }
  return out;
}

}  // namespace

FormPairs DecodeForm(std::string_view text) {
  FormPairs pairs;
  while (!text.empty()) {
    const std::size_t amp = text.find('&');
    const std::string_view piece = text.substr(0, amp);
    text = amp == std::string_view::npos ? std::string_view() : text.substr(amp + 1);
    if (piece.empty()) continue;
    const std::size_t eq = piece.find('=');
    if (eq == std::string_view::npos) {
      pairs.emplace_back(DecodeComponent(piece), std::string());
    } else {
      pairs.emplace_back(DecodeComponent(piece.substr(0, eq)), DecodeComponent(piece.substr(eq + 1)));
    }
  }
  return pairs;
}

// A key with an empty value gives an empty string; nullopt means the key is missing.
std::optional<std::string> Find(const FormPairs& pairs, std::string_view key) {
  for (const auto& [k, v] : pairs) {
    if (k == key) return v;
  }
  return std::nullopt;
}

}  // namespace zelsms::sandbox
