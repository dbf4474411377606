// The names of the number formats, as --numbers and the journal's settings spell them. Part
// of the engine itself, not of the zelsms-numbers module: reading an option or a journal
// must not load libphonenumber.
#include "Numbers.h"

namespace zelsms::batch {

std::optional<NumberFormat> NumberFormatNamed(const std::string& name) {
  if (name == "national") return NumberFormat::National;
  if (name == "international") return NumberFormat::International;
  if (name.empty() || name == "as-written") return NumberFormat::AsWritten;
  return std::nullopt;
}

const char* Name(NumberFormat format) {
  switch (format) {
    case NumberFormat::National: return "national";
    case NumberFormat::International: return "international";
    case NumberFormat::AsWritten: break;
  }
  return "as-written";
}

}  // namespace zelsms::batch
