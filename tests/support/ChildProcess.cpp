/*
 * Starts child processes with posix_spawnp and collects their results in three ways, all of which
 * go through Spawn for the arguments and environment. RunProgram talks to the child over pipes and
 * serves them while it runs; BackgroundProgram sends output to temporary files, which can be read
 * at any moment and need no draining; RunMeasured drops standard output and keeps the resource
 * usage. The caller of Spawn prepares the file actions and destroys them afterwards. A child that
 * was started must also be reaped, and anything but a normal exit is reported as -1.
 */
#include "ChildProcess.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <stdexcept>

namespace zelsms::testing {
namespace {

// The pointers lead into `texts`, which must outlive them and stay unchanged while they are in
// use; the closing null marks the end of the list.
std::vector<char*> Pointers(std::vector<std::string>& texts) {
  std::vector<char*> pointers;
  for (std::string& text : texts) pointers.push_back(text.data());
  pointers.push_back(nullptr);
  return pointers;
}

// Feeds `input` and drains both outputs at once, so that no pipe fills while another waits.
void Exchange(int in, int out, int err, const std::string& input, Finished& finished,
              std::chrono::steady_clock::time_point deadline) {
  std::size_t written = 0;
  // With nothing to send, closing at once gives the child end of input; an open write end would
  // keep it waiting.
  if (input.empty()) {
    ::close(in);
    in = -1;
  }
  // Ends at end of file on both outputs, even if some input is still unwritten.
  while (out >= 0 || err >= 0) {
    // poll ignores a negative descriptor and sets its revents to 0, so a closed stream only needs
    // to become -1.
    pollfd fds[3] = {{out, POLLIN, 0}, {err, POLLIN, 0}, {in, POLLOUT, 0}};
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0 || ::poll(fds, 3, static_cast<int>(left.count())) <= 0) break;
    if (fds[2].revents != 0) {
      const ssize_t n = ::write(in, input.data() + written, input.size() - written);
      written += n > 0 ? static_cast<std::size_t>(n) : 0;
      if (n < 0 || written == input.size()) {
        ::close(in);
        in = -1;
      }
    }
    for (auto [fd, text] : {std::pair<int*, std::string*>{&out, &finished.out}, {&err, &finished.err}}) {
      const pollfd& ready = *fd == out ? fds[0] : fds[1];
      if (*fd < 0 || ready.revents == 0) continue;
      char buffer[4096];
      const ssize_t n = ::read(*fd, buffer, sizeof buffer);
      if (n <= 0) {
        ::close(*fd);
        *fd = -1;
      } else {
        text->append(buffer, static_cast<std::size_t>(n));
      }
    }
  }
  for (const int fd : {in, out, err}) {
    if (fd >= 0) ::close(fd);
  }
}

std::string ReadWhole(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// mkstemp writes the chosen name over the X's, hence the writable copy of `pattern`. The empty
// file stays on disk for the child to open by name.
std::string TemporaryFile(const char* pattern) {
  std::string path = pattern;
  const int fd = ::mkstemp(path.data());
  if (fd < 0) throw std::runtime_error("cannot make a temporary file");
  ::close(fd);
  return path;
}

// Starts `program` with its arguments, the clean environment and the file actions; -1 when
// it cannot be started.
pid_t Spawn(const std::string& program, const std::vector<std::string>& arguments, const Environment& environment,
            const posix_spawn_file_actions_t& actions) {
  std::vector<std::string> argv = {program};
  argv.insert(argv.end(), arguments.begin(), arguments.end());
  Environment variables = {{"PATH", "/usr/local/bin:/usr/bin:/bin"}, {"LANG", "C.UTF-8"}};
  // A given variable replaces its namesake, so PATH=/x leaves one PATH entry, not two; if the
  // caller repeats a name, the last value wins.
  for (const auto& given : environment) {
    const auto same = std::find_if(variables.begin(), variables.end(), [&](const auto& v) { return v.first == given.first; });
    if (same != variables.end()) {
      same->second = given.second;
    } else {
      variables.push_back(given);
    }
  }
  std::vector<std::string> envp;
  for (const auto& [name, value] : variables) envp.push_back(name + "=" + value);
  auto argvPointers = Pointers(argv);
  auto envpPointers = Pointers(envp);
  pid_t pid = -1;
  // Failure comes back as the return value, and `pid` counts only when that is 0.
  const int spawned = posix_spawnp(&pid, program.c_str(), &actions, nullptr, argvPointers.data(), envpPointers.data());
  return spawned == 0 ? pid : -1;
}

}  // namespace

// Both files exist before the spawn, so the child's open needs no O_CREAT. Files also mean that a
// child nobody reads from cannot block on a full pipe.
BackgroundProgram::BackgroundProgram(const std::string& program, const std::vector<std::string>& arguments,
                                     const Environment& environment)
    : _outPath(TemporaryFile("/tmp/zelsms-out-XXXXXX")), _errPath(TemporaryFile("/tmp/zelsms-err-XXXXXX")) {
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, _outPath.c_str(), O_WRONLY | O_TRUNC, 0);
  posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, _errPath.c_str(), O_WRONLY | O_TRUNC, 0);
  _pid = Spawn(program, arguments, environment, actions);
  posix_spawn_file_actions_destroy(&actions);
  if (_pid < 0) throw std::runtime_error("cannot start " + program);
}

