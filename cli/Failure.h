// How a command ends other than in success: an exit code a script can act on, and the
// message for standard error. One type, so that main has one place that reports it.
#pragma once

#include <stdexcept>
#include <string>

namespace zelsms::cli {

// The exit codes, as --help and the manual page list them.
enum ExitCode : int {
  kSucceeded = 0,
  kRefused = 1,     // the gateway answered and said no
  kUsage = 2,       // the command line, a value, the password or the input
  kNoAnswer = 3,    // the exchange failed
  kUnreadable = 4,  // an answer that could not be read
  kOutputLost = 5,  // what the command printed could not be written (a full disk, a closed pipe)
  kGaveUp = 6,      // delivery --follow: --give-up-after passed before every state was final
};

class Failure : public std::runtime_error {
 public:
  Failure(ExitCode code, const std::string& message) : std::runtime_error(message), _code(code) {}
  [[nodiscard]] ExitCode Code() const { return _code; }

 private:
  ExitCode _code;
};

}  // namespace zelsms::cli
