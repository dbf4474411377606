// Runs the real zelsms-sandbox program for a test: on a free loopback port, its standard
// error kept in a file so that tests can read the request log.
#pragma once

#include <sys/types.h>

#include <string>
#include <utility>
#include <vector>

namespace zelsms::testing {

class SandboxProcess {
 public:
  // `arguments` go after "--listen 127.0.0.1:0"; `environment` is added to the test's own.
  explicit SandboxProcess(std::vector<std::string> arguments = {},
                          std::vector<std::pair<std::string, std::string>> environment = {});
  ~SandboxProcess();
  SandboxProcess(const SandboxProcess&) = delete;
  SandboxProcess& operator=(const SandboxProcess&) = delete;

  // The built zelsms-sandbox program, for tests that run it themselves.
  [[nodiscard]] static const char* ProgramPath() { return kProgramPath; }

  [[nodiscard]] const std::string& BaseUrl() const { return _baseUrl; }
  [[nodiscard]] pid_t Pid() const { return _pid; }
  [[nodiscard]] const std::string& AccountLine() const { return _accountLine; }
  [[nodiscard]] std::string Log() const;
  // Adds a received message by the sandbox's own POST /sandbox/receive (`message` as it is,
  // form-encoded here); gives its Id, or -1 when it was not added.
  int AddReceived(const std::string& sender, const std::string& message) const;
  // Sends `signal` and waits (bounded) for the exit; gives the exit status, or -1.
  int Stop(int signal);

 private:
  static const char* const kProgramPath;

  pid_t _pid = -1;
  std::string _logPath;
  std::string _baseUrl;
  std::string _accountLine;
};

}  // namespace zelsms::testing
