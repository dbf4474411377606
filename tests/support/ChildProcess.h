// Runs a program as a child process for a test: given arguments, a clean environment plus
// the test's variables, and bytes on standard input; waits (bounded) for it to exit and keeps
// what it wrote to each stream.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <string>
#include <utility>
#include <vector>

namespace zelsms::testing {

struct Finished {
  int status = -1;  // the exit status, or -1 when it was killed or did not finish in time
  std::string out;
  std::string err;
};

using Environment = std::vector<std::pair<std::string, std::string>>;

// The environment starts with PATH and LANG=C.UTF-8 only, so that nothing of the developer's
// shell (a gateway address, a password, a proxy) reaches the program.
[[nodiscard]] Finished RunProgram(const std::string& program, const std::vector<std::string>& arguments,
                                  const Environment& environment, const std::string& input = {},
                                  std::chrono::seconds timeout = std::chrono::seconds(30));

// A program left running while the test does something else (sends it a signal, kills it,
// reads what it wrote so far); its standard output and error go to files, and its standard
// input is empty. The destructor kills it if it still runs.
class BackgroundProgram {
 public:
  BackgroundProgram(const std::string& program, const std::vector<std::string>& arguments,
                    const Environment& environment);
  ~BackgroundProgram();
  BackgroundProgram(const BackgroundProgram&) = delete;
  BackgroundProgram& operator=(const BackgroundProgram&) = delete;

  [[nodiscard]] pid_t Pid() const { return _pid; }
  void Signal(int signal) const;
  // What it wrote to standard output, and to standard error, so far.
  [[nodiscard]] std::string OutputSoFar() const;
  [[nodiscard]] std::string ErrorSoFar() const;
  // Waits (bounded) for the exit; status -1 when it was killed by a signal or is still running.
  Finished Wait(std::chrono::seconds timeout = std::chrono::seconds(60));

 private:
  pid_t _pid = -1;
  std::string _outPath;
  std::string _errPath;
};

}  // namespace zelsms::testing
