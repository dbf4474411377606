// Decoding of response bytes as UTF-8 whatever the response declares.
#pragma once

#include <string>
#include <string_view>

namespace zelsms::detail {

// Valid UTF-8 passes unchanged; each maximal invalid subsequence becomes U+FFFD, so the
// result is always valid UTF-8.
[[nodiscard]] std::string DecodeUtf8(std::string_view bytes);

// The code point that starts at `at`, which moves past it; a maximal invalid subsequence
// reads as U+FFFD, the way DecodeUtf8 replaces it. `at` must be before the end.
[[nodiscard]] char32_t NextCodePoint(std::string_view bytes, std::size_t& at) noexcept;

}  // namespace zelsms::detail
