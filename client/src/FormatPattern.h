// strftime-style patterns as the locale gives them (D_FMT, T_FMT), reduced to single fields.
#pragma once

#include <string>
#include <string_view>

namespace zelsms::detail {

// Replaces %D, %F, %T, %R and %r by what they stand for and drops the E and O modifiers
// (alternative eras and digits), so that only single fields are left to read or write.
[[nodiscard]] std::string ExpandFormat(std::string_view format);

}  // namespace zelsms::detail
