// The program's one stop: while a StopSignals lives, SIGINT and SIGTERM ask whatever runs to
// stop (the engine through its StopToken, a follower through Wait), and SIGPIPE is ignored,
// so that a write to a closed pipe fails with EPIPE (an error exit, or a run that records its
// rows in flight) instead of killing the process without a word. The handler only requests
// the stop of a batch::StopSource, whose pipe wakes every wait at once. One at a time.
#pragma once

#include <chrono>
#include <csignal>

#include <zelsms/batch/Clock.h>

namespace zelsms::cli {

class StopSignals {
 public:
  // Raises std::system_error when a handler cannot be set (those set already are put back):
  // a run that Ctrl-C cannot stop cleanly must not start.
  StopSignals();
  ~StopSignals();
  StopSignals(const StopSignals&) = delete;
  StopSignals& operator=(const StopSignals&) = delete;

  // True once SIGINT or SIGTERM came.
  [[nodiscard]] bool StopRequested() const noexcept { return _source.Requested(); }
  [[nodiscard]] batch::StopToken Token() const noexcept { return batch::StopToken(_source); }

  enum class Waited { Elapsed, Stopped, OutputClosed };
  // Waits `duration`, less when a stop is asked for or standard output reports an error or
  // a hang-up (the far end of its pipe or terminal is gone).
  [[nodiscard]] Waited Wait(std::chrono::milliseconds duration) const;
  // Waits until `fd` is readable; false when a stop came first.
  [[nodiscard]] bool WaitReadable(int fd) const;

 private:
  batch::StopSource _source;
  struct sigaction _oldInt {};
  struct sigaction _oldTerm {};
  struct sigaction _oldPipe {};
};

}  // namespace zelsms::cli
