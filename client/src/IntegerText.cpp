/*
 * Reads a signed 32-bit integer from decimal or hexadecimal text. The sign and prefix are taken
 * off first, then one of two parsers reads the remaining digits as an unsigned magnitude, and the
 * sign is applied last. Failures travel as an empty optional up to StrToInt, which alone throws.
 */
#include "zelsms/IntegerText.h"

#include <cstddef>
#include <optional>

#include "zelsms/ConvertError.h"

namespace zelsms {
namespace {

int HexDigit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Hexadecimal digits as an unsigned 32-bit pattern; nothing when empty, not all digits, or
// needing more than 32 bits (leading zeros are free).
std::optional<std::uint32_t> ParseHex(const std::string& text, std::size_t at) {
  if (at >= text.size()) return std::nullopt;
  std::uint64_t value = 0;
  for (; at < text.size(); ++at) {
    const int digit = HexDigit(text[at]);
    if (digit < 0) return std::nullopt;
    value = value * 16 + static_cast<std::uint64_t>(digit);
    // Tested after each digit, so value stays below 2^36 and cannot wrap, however long the text
    // is.
    if (value > 0xFFFFFFFFu) return std::nullopt;
  }
  return static_cast<std::uint32_t>(value);
}

// Decimal digits as a magnitude that still fits once the sign is applied.
std::optional<std::uint32_t> ParseDecimal(const std::string& text, std::size_t at, bool negative) {
  if (at >= text.size()) return std::nullopt;
  // The negative side reaches one further: "-2147483648" is accepted, "2147483648" is not.
  const std::uint64_t limit = negative ? 2147483648u : 2147483647u;
  std::uint64_t value = 0;
  for (; at < text.size(); ++at) {
    const char c = text[at];
    if (c < '0' || c > '9') return std::nullopt;
    value = value * 10 + static_cast<std::uint64_t>(c - '0');
    if (value > limit) return std::nullopt;
  }
  return static_cast<std::uint32_t>(value);
}

// Gives the length of a "$", "x", "X", "0x" or "0X" prefix at this position, or 0 for decimal. A
// prefix with no digits after it still counts, and ParseHex then refuses the empty rest.
std::size_t HexPrefixLength(const std::string& text, std::size_t at) {
  if (at >= text.size()) return 0;
  const char c = text[at];
  if (c == '$' || c == 'x' || c == 'X') return 1;
  if (c == '0' && at + 1 < text.size() && (text[at + 1] == 'x' || text[at + 1] == 'X')) return 2;
  return 0;
}

// Skips leading spaces only; a trailing space or a tab makes the digit parsers fail. The sign
// comes before the prefix, so "-$10" gives -16 while "$-10" is refused.
std::optional<std::int32_t> TryStrToInt(const std::string& text) {
  std::size_t at = text.find_first_not_of(' ');
  if (at == std::string::npos) return std::nullopt;
  bool negative = false;
  if (text[at] == '+' || text[at] == '-') {
    negative = text[at] == '-';
    ++at;
  }
  std::optional<std::uint32_t> magnitude;
  if (const std::size_t prefix = HexPrefixLength(text, at); prefix > 0) {
    magnitude = ParseHex(text, at + prefix);
  } else {
    magnitude = ParseDecimal(text, at, negative);
  }
  if (!magnitude) return std::nullopt;
  // Two's complement throughout: "-$80000000" wraps back to the smallest value.
  const std::uint32_t bits = negative ? 0u - *magnitude : *magnitude;
  // Hexadecimal may fill all 32 bits, so "$FFFFFFFF" becomes -1.
  return static_cast<std::int32_t>(bits);
}

}  // namespace

std::int32_t StrToInt(const std::string& text) {
  if (const auto value = TryStrToInt(text)) return *value;
  throw ConvertError("'" + text + "' is not a valid integer value");
}

}  // namespace zelsms
