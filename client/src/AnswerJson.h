// Parses a gateway answer into a JSON tree, with two rules that nlohmann-json's own parse does
// not keep: the depth is bounded, and of a key that an object holds more than once (in the
// same case or in others) only the first in the text is kept.
//
// The readers match keys in any case and take the first match; the parsed object keeps its
// members sorted and a repeated key's last value, so without this the answer's order would
// not decide. The bound keeps an answer nested thousands deep (broken or hostile) from
// building a tree that every later walk over it would have to descend.
#pragma once

#include <nlohmann/json.hpp>

#include <string_view>

namespace zelsms::detail {

// Objects and arrays may be nested this deep, the outermost counting as one.
inline constexpr int kMaxAnswerDepth = 64;

// Raised by ParseAnswerJson for an answer nested deeper than kMaxAnswerDepth.
struct AnswerTooDeep {};

// Throws what nlohmann::json::parse throws for text that is not JSON (parse_error, and
// out_of_range for a number no double holds), and AnswerTooDeep.
[[nodiscard]] nlohmann::json ParseAnswerJson(std::string_view answer);

}  // namespace zelsms::detail
