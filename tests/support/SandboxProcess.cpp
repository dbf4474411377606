/*
 * Runs the sandbox program as a child process for a test and talks to it. The constructor starts
 * it on a port of the system's choosing and waits until it has printed two lines on standard
 * output: its base URL and an account line. Standard error goes to a temporary file that Log can
 * read at any time. AddReceived posts a message to the running program over a plain socket. Stop
 * ends and reaps the child and resets the process id, so the destructor can call it again without
 * harm.
 */
#include "SandboxProcess.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cctype>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <thread>

// POSIX leaves it to the program to declare this variable.
extern char** environ;

namespace zelsms::testing {
namespace {

// Reads lines from `fd` until `count` are in or the time is up.
std::vector<std::string> ReadLines(int fd, std::size_t count, std::chrono::milliseconds timeout) {
  std::vector<std::string> lines;
  std::string pending;
  const auto until = std::chrono::steady_clock::now() + timeout;
  // Ends early when the program exits, since read then returns 0. A line without its newline is
  // dropped, so the caller sees fewer than `count`.
  while (lines.size() < count) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - std::chrono::steady_clock::now());
    pollfd readable{fd, POLLIN, 0};
    if (left.count() <= 0 || ::poll(&readable, 1, static_cast<int>(left.count())) <= 0) break;
    char c = 0;
    if (::read(fd, &c, 1) != 1) break;
    if (c == '\n') {
      lines.push_back(pending);
      pending.clear();
    } else {
      pending += c;
    }
  }
  return lines;
}

std::vector<std::string> Environment(const std::vector<std::pair<std::string, std::string>>& extra) {
  std::vector<std::string> variables;
  // The child gets the test's whole environment, with the extra variables added after it.
  for (char** e = environ; *e != nullptr; ++e) variables.emplace_back(*e);
  for (const auto& [name, value] : extra) variables.push_back(name + "=" + value);
  return variables;
}

std::vector<char*> Pointers(std::vector<std::string>& texts) {
  std::vector<char*> pointers;
  // Points into `texts`, which must stay alive and unchanged until the spawn is done.
  for (std::string& text : texts) pointers.push_back(text.data());
  pointers.push_back(nullptr);
  return pointers;
}

}  // namespace

const char* const SandboxProcess::kProgramPath = ZELSMS_SANDBOX_PATH;

SandboxProcess::SandboxProcess(std::vector<std::string> arguments,
                               std::vector<std::pair<std::string, std::string>> environment) {
  // An array and not a literal, because mkstemp writes the chosen name into it.
  char logTemplate[] = "/tmp/zelsms-sandbox-test-XXXXXX";
  const int logFd = ::mkstemp(logTemplate);
  _logPath = logTemplate;
  int out[2];
  if (logFd < 0 || ::pipe2(out, O_CLOEXEC) != 0) throw std::runtime_error("cannot set up the sandbox's output");

  // With port 0 the real port is known only from what the program prints, which is why the
  // constructor reads its output.
  std::vector<std::string> argv = {ZELSMS_SANDBOX_PATH, "--listen", "127.0.0.1:0"};
  argv.insert(argv.end(), arguments.begin(), arguments.end());
  std::vector<std::string> envp = Environment(environment);
  auto argvPointers = Pointers(argv);
  auto envpPointers = Pointers(envp);

  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, out[1], STDOUT_FILENO);
  posix_spawn_file_actions_adddup2(&actions, logFd, STDERR_FILENO);
  const int spawned = posix_spawn(&_pid, argv[0].c_str(), &actions, nullptr, argvPointers.data(), envpPointers.data());
  // The parent's copy of out[1] is closed next; otherwise ReadLines could not notice the child
  // exiting and would wait out its 10 seconds.
  posix_spawn_file_actions_destroy(&actions);
  ::close(out[1]);
  ::close(logFd);
  if (spawned != 0) {
    ::close(out[0]);
    throw std::runtime_error("cannot start " + argv[0]);
  }
  const auto lines = ReadLines(out[0], 2, std::chrono::seconds(10));
  ::close(out[0]);
  if (lines.size() < 2) {
    // A constructor that throws gets no destructor call, so the child has to be ended and reaped
    // here.
    Stop(SIGKILL);
    throw std::runtime_error("the sandbox did not say where it listens");
  }
  _baseUrl = lines[0];
  _accountLine = lines[1];
}

SandboxProcess::~SandboxProcess() {
  Stop(SIGTERM);
  ::unlink(_logPath.c_str());
}

std::string SandboxProcess::Log() const {
  std::ifstream file(_logPath);
  std::stringstream text;
  text << file.rdbuf();
  return text.str();
}

// Gives the exit status, or -1 when no child is left, when a signal ended it, or when it outlasted
// the 10 seconds and was killed. Each path that reaps the child also resets `_pid`.
int SandboxProcess::Stop(int signal) {
  if (_pid <= 0) return -1;
  ::kill(_pid, signal);
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  int status = 0;
  while (::waitpid(_pid, &status, WNOHANG) == 0) {
    if (std::chrono::steady_clock::now() > until) {
      ::kill(_pid, SIGKILL);
      ::waitpid(_pid, &status, 0);
      _pid = -1;
      return -1;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  _pid = -1;
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

namespace {

// Every byte but letters and digits as %XX: a form value whatever it holds.
std::string FormValue(const std::string& text) {
  std::string encoded;
  for (const char c : text) {
    // As a signed char, a byte such as 0xC3 would be negative: undefined for isalnum, and printed
    // as more than two digits.
    const auto byte = static_cast<unsigned char>(c);
    if (std::isalnum(byte) != 0) {
      encoded += c;
    } else {
      // Room for "%", two hex digits and the closing null: a space becomes "%20".
      char escape[4];
      std::snprintf(escape, sizeof escape, "%%%02X", byte);
      encoded += escape;
    }
  }
  return encoded;
}

}  // namespace

int SandboxProcess::AddReceived(const std::string& sender, const std::string& message) const {
  const std::string body = "sender=" + sender + "&message=" + FormValue(message);
  const std::string request = "POST /sandbox/receive HTTP/1.1\r\nHost: 127.0.0.1\r\n"
                              "Content-Type: application/x-www-form-urlencoded\r\nContent-Length: " +
                              std::to_string(body.size()) + "\r\nConnection: close\r\n\r\n" + body;
  const int port = std::stoi(_baseUrl.substr(_baseUrl.rfind(':') + 1));
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(static_cast<std::uint16_t>(port));
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  std::string answer;
  if (::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0 &&
      ::send(fd, request.data(), request.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(request.size())) {
    char buffer[4096];
    pollfd readable{fd, POLLIN, 0};
    // The request asks for "Connection: close", so the answer is complete when recv returns 0. The
    // 10 seconds apply to each wait.
    while (::poll(&readable, 1, 10'000) > 0) {
      const ssize_t n = ::recv(fd, buffer, sizeof buffer, 0);
      if (n <= 0) break;
      answer.append(buffer, static_cast<std::size_t>(n));
    }
  }
  ::close(fd);
  const std::size_t end = answer.find("\r\n\r\n");
  // rfind from position 0 tests only the start of the answer. No connection, another status or an
  // unfinished head all give -1.
  if (answer.rfind("HTTP/1.1 200", 0) != 0 || end == std::string::npos) return -1;
  // The result is the number at the start of the body, 4 bytes past `end` to skip the blank line.
  return std::stoi(answer.substr(end + 4));
}

}  // namespace zelsms::testing
