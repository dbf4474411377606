// zelsms: the Zel SMS gateway from the shell, for scripts and terminals. Data goes to
// standard output, everything else to standard error, and the exit code alone tells a
// script how a command ended. The whole program as a call, so that the executable only hands
// it its arguments and a test can run a command in its own process.
#pragma once

#include <iostream>
#include <string>
#include <vector>

namespace zelsms::cli {

// Where a run reads and prints: standard input, output and error, or a test's strings.
struct Console {
  std::istream& in = std::cin;
  std::ostream& out = std::cout;
  std::ostream& err = std::cerr;
};

// Parses the arguments (argv[0] is the program's name), runs the command they name and gives
// its exit code; every failure is reported on standard error and ends as its exit code.
[[nodiscard]] int RunProgram(int argc, char** argv);

// The same with the arguments after the program's name, printing on `console`'s streams.
[[nodiscard]] int RunProgram(const std::vector<std::string>& arguments, const Console& console);

}  // namespace zelsms::cli
