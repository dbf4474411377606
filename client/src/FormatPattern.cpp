/*
 * Rewrites a strftime-style pattern in one pass from left to right; the expansions are not scanned
 * again.
 */
#include "FormatPattern.h"

namespace zelsms::detail {

std::string ExpandFormat(std::string_view format) {
  std::string out;
  for (std::size_t i = 0; i < format.size(); ++i) {
    // A lone "%" at the very end is copied as it is.
    if (format[i] != '%' || i + 1 >= format.size()) {
      out += format[i];
      continue;
    }
    char conversion = format[++i];
    if ((conversion == 'E' || conversion == 'O') && i + 1 < format.size()) conversion = format[++i];
    switch (conversion) {
      case 'D': out += "%m/%d/%y"; break;
      case 'F': out += "%Y-%m-%d"; break;
      case 'T': out += "%H:%M:%S"; break;
      case 'R': out += "%H:%M"; break;
      case 'r': out += "%I:%M:%S %p"; break;
      // "%%" is copied as a pair, so in "%%D" the D stays plain text.
      default: out += '%'; out += conversion;
    }
  }
  return out;
}

}  // namespace zelsms::detail
