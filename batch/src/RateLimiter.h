// Spaces the sends of all workers evenly, at most N a second, so that no second ever holds
// more than about N whatever the number of workers, retries included. The k-th send goes at
// k/N seconds, so N sends take a whole second.
//
// N follows the gateway. An answer that says "too many" (HTTP 429 or 503) pauses every
// worker for what its Retry-After asks (at most kMostRetryAfter), and takes N down to 90 %
// of the rate the gateway took over the last second (outside any pause; a burst that took
// less than a quarter second counts as the second's), or of the rate in force when that is
// lower; one overload answers several sends at once, so one decrease a
// second at most.
// While answers are good, N climbs again every tenth of a second: by 5 % a second below
// 97 % of the rate at which the gateway last said "too many", by only 0.2 % a second from
// there to 3 % above it (so that it settles near what the gateway takes instead of
// see-sawing), and by 5 % a second above that (the gateway takes more now). Never above the
// cap the user gave, never below kSlowestFollowed.
#pragma once

#include <chrono>
#include <cstddef>
#include <deque>
#include <mutex>
#include <optional>

#include "zelsms/batch/Clock.h"

namespace zelsms::batch {

// A gateway asking for more than this is taken to be broken, not busy.
inline constexpr std::chrono::seconds kMostRetryAfter{60};
// N falls no lower than one send a second.
inline constexpr double kSlowestFollowed = 1.0;

class RateLimiter {
 public:
  // The user's cap; 0: none, until the gateway asks for one. Slots and pauses are of `clock`.
  RateLimiter(double perSecond, Clock& clock);

  // Whether a send may leave at once: no rate in force and no pause.
  [[nodiscard]] bool Free() const;
  // Waits for the next free slot; returns false without waiting it out once `stop` is
  // requested.
  [[nodiscard]] bool Wait(StopToken stop);
  // Called once a row's mark is on disk, right before it leaves: a mark that took long must
  // not let two sends leave together, so departures are at least 1/N s apart as well. A
  // marked row must not sit through a wait, so one longer than `mostWait` (a pause the
  // gateway asked for meanwhile, or the spacing after a slow commit) is not waited out here:
  // Later, and the caller waits for a slot again with the mark taken back.
  enum class Departure { Now, Later, Stopped };
  [[nodiscard]] Departure Depart(StopToken stop, Clock::Duration mostWait);

  // What a "too many" answer did: whether the rate in force changed, and the pause it began
  // (none when one was in force already, or it asked for none), at most kMostRetryAfter.
  struct Throttling {
    bool rateChanged = false;
    std::optional<std::chrono::seconds> pauseBegun;
  };
  Throttling Throttled(std::optional<std::chrono::seconds> retryAfter);
  // What a good answer did: true when the rate in force changed.
  bool Answered();
  // The rate in force, sends a second; 0: none.
  [[nodiscard]] double InForce() const;

 private:
  using TimePoint = batch::Clock::TimePoint;
  using Duration = batch::Clock::Duration;
  void SetRate(double perSecond);
  [[nodiscard]] bool SleepUntil(TimePoint until, StopToken stop);

  const double _cap;
  batch::Clock& _clock;
  mutable std::mutex _mutex;
  double _rate;  // 0: no limit
  Duration _interval;
  TimePoint _next;
  TimePoint _lastDeparture;
  TimePoint _pausedUntil;
  TimePoint _lastDecrease;
  TimePoint _lastIncrease;
  double _knee = 0;  // the rate in force when the gateway last said "too many"
  TimePoint _pauseEnded;  // the end of the last pause, once it is over
  std::deque<TimePoint> _answered;  // the good answers of the last second
};

}  // namespace zelsms::batch
