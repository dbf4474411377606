// Where the account's password comes from. Never an option's value: that would land in the
// shell's history and in the process list for everyone on the machine to read.
#pragma once

#include <istream>
#include <optional>
#include <string>

#include "Console.h"

namespace zelsms::cli {

// The first line of `in` (its line break dropped); nothing at the end of input.
[[nodiscard]] std::optional<std::string> ReadPasswordLine(std::istream& in);

// Asks on the terminal with echo off, when the console reads the process's standard input and
// that is a terminal; nothing otherwise. The echo is the terminal's, so the process's.
[[nodiscard]] std::optional<std::string> PromptForPassword(const Console& console, const std::string& prompt);

}  // namespace zelsms::cli
