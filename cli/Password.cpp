#include "Password.h"

#include <termios.h>
#include <unistd.h>

#include <ostream>

namespace zelsms::cli {
namespace {

// Turns the terminal's echo off for its lifetime, and back on on every way out.
class EchoOff {
 public:
  EchoOff() {
    _active = ::tcgetattr(STDIN_FILENO, &_saved) == 0;
    if (!_active) return;
    termios quiet = _saved;
    quiet.c_lflag &= ~static_cast<tcflag_t>(ECHO);
    quiet.c_lflag |= ECHONL;
    _active = ::tcsetattr(STDIN_FILENO, TCSAFLUSH, &quiet) == 0;
  }
  ~EchoOff() {
    if (_active) ::tcsetattr(STDIN_FILENO, TCSAFLUSH, &_saved);
  }
  EchoOff(const EchoOff&) = delete;
  EchoOff& operator=(const EchoOff&) = delete;

 private:
  termios _saved{};
  bool _active = false;
};

}  // namespace

std::optional<std::string> ReadPasswordLine(std::istream& in) {
  std::string line;
  if (!std::getline(in, line)) return std::nullopt;
  if (!line.empty() && line.back() == '\r') line.pop_back();
  return line;
}

std::optional<std::string> PromptForPassword(const Console& console, const std::string& prompt) {
  if (!console.ReadsStandardInput() || ::isatty(STDIN_FILENO) == 0) return std::nullopt;
  const EchoOff quiet;  // before the prompt, so that nothing typed after it is ever echoed
  console.err << prompt << std::flush;
  return ReadPasswordLine(console.in);
}

}  // namespace zelsms::cli
