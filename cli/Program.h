// zelsms: the Zel SMS gateway from the shell, for scripts and terminals. Data goes to
// standard output, everything else to standard error, and the exit code alone tells a
// script how a command ended. The whole program as a call, so that the executable only hands
// it its arguments and a test can run a command in its own process.
#pragma once

#include <string>
#include <vector>

#include "Console.h"

namespace zelsms::cli {

// Parses the arguments (argv[0] is the program's name), runs the command they name and gives
// its exit code; every failure is reported on the console's standard error and ends as its
// exit code. The executable's console is the process's streams and environment.
[[nodiscard]] int RunProgram(int argc, char** argv, const Console& console = {});

// The same with the arguments after the program's name.
[[nodiscard]] int RunProgram(const std::vector<std::string>& arguments, const Console& console);

}  // namespace zelsms::cli
