// zelsms serve's SIGHUP: while a HangUpSignal lives, SIGHUP asks the service to finish what
// is in flight and re-read its config. The handler only requests the stop of the current
// round's batch::StopSource; Rearm gives the next round a fresh one. One at a time.
#pragma once

#include <csignal>
#include <deque>

#include <zelsms/batch/Clock.h>

namespace zelsms::cli {

class HangUpSignal {
 public:
  // Raises std::system_error when the handler cannot be set.
  HangUpSignal();
  ~HangUpSignal();
  HangUpSignal(const HangUpSignal&) = delete;
  HangUpSignal& operator=(const HangUpSignal&) = delete;

  [[nodiscard]] bool Rung() const noexcept { return _sources.back().Requested(); }
  [[nodiscard]] const batch::StopSource& Source() const noexcept { return _sources.back(); }
  // After a ring has been handled: the next SIGHUP rings a new source.
  void Rearm();

 private:
  // Every source made stays until the end: the handler may still hold the one before.
  std::deque<batch::StopSource> _sources;
  struct sigaction _old {};
};

}  // namespace zelsms::cli
