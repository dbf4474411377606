/*
 * Encodes bytes for an application/x-www-form-urlencoded body or query, one byte at a time, so a
 * multi-byte UTF-8 character becomes several %XX groups.
 */
#include "zelsms/FormEncoding.h"

namespace zelsms {
namespace {

bool StaysAsIs(unsigned char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '*' ||
         c == '-' || c == '.' || c == '_';
}

}  // namespace

std::string FormEncode(const std::string& utf8) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string encoded;
  // Worst case: each byte becomes three characters.
  encoded.reserve(utf8.size() * 3);
  for (const char ch : utf8) {
    // Unsigned, since a negative char would index kHex out of range.
    const auto c = static_cast<unsigned char>(ch);
    if (StaysAsIs(c)) {
      encoded += ch;
    } else if (c == ' ') {
      encoded += '+';
    } else {
      encoded += '%';
      encoded += kHex[c >> 4];
      encoded += kHex[c & 0x0F];
    }
  }
  return encoded;
}

}  // namespace zelsms
