// Where a run of the command line reads and prints, and the environment it reads its
// variables from: the process's own for the program, a test's streams and variables for a
// run in the test's process. Every command takes one and reaches nothing of the process's
// standard streams or environment but through it.
//
// What stays the process's whatever the console: the signals a stop is taken from
// (StopSignals), the terminal's echo while the password is typed (Password), the time zone
// times of day are read in once a campaign names one (TimeZone's ReadTimesIn), the regional
// settings the gateway's dates are read under, what libpq reads from its own variables
// (PGPASSWORD, PGSERVICE), and the start and end of the process itself (StartUp).
#pragma once

#include <functional>
#include <iostream>
#include <optional>
#include <string>

namespace zelsms::cli {

// The value of an environment variable, or none when it is unset.
using EnvironmentLookup = std::function<std::optional<std::string>(const std::string& name)>;

// The process's environment (getenv).
[[nodiscard]] std::optional<std::string> ProcessEnvironment(const std::string& name);

struct Console {
  std::istream& in = std::cin;
  std::ostream& out = std::cout;
  std::ostream& err = std::cerr;
  EnvironmentLookup environment = ProcessEnvironment;

  // A variable's value; none when it is unset or empty, as the program takes an empty one.
  [[nodiscard]] std::optional<std::string> Variable(const std::string& name) const;
  // Whether `in` is the process's standard input, the only one a terminal can be asked on.
  [[nodiscard]] bool ReadsStandardInput() const { return &in == &std::cin; }
  // Whether `err` is the process's standard error, the only one a terminal can be drawn on.
  [[nodiscard]] bool PrintsStandardError() const { return &err == &std::cerr; }
};

// Writes `line` to `err` in one piece, under one lock for the whole process: a batch's
// workers and its progress write at once, and pieces of their lines would otherwise run
// together (or, on a string, race).
void WriteLine(std::ostream& err, const std::string& line);

// Where the config file is looked for: $XDG_CONFIG_HOME/zelsms/config when it is an absolute
// path, else ~/.config/zelsms/config, from the console's environment.
[[nodiscard]] std::string ConfigFilePath(const Console& console);

}  // namespace zelsms::cli
