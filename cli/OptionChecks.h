// Checks of option values whose refusals say in words what the option takes
// ("--timeout: a number of seconds above 0 and at most 86400"), instead of the ranges of
// the C++ types behind them.
#pragma once

#include <CLI/CLI.hpp>

#include <string>

namespace zelsms::cli {

// A finite number above 0 and at most `most`: not nan, not inf, not 1e16.
[[nodiscard]] CLI::Validator NumberAbove0(const std::string& takes, double most);

// A whole number from `least` to `most`, written in decimal digits.
[[nodiscard]] CLI::Validator WholeNumber(const std::string& takes, long long least, long long most);

// One of the texts in `choices`, exactly.
[[nodiscard]] CLI::Validator OneOf(const std::string& takes, std::vector<std::string> choices);

}  // namespace zelsms::cli
