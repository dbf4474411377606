// Decoding of application/x-www-form-urlencoded text (a query or a form body) into its pairs.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace zelsms::sandbox {

using FormPairs = std::vector<std::pair<std::string, std::string>>;

// Splits on "&", then on the first "="; "+" is a space and "%XX" a byte, in keys and values
// alike. A "%" not followed by two hexadecimal digits stays as it is, as browsers do.
// The bytes are returned as they decode; whether they are UTF-8 is for the caller to judge.
[[nodiscard]] FormPairs DecodeForm(std::string_view text);

// The value of the first pair with this key.
[[nodiscard]] std::optional<std::string> Find(const FormPairs& pairs, std::string_view key);

}  // namespace zelsms::sandbox
