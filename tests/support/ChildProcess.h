// Runs a program as a child process for a test or a benchmark: given arguments, a clean
// environment plus the caller's variables, and bytes on standard input; waits (bounded) for it
// to exit and keeps what it wrote to each stream, or (for a benchmark) how long it ran and
// what it used. A program named without a slash is looked for in PATH.
#pragma once

#include <sys/resource.h>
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
// shell (a gateway address, a password, a proxy) reaches the program; a variable given by the
// caller replaces the one of the same name.
[[nodiscard]] Finished RunProgram(const std::string& program, const std::vector<std::string>& arguments,
                                  const Environment& environment, const std::string& input = {},
                                  std::chrono::seconds timeout = std::chrono::seconds(30));

// A run measured by a benchmark.
struct Measured {
  int status = -1;                       // as Finished's
  std::chrono::duration<double> wall{};  // from the start to the exit
  rusage usage{};                        // the child's own (ru_maxrss: its peak memory, in KiB)

  // The CPU time it used, in user and system mode together.
  [[nodiscard]] double CpuSeconds() const;
};

// Runs the program to its end with nothing on standard input, its standard output thrown
// away and its standard error written to `errorFile` (thrown away too when empty); unbounded,
// as a benchmark's run is.
[[nodiscard]] Measured RunMeasured(const std::string& program, const std::vector<std::string>& arguments,
                                   const Environment& environment, const std::string& errorFile = {});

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
