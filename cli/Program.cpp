#include "Program.h"

#include <CLI/CLI.hpp>

#include <algorithm>
#include <iostream>
#include <string_view>
#include <vector>

#include <zelsms/ConfigFile.h>
#include <zelsms/ConvertError.h>

#include "Arguments.h"
#include "Commands.h"
#include "Failure.h"
#include "OptionChecks.h"
#include "Printable.h"

#ifndef ZELSMS_VERSION
#define ZELSMS_VERSION "unknown"
#endif

namespace {

using namespace zelsms::cli;

constexpr const char* kFooter = R"(
The password comes from ZELSMS_PASSWORD, from the first line of standard input with
--password-stdin, or from a prompt when standard input is a terminal; never from an option.
$XDG_CONFIG_HOME/zelsms/config (~/.config/zelsms/config) may hold "gateway = ...",
"user = ...", "method = ..." and "gateway-locale = ..." lines, and "password = ..." only
when it is readable by its owner alone. Options and the environment win over it.
)";

// The footer ends with every exit code, from the one table of them. A command that does not
// use the account (count, batch-report) is not told where its password comes from.
std::string Footer(Account account = Account::Used) {
  std::string footer = account == Account::Used ? kFooter : "\n";
  footer += "\nExit codes:";
  for (const ExitCodeRow& row : kExitCodes) footer += "\n  " + std::to_string(row.code) + "  " + row.meaning;
  return footer;
}

// --help of the program alone lists only the options every command shares.
constexpr const char* kCommandHelp = "\n\n`zelsms COMMAND --help` lists a command's options.";

void GlobalOptionsOn(CLI::App& app, GlobalOptions& global) {
  app.add_option("--gateway", global.gateway, "the gateway's address (default: ZELSMS_GATEWAY_URL, else built in)");
  app.add_option("--user", global.user, "the account's user name (default: ZELSMS_USERNAME)");
  app.add_flag("--password-stdin", global.passwordStdin, "read the password from the first line of standard input");
  app.add_option("--method", global.method, "how requests are sent (default: post)")
      ->check(OneOf("get or post", {"get", "post"}));
  app.add_option("--timeout", global.timeout, "bound on each exchange, in seconds")
      ->check(NumberAbove0("a number of seconds above 0 and at most " + std::to_string(kMaxTimeoutSeconds),
                           kMaxTimeoutSeconds));
  app.add_option("--gateway-locale", global.gatewayLocale,
                 "the locale whose date format the gateway writes (default: ZELSMS_GATEWAY_LOCALE, else yours)")
      ->type_name("NAME");
  app.add_flag("--json", global.json, "print one JSON document");
  app.add_flag("--verbose", global.verbose, "show each request (the password as ***) and its outcome on standard error");
}

// Whether the arguments try to give a password as an option (--password S3cret,
// --pass=S3cret). CLI11's message for an unknown option repeats the arguments, and standard
// error may be kept in a log: such a run is refused without showing them.
bool TriesPasswordOption(int argc, char** argv) {
  for (int i = 1; i < argc; ++i) {
    const std::string_view argument = argv[i];
    if (argument == "--") return false;
    const std::string_view name = argument.substr(0, argument.find('='));
    if (name == "--password" || name == "--pass" || name == "--passwd") return true;
  }
  return false;
}

// Whether an argument is `name`, as a command's name would be.
bool Named(int argc, char** argv, std::string_view name) {
  for (int i = 1; i < argc; ++i) {
    if (argv[i] == name) return true;
  }
  return false;
}

int Run(int argc, char** argv, const Console& console) {
  GlobalOptions global;
  CLI::App app("zelsms: the Zel SMS gateway from the shell", "zelsms");
  app.footer(Footer() + kCommandHelp);
  app.set_version_flag("--version", "zelsms " ZELSMS_VERSION);
  app.require_subcommand(1);
  // Options of the program are taken after the command's name too.
  app.fallthrough();
  GlobalOptionsOn(app, global);

  std::size_t count = 0;
  const CommandRow* commands = CommandTable(count);
  std::vector<CommandRunner> runners(count);
  const CommandRunner* chosen = nullptr;
  const bool anyNamed = std::any_of(commands, commands + count, [&](const CommandRow& row) {
    return Named(argc, argv, row.name);
  });
  for (std::size_t i = 0; i < count; ++i) {
    const CommandRow& row = commands[i];
    CLI::App* command = app.add_subcommand(row.name, row.summary);
    command->set_version_flag("--version", "zelsms " ZELSMS_VERSION);
    command->footer(Footer(row.account));
    // Only the commands the arguments name get their options (all of them when none is
    // named, for the usage): the command that runs is always among them, and declaring the
    // options of all twelve was a tenth of a short command's time.
    if (anyNamed && !Named(argc, argv, row.name)) continue;
    runners[i] = row.define(*command, global);
    command->callback([&chosen, runner = &runners[i]] { chosen = runner; });
  }
  try {
    app.parse(argc, argv);
  } catch (const CLI::ParseError& error) {
    // --help, --version: on standard output
    if (error.get_exit_code() == 0) return app.exit(error, console.out, console.err);
    if (TriesPasswordOption(argc, argv)) {
      console.err << "zelsms: no option takes the password (it would stay in the shell's history and show in the "
                     "process list): set ZELSMS_PASSWORD, give --password-stdin with it on standard input, or type "
                     "it at the prompt. The arguments are not shown here, since they hold it.\n";
      return kUsage;
    }
    const std::vector<std::string> unknown = app.remaining();
    const bool noCommand = chosen == nullptr && !unknown.empty() && unknown.front().rfind("-", 0) != 0;
    console.err << "zelsms: "
                << Printable(noCommand ? "unknown command \"" + unknown.front() + "\"" : std::string(error.what()), true)
                << "\nRun zelsms --help for more information.\n";
    return kUsage;
  }
  if (chosen == nullptr) {
    console.err << "zelsms: no command given\nRun zelsms --help for more information.\n";
    return kUsage;
  }
  return (*chosen)(console);
}

// Messages may quote the gateway's answer: shown escaped, never obeyed by the terminal.
int Report(const Console& console, const char* message, int code) {
  console.err << "zelsms: " << Printable(message, true) << '\n';
  return code;
}

int RunReporting(int argc, char** argv, const Console& console) {
  try {
    return Run(argc, argv, console);
  } catch (const Failure& failure) {
    return Report(console, failure.what(), failure.Code());
  } catch (const zelsms::ConvertError& error) {
    // A date outside years 1 to 9999 (--at, --since, --until) is refused before sending.
    return Report(console, error.what(), kUsage);
  } catch (const zelsms::ConfigFileError& error) {
    return Report(console, error.what(), kUsage);
  } catch (const std::exception& error) {
    return Report(console, error.what(), kNoAnswer);
  }
}

}  // namespace

namespace zelsms::cli {

int RunProgram(int argc, char** argv, const Console& console) { return RunReporting(argc, argv, console); }

int RunProgram(const std::vector<std::string>& arguments, const Console& console) {
  std::vector<std::string> words{"zelsms"};
  words.insert(words.end(), arguments.begin(), arguments.end());
  std::vector<char*> argv;
  for (std::string& word : words) argv.push_back(word.data());
  argv.push_back(nullptr);
  return RunReporting(static_cast<int>(words.size()), argv.data(), console);
}

}  // namespace zelsms::cli
