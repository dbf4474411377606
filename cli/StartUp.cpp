#include "StartUp.h"

#include <fcntl.h>
#include <sys/prctl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <iostream>

#include "Failure.h"

namespace zelsms::cli {

void HardenProcess() noexcept {
  (void)::prctl(PR_SET_DUMPABLE, 0, 0, 0, 0);
  for (int fd = STDIN_FILENO; fd <= STDERR_FILENO; ++fd) {
    if (::fcntl(fd, F_GETFD) != -1 || errno != EBADF) continue;
    // Read-only, so that a write there still fails as it would on the closed descriptor: output
    // sent to a closed standard output is lost, and FinishOutput must be able to say so.
    // open() takes the lowest free number, which is this one: the ones below are open by now.
    const int opened = ::open("/dev/null", O_RDONLY);
    if (opened >= 0 && opened != fd) ::close(opened);
  }
}

int FinishOutput(int code) noexcept {
  errno = 0;
  std::cout.flush();
  bool lost = !std::cout.good();
  int error = lost ? errno : 0;  // the stream keeps no reason of its own
  if (std::fflush(stdout) != 0) {
    lost = true;
    if (error == 0) error = errno;
  }
  if (std::ferror(stdout) != 0) lost = true;
  // close() is where a file on NFS may report what a write could not. The descriptor, not the
  // FILE: the C++ streams flush stdout once more at exit, harmless on an empty buffer and
  // undefined on a closed FILE.
  if (::close(STDOUT_FILENO) != 0) {
    lost = true;
    if (error == 0) error = errno;
  }
  if (!lost) return code;
  std::cerr << "zelsms: standard output could not be written" << (error != 0 ? ": " : "")
            << (error != 0 ? std::strerror(error) : "") << '\n';
  return code == kSucceeded ? kOutputLost : code;
}

}  // namespace zelsms::cli
