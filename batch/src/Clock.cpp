// The stop's pipe and the real clock, whose waits sleep on that pipe.
#include "zelsms/batch/Clock.h"

#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <ctime>
#include <system_error>

namespace zelsms::batch {

StopSource::StopSource() {
  int ends[2];
  if (::pipe2(ends, O_CLOEXEC | O_NONBLOCK) != 0) {
    throw std::system_error(errno, std::generic_category(), "a pipe for the stop");
  }
  _read = ends[0];
  _write = ends[1];
}

StopSource::~StopSource() {
  ::close(_read);
  ::close(_write);
}

void StopSource::RequestStop() noexcept {
  if (_stopped.exchange(true)) return;
  const int saved = errno;
  // One byte in an empty pipe cannot fail for want of room; nothing could be done if it did.
  (void)!::write(_write, "s", 1);
  errno = saved;
}

TDateTime Clock::Today() {
  const auto now = WallNow();
  const std::time_t seconds = std::chrono::system_clock::to_time_t(now);
  const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(now.time_since_epoch()) % 1000;
  std::tm local{};
  localtime_r(&seconds, &local);
  return EncodeDateTime(local.tm_year + 1900, local.tm_mon + 1, local.tm_mday, local.tm_hour, local.tm_min,
                        std::min(local.tm_sec, 59), static_cast<int>((ms.count() + 1000) % 1000));
}

namespace {

class SystemClock final : public Clock {
 public:
  TimePoint Now() override { return std::chrono::steady_clock::now(); }
  std::chrono::system_clock::time_point WallNow() override { return std::chrono::system_clock::now(); }

  bool WaitUntil(TimePoint until, StopToken stop) override {
    pollfd wake[StopToken::kSources];
    nfds_t watched = 0;
    for (int k = 0; k < StopToken::kSources; ++k) {
      if (stop.WakeFd(k) >= 0) wake[watched++] = {stop.WakeFd(k), POLLIN, 0};
    }
    for (;;) {
      if (stop.Requested()) return false;
      const Duration left = until - Now();
      if (left <= Duration::zero()) return true;
      const auto seconds = std::chrono::duration_cast<std::chrono::seconds>(left);
      const timespec timeout{static_cast<std::time_t>(seconds.count()),
                             static_cast<long>(std::chrono::nanoseconds(left - seconds).count())};
      // Woken by the stop's byte, or at the time; EINTR (a signal that is not a stop) waits on.
      const int ready = ::ppoll(wake, watched, &timeout, nullptr);
      if (ready < 0 && errno != EINTR) throw std::system_error(errno, std::generic_category(), "waiting");
    }
  }
};

}  // namespace

Clock& RealClock() {
  static SystemClock clock;
  return clock;
}

}  // namespace zelsms::batch
