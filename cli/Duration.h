// Durations as the command line takes them (--every, --give-up-after): a number of seconds
// ("30", "0.5"), or a number followed by s, m, h or d ("90s", "5m", "2h", "3d"). One parser,
// so that every command that waits or gives up reads a duration the same way.
#pragma once

#include <CLI/CLI.hpp>

#include <chrono>
#include <optional>
#include <string>

namespace zelsms::cli {

// The longest duration taken: ten years, far past any wait and well within what a count of
// milliseconds holds.
inline constexpr std::chrono::hours kMaxDuration{24 * 3650};

// The duration `text` names, rounded to the nearest millisecond: at least 1 ms and at most
// kMaxDuration, a finite decimal number (no sign, no exponent, no blanks) and at most one
// unit letter. Nothing for any other text. Does not depend on the locale.
[[nodiscard]] std::optional<std::chrono::milliseconds> ParseDuration(const std::string& text);

// A CLI11 check that refuses what ParseDuration does not take, in words.
[[nodiscard]] CLI::Validator DurationText();

// "10s", "1.5s", "2m", "72h", "3d": the shortest of these forms that says it exactly, for
// --help and messages.
[[nodiscard]] std::string ShownDuration(std::chrono::milliseconds duration);

// A wait as a person reads it: "45s" under a minute, else whole minutes rounded up, with the
// hours and days before them ("11h 2m", "1d 3h 0m"), so that nobody has to divide seconds.
[[nodiscard]] std::string ShownWait(std::chrono::seconds wait);

}  // namespace zelsms::cli
