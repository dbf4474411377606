#include "FollowWait.h"

#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <csignal>
#include <stdexcept>
#include <system_error>

namespace zelsms::cli {
namespace {

std::atomic<bool> gStop{false};
// The write end of the pipe that wakes the wait; -1 when no follower runs.
std::atomic<int> gWake{-1};
static_assert(std::atomic<bool>::is_always_lock_free && std::atomic<int>::is_always_lock_free,
              "read in a signal handler");

extern "C" void OnStop(int) {
  const int saved = errno;
  gStop = true;
  const int wake = gWake;
  if (wake >= 0) (void)!::write(wake, "s", 1);  // full pipe: a wake-up is pending already
  errno = saved;
}

int gWakeRead = -1;
struct sigaction gOldInt {};
struct sigaction gOldTerm {};
struct sigaction gOldPipe {};

}  // namespace

FollowSignals::FollowSignals() {
  int ends[2];
  if (::pipe2(ends, O_CLOEXEC | O_NONBLOCK) != 0) {
    throw std::system_error(errno, std::generic_category(), "a pipe to wait on");
  }
  gWakeRead = ends[0];
  gWake = ends[1];
  gStop = false;
  struct sigaction action {};
  action.sa_handler = OnStop;
  sigemptyset(&action.sa_mask);
  action.sa_flags = SA_RESTART;
  struct sigaction ignore {};
  ignore.sa_handler = SIG_IGN;
  sigemptyset(&ignore.sa_mask);
  // Only an invalid signal number fails here; checked all the same, since a follower that
  // Ctrl-C cannot stop cleanly must not start.
  if (sigaction(SIGINT, &action, &gOldInt) != 0 || sigaction(SIGTERM, &action, &gOldTerm) != 0 ||
      sigaction(SIGPIPE, &ignore, &gOldPipe) != 0) {
    throw std::system_error(errno, std::generic_category(), "taking SIGINT, SIGTERM and SIGPIPE");
  }
}

FollowSignals::~FollowSignals() {
  sigaction(SIGINT, &gOldInt, nullptr);
  sigaction(SIGTERM, &gOldTerm, nullptr);
  sigaction(SIGPIPE, &gOldPipe, nullptr);
  const int wake = gWake.exchange(-1);
  ::close(wake);
  ::close(gWakeRead);
  gWakeRead = -1;
}

bool FollowSignals::StopRequested() const noexcept { return gStop; }

const std::atomic<bool>& FollowSignals::StopFlag() const noexcept { return gStop; }

FollowSignals::Waited FollowSignals::Wait(std::chrono::milliseconds duration) const {
  using Clock = std::chrono::steady_clock;
  const Clock::time_point until = Clock::now() + duration;
  for (;;) {
    if (gStop) return Waited::Stopped;
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - Clock::now());
    if (left.count() <= 0) return Waited::Elapsed;
    // Asking for no event on standard output still reports its errors and hang-ups.
    pollfd watched[2] = {{gWakeRead, POLLIN, 0}, {STDOUT_FILENO, 0, 0}};
    const int timeout = static_cast<int>(std::min<long long>(left.count(), 60'000));
    const int ready = ::poll(watched, 2, timeout);
    if (ready < 0 && errno != EINTR) throw std::system_error(errno, std::generic_category(), "waiting");
    if (ready > 0 && (watched[1].revents & (POLLERR | POLLHUP)) != 0) return Waited::OutputClosed;
    if (ready > 0 && (watched[0].revents & POLLIN) != 0) {
      char drained[16];
      while (::read(gWakeRead, drained, sizeof drained) > 0) {
      }
    }
  }
}

}  // namespace zelsms::cli
