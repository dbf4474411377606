#include "StopSignals.h"

#include <poll.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <limits>
#include <stdexcept>
#include <system_error>

namespace zelsms::cli {
namespace {

// The source the handler stops; none outside a StopSignals' life.
std::atomic<batch::StopSource*> gSource{nullptr};
static_assert(std::atomic<batch::StopSource*>::is_always_lock_free, "read in a signal handler");

extern "C" void OnStopSignal(int) {
  if (batch::StopSource* source = gSource.load()) source->RequestStop();
}

}  // namespace

StopSignals::StopSignals() {
  if (gSource.load() != nullptr) throw std::logic_error("one StopSignals at a time");
  gSource = &_source;
  struct sigaction action {};
  action.sa_handler = OnStopSignal;
  sigemptyset(&action.sa_mask);
  action.sa_flags = SA_RESTART;
  struct sigaction ignore {};
  ignore.sa_handler = SIG_IGN;
  sigemptyset(&ignore.sa_mask);
  // Only an invalid signal number fails here; checked all the same, each taken one put back.
  if (sigaction(SIGINT, &action, &_oldInt) != 0) {
    const int error = errno;
    gSource = nullptr;
    throw std::system_error(error, std::generic_category(), "taking SIGINT");
  }
  if (sigaction(SIGTERM, &action, &_oldTerm) != 0) {
    const int error = errno;
    (void)sigaction(SIGINT, &_oldInt, nullptr);
    gSource = nullptr;
    throw std::system_error(error, std::generic_category(), "taking SIGTERM");
  }
  if (sigaction(SIGPIPE, &ignore, &_oldPipe) != 0) {
    const int error = errno;
    (void)sigaction(SIGTERM, &_oldTerm, nullptr);
    (void)sigaction(SIGINT, &_oldInt, nullptr);
    gSource = nullptr;
    throw std::system_error(error, std::generic_category(), "ignoring SIGPIPE");
  }
}

StopSignals::~StopSignals() {
  // Putting back what was there cannot fail for these numbers; nothing could be done if it did.
  (void)sigaction(SIGPIPE, &_oldPipe, nullptr);
  (void)sigaction(SIGTERM, &_oldTerm, nullptr);
  (void)sigaction(SIGINT, &_oldInt, nullptr);
  gSource = nullptr;
}

StopSignals::Waited StopSignals::Wait(std::chrono::milliseconds duration) const {
  using Clock = std::chrono::steady_clock;
  const Clock::time_point until = Clock::now() + duration;
  for (;;) {
    if (StopRequested()) return Waited::Stopped;
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - Clock::now());
    if (left.count() <= 0) return Waited::Elapsed;
    // The stop's pipe stays readable once stopped. Asking for no event on standard output
    // still reports its errors and hang-ups.
    pollfd watched[2] = {{_source.WakeFd(), POLLIN, 0}, {STDOUT_FILENO, 0, 0}};
    const int timeout = static_cast<int>(std::min<long long>(left.count() + 1, std::numeric_limits<int>::max()));
    const int ready = ::poll(watched, 2, timeout);
    if (ready < 0 && errno != EINTR) throw std::system_error(errno, std::generic_category(), "waiting");
    if (ready > 0 && (watched[1].revents & (POLLERR | POLLHUP)) != 0) return Waited::OutputClosed;
  }
}

bool StopSignals::WaitReadable(int fd) const {
  for (;;) {
    if (StopRequested()) return false;
    pollfd watched[2] = {{_source.WakeFd(), POLLIN, 0}, {fd, POLLIN, 0}};
    const int ready = ::poll(watched, 2, -1);
    if (ready < 0 && errno != EINTR) throw std::system_error(errno, std::generic_category(), "waiting");
    if (StopRequested()) return false;
    if (ready > 0 && (watched[1].revents & (POLLIN | POLLERR | POLLHUP)) != 0) return true;
  }
}

}  // namespace zelsms::cli
