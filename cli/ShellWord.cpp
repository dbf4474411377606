/*
 * Quotes text for a POSIX shell, or leaves it bare when each character is plain.
 */
#include "ShellWord.h"

namespace zelsms::cli {

std::string ShellQuoted(const std::string& text) {
  std::string out = "'";
  for (const char c : text) out += c == '\'' ? std::string("'\\''") : std::string(1, c);
  return out + "'";
}

std::string ShellWord(const std::string& text) {
  static const char* const kPlain =
      "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789_@%+=:,./-";
  // Empty text is quoted as well: bare, it would be no word at all.
  return !text.empty() && text.find_first_not_of(kPlain) == std::string::npos ? text : ShellQuoted(text);
}

}  // namespace zelsms::cli
