// Runs a test program against a sandbox gateway started for it, for tests that cannot start
// one themselves (the C interface's test is C). The program finds in its environment:
//   ZELSMS_SANDBOX_URL   the sandbox, which holds two received messages
//   ZELSMS_REFUSING_URL  a port on 127.0.0.1 that refuses every connection
//   ZELSMS_SILENT_URL    a port on 127.0.0.1 that takes connections and never answers
// and the runner exits with the program's exit status.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <string>

#include "SandboxProcess.h"

extern char** environ;

namespace {

// A socket on a free loopback port: bound only, it refuses connections (nothing listens);
// listening but never accepting, the kernel completes the handshakes and nothing answers.
class LoopbackPort {
 public:
  explicit LoopbackPort(bool listening) : _fd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0)) {
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t size = sizeof address;
    if (_fd < 0 || ::bind(_fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
        (listening && ::listen(_fd, 64) != 0) ||
        ::getsockname(_fd, reinterpret_cast<sockaddr*>(&address), &size) != 0) {
      std::perror("loopback port");
      std::exit(2);
    }
    _url = "http://127.0.0.1:" + std::to_string(ntohs(address.sin_port));
  }
  ~LoopbackPort() { ::close(_fd); }
  LoopbackPort(const LoopbackPort&) = delete;
  LoopbackPort& operator=(const LoopbackPort&) = delete;
  [[nodiscard]] const std::string& Url() const { return _url; }

 private:
  int _fd;
  std::string _url;
};

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) {
    std::fprintf(stderr, "usage: %s PROGRAM [ARGUMENT...]\n", argv[0]);
    return 2;
  }
  // Messages stay queued through the test, so that their delivery state is known.
  zelsms::testing::SandboxProcess sandbox({"--deliver-after", "600"});
  if (sandbox.AddReceived("989120000077", "سلام") < 0 || sandbox.AddReceived("989120000078", "hello") < 0) {
    std::fprintf(stderr, "the sandbox took no received message\n");
    return 2;
  }
  const LoopbackPort refusing(false);
  const LoopbackPort silent(true);
  ::setenv("ZELSMS_SANDBOX_URL", sandbox.BaseUrl().c_str(), 1);
  ::setenv("ZELSMS_REFUSING_URL", refusing.Url().c_str(), 1);
  ::setenv("ZELSMS_SILENT_URL", silent.Url().c_str(), 1);

  pid_t child = -1;
  if (::posix_spawn(&child, argv[1], nullptr, nullptr, argv + 1, environ) != 0) {
    std::fprintf(stderr, "cannot start %s\n", argv[1]);
    return 2;
  }
  int status = 0;
  if (::waitpid(child, &status, 0) != child) return 2;
  if (WIFSIGNALED(status)) {
    std::fprintf(stderr, "%s ended by signal %d\n", argv[1], WTERMSIG(status));
    return 1;
  }
  return WEXITSTATUS(status);
}
