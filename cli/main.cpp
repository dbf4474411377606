// zelsms: the Zel SMS gateway from the shell, for scripts and terminals. Data goes to
// standard output, everything else to standard error, and the exit code alone tells a
// script how a command ended.
#include <CLI/CLI.hpp>

#include <iostream>

#include <zelsms/ConvertError.h>

#include "Arguments.h"
#include "Commands.h"
#include "Failure.h"

#ifndef ZELSMS_VERSION
#define ZELSMS_VERSION "unknown"
#endif

namespace {

using namespace zelsms::cli;

constexpr const char* kFooter = R"(
The password comes from ZELSMS_PASSWORD, from the first line of standard input with
--password-stdin, or from a prompt when standard input is a terminal; never from an option.
$XDG_CONFIG_HOME/zelsms/config (~/.config/zelsms/config) may hold "gateway = ...",
"user = ..." and "method = ..." lines, and "password = ..." only when it is readable by its
owner alone. Options and the environment win over it.
)";

std::string Footer() {
  std::string footer = kFooter;
  footer += "\nExit codes:";
  for (const ExitCodeRow& row : kExitCodes) footer += "\n  " + std::to_string(row.code) + "  " + row.meaning;
  return footer;
}

void GlobalOptionsOn(CLI::App& app, GlobalOptions& global) {
  app.add_option("--gateway", global.gateway, "the gateway's address (default: ZELSMS_GATEWAY_URL, else built in)");
  app.add_option("--user", global.user, "the account's user name (default: ZELSMS_USERNAME)");
  app.add_flag("--password-stdin", global.passwordStdin, "read the password from the first line of standard input");
  app.add_option("--method", global.method, "how requests are sent (default: post)")
      ->check(CLI::IsMember({"get", "post"}));
  app.add_option("--timeout", global.timeout, "bound on each exchange, in seconds")->check(CLI::PositiveNumber);
  app.add_flag("--json", global.json, "print one JSON document");
  app.add_flag("--verbose", global.verbose, "show each request (the password as ***) and its outcome on standard error");
}

int Run(int argc, char** argv) {
  Arguments arguments;
  CLI::App app("zelsms: the Zel SMS gateway from the shell", "zelsms");
  const std::string footer = Footer();
  app.footer(footer);
  app.set_version_flag("--version", "zelsms " ZELSMS_VERSION);
  app.require_subcommand(1);
  // Options of the program are taken after the command's name too.
  app.fallthrough();
  GlobalOptionsOn(app, arguments.global);

  std::size_t count = 0;
  const CommandRow* commands = CommandTable(count);
  const CommandRow* chosen = nullptr;
  for (std::size_t i = 0; i < count; ++i) {
    const CommandRow& row = commands[i];
    CLI::App* command = app.add_subcommand(row.name, row.summary);
    command->set_version_flag("--version", "zelsms " ZELSMS_VERSION);
    command->footer(footer);
    row.options(*command, arguments);
    command->callback([&chosen, &row] { chosen = &row; });
  }
  try {
    app.parse(argc, argv);
  } catch (const CLI::ParseError& error) {
    if (error.get_exit_code() == 0) return app.exit(error);  // --help, --version: on standard output
    const std::vector<std::string> unknown = app.remaining();
    const bool noCommand = chosen == nullptr && !unknown.empty() && unknown.front().rfind("-", 0) != 0;
    std::cerr << "zelsms: " << (noCommand ? "unknown command \"" + unknown.front() + "\"" : std::string(error.what()))
              << "\nRun zelsms --help for more information.\n";
    return kUsage;
  }
  return chosen->run(arguments);
}

}  // namespace

int main(int argc, char** argv) {
  try {
    return Run(argc, argv);
  } catch (const Failure& failure) {
    std::cerr << "zelsms: " << failure.what() << '\n';
    return failure.Code();
  } catch (const zelsms::ConvertError& error) {
    // A date outside years 1 to 9999 (--at, --since, --until) is refused before sending.
    std::cerr << "zelsms: " << error.what() << '\n';
    return kUsage;
  } catch (const std::exception& error) {
    std::cerr << "zelsms: " << error.what() << '\n';
    return kNoAnswer;
  }
}
