// How a command ends other than in success: an exit code a script can act on, and the
// message for standard error. One type, so that main has one place that reports it.
#pragma once

#include <stdexcept>
#include <string>

namespace zelsms::cli {

// The exit codes, as --help and the manual page list them (kExitCodes says them in words).
enum ExitCode : int {
  kSucceeded = 0,
  kRefused = 1,        // the gateway answered and said no
  kUsage = 2,          // the command line, a value, the password or the input
  kNoAnswer = 3,       // the exchange failed
  kUnreadable = 4,     // an answer that could not be read
  kOutputLost = 5,     // what the command printed could not be written (a full disk, a closed pipe)
  kGaveUp = 6,         // delivery --follow: --give-up-after passed before every state was final
  kInterrupted = 130,  // a batch or batch-track stopped by a signal, as a shell reports SIGINT
};

struct ExitCodeRow {
  ExitCode code;
  const char* meaning;  // as --help shows it, its lines after the first indented to match
};

// Every exit code, in the order --help lists them.
inline constexpr ExitCodeRow kExitCodes[] = {
    {kSucceeded,
     "the operation succeeded; a follower (--follow) stopped by SIGINT or SIGTERM, or\n"
     "     delivery --follow once every state is final; batch-track once its pass or watch\n"
     "     completed, whatever the states"},
    {kRefused, "the gateway answered and refused (a send not tsSuccessful, a reset not True)"},
    {kUsage, "usage: an unknown option or command, a bad value, no password, text not UTF-8"},
    {kNoAnswer, "no answer: the exchange failed (the reason is on standard error)"},
    {kUnreadable,
     "an answer that could not be read, or the gateway's refusal of the user name or password\n"
     "     (standard error says what the gateway said)"},
    {kOutputLost, "the output could not be written (standard output full or closed, a --state file)"},
    {kGaveUp, "delivery --follow gave up: --give-up-after passed before every state was final"},
    {kInterrupted, "a batch or batch-track stopped by Ctrl-C or SIGTERM (its journal says where to go on from)"},
};

// How the gateway's refusal of the user name or password is said, whichever operation it
// answered: it begins with the gateway's own words, as every unreadable answer does.
inline std::string AccountRefused() {
  return "Invalid username or password: the gateway refused the user name or password (check --user, "
         "ZELSMS_USERNAME, ZELSMS_PASSWORD or the config file)";
}

class Failure : public std::runtime_error {
 public:
  Failure(ExitCode code, const std::string& message) : std::runtime_error(message), _code(code) {}
  [[nodiscard]] ExitCode Code() const { return _code; }

 private:
  ExitCode _code;
};

}  // namespace zelsms::cli
