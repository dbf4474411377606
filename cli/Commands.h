// The commands: each a small function over the client library that prints its result on
// standard output, as text or (with --json) as one JSON document, and returns the exit code.
#pragma once

#include <cstddef>

#include "Arguments.h"

namespace CLI {
class App;
}

namespace zelsms::cli {

struct CommandRow {
  const char* name;
  const char* summary;
  int (*run)(const Arguments& arguments);
  void (*options)(CLI::App& command, Arguments& arguments);  // the command's own
};

// Every command, in the order --help lists them.
[[nodiscard]] const CommandRow* CommandTable(std::size_t& count);

}  // namespace zelsms::cli