// SIGKILL ends even a child frozen by SIGSTOP, so the unbounded waitpid returns.
BackgroundProgram::~BackgroundProgram() {
  if (_pid > 0) {
    ::kill(_pid, SIGKILL);
    ::waitpid(_pid, nullptr, 0);
  }
  ::unlink(_outPath.c_str());
  ::unlink(_errPath.c_str());
}

// Does nothing once Wait has reaped the child: the pid may by then belong to another process, and
// kill with -1 would signal every process it may reach.
void BackgroundProgram::Signal(int signal) const {
  if (_pid > 0) ::kill(_pid, signal);
}

std::string BackgroundProgram::OutputSoFar() const { return ReadWhole(_outPath); }
std::string BackgroundProgram::ErrorSoFar() const { return ReadWhole(_errPath); }

// Checks at least once, so a timeout of 0 is a poll. A child still running is left alone and can
// be waited for again; after it has been reaped, a further call gives status -1 with the same
// files read anew.
Finished BackgroundProgram::Wait(std::chrono::seconds timeout) {
  Finished finished;
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  int status = 0;
  while (_pid > 0) {
    const pid_t done = ::waitpid(_pid, &status, WNOHANG);
    if (done == _pid) {
      _pid = -1;
      // An exit with 3 gives 3; death by SIGKILL gives -1.
      finished.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
      break;
    }
    if (std::chrono::steady_clock::now() > deadline) break;
    ::usleep(2000);
  }
  finished.out = ReadWhole(_outPath);
  finished.err = ReadWhole(_errPath);
  return finished;
}

double Measured::CpuSeconds() const {
  // For example, 1 s and 500000 us of user time plus 250000 us of system time make 1.75.
  const auto seconds = [](const timeval& t) { return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_usec) / 1e6; };
  return seconds(usage.ru_utime) + seconds(usage.ru_stime);
}

Measured RunMeasured(const std::string& program, const std::vector<std::string>& arguments,
                     const Environment& environment, const std::string& errorFile) {
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, "/dev/null", O_WRONLY, 0);
  if (errorFile.empty()) {
    posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, "/dev/null", O_WRONLY, 0);
  } else {
    posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, errorFile.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  }
  Measured measured;
  // Taken before the spawn, so the wall time includes starting the program.
  const auto start = std::chrono::steady_clock::now();
  const pid_t pid = Spawn(program, arguments, environment, actions);
  posix_spawn_file_actions_destroy(&actions);
  if (pid < 0) throw std::runtime_error("cannot start " + program);
  int status = 0;
  // wait4 reports the usage of this one child, where getrusage would sum all children reaped; a
  // signal that interrupts the wait only restarts it.
  while (::wait4(pid, &status, 0, &measured.usage) < 0 && errno == EINTR) {
  }
  measured.wall = std::chrono::steady_clock::now() - start;
  measured.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  return measured;
}

Finished RunProgram(const std::string& program, const std::vector<std::string>& arguments,
                    const Environment& environment, const std::string& input, std::chrono::seconds timeout) {
  // Close-on-exec keeps the pipe ends out of the child except for the dup2 copies. If it inherited
  // the write end of its own input, it would never see end of file there.
  int in[2], out[2], err[2];
  if (::pipe2(in, O_CLOEXEC) != 0 || ::pipe2(out, O_CLOEXEC) != 0 || ::pipe2(err, O_CLOEXEC) != 0) {
    throw std::runtime_error("cannot make pipes for " + program);
  }
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, in[0], STDIN_FILENO);
  posix_spawn_file_actions_adddup2(&actions, out[1], STDOUT_FILENO);
  posix_spawn_file_actions_adddup2(&actions, err[1], STDERR_FILENO);
  const pid_t pid = Spawn(program, arguments, environment, actions);
  posix_spawn_file_actions_destroy(&actions);
  ::close(in[0]);
  ::close(out[1]);
  ::close(err[1]);
  Finished finished;
  // The child's ends are closed by now, so only the parent's three remain to be released.
  if (pid < 0) {
    for (const int fd : {in[1], out[0], err[0]}) ::close(fd);
    throw std::runtime_error("cannot start " + program);
  }
  ::signal(SIGPIPE, SIG_IGN);  // a child that exits before reading all its input
  // One deadline covers both the exchange and the wait for the exit.
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  Exchange(in[1], out[0], err[0], input, finished, deadline);
  int status = 0;
  // End of file on the outputs does not prove an exit, since a child can close them and run on.
  while (::waitpid(pid, &status, WNOHANG) == 0) {
    if (std::chrono::steady_clock::now() > deadline) {
      ::kill(pid, SIGKILL);  // out of time: the output so far stays for the test to show
      ::waitpid(pid, &status, 0);
      // The status is still -1 here.
      return finished;
    }
    ::usleep(1000);
  }
  finished.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  return finished;
}

}  // namespace zelsms::testing
