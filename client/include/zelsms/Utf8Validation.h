// Checking text before it is sent: every text the client sends is taken to be UTF-8.
#pragma once

#include <cstddef>
#include <optional>
#include <string_view>

#include "zelsms/Export.h"

namespace zelsms {

// The offset of the first byte that does not begin a well-formed UTF-8 sequence (overlong
// forms, surrogates and anything above U+10FFFF included), or nothing when all of it is UTF-8.
[[nodiscard]] ZELSMS_EXPORT std::optional<std::size_t> FindInvalidUtf8(std::string_view text) noexcept;

}  // namespace zelsms
