// The commands: each a small function over the client library that prints its result on the
// console's standard output, as text or (with --json) as one JSON document, and returns the
// exit code.
#pragma once

#include <cstddef>
#include <functional>

#include "Arguments.h"
#include "Console.h"

namespace CLI {
class App;
}

namespace zelsms::cli {

// Runs a command once the command line is parsed, on a console, and gives its exit code.
using CommandRunner = std::function<int(const Console& console)>;

// Whether a command talks to the gateway as the account, so that its --help says where the
// password and the config file's settings come from.
enum class Account { Used, Unused };

struct CommandRow {
  const char* name;
  const char* summary;
  Account account;
  // Declares the command's own options on `command` (into a struct of the command's own) and
  // gives what runs it with them and `global`, both read only after parsing.
  CommandRunner (*define)(CLI::App& command, const GlobalOptions& global);
};

// Every command, in the order --help lists them.
[[nodiscard]] const CommandRow* CommandTable(std::size_t& count);

}  // namespace zelsms::cli
