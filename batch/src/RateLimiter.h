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

#include "RateBudget.h"
#include "zelsms/batch/Clock.h"

namespace zelsms::batch {

// A gateway asking for more than this is taken to be broken, not busy.
inline constexpr std::chrono::seconds kMostRetryAfter{60};
// N falls no lower than one send a second.
inline constexpr double kSlowestFollowed = 1.0;

// The budget of one run, in its memory (RateBudget says what each call does).
class RateLimiter final : public RateBudget {
 public:
  // The user's cap; 0: none, until the gateway asks for one. Slots and pauses are of `clock`.
  RateLimiter(double perSecond, Clock& clock);

  [[nodiscard]] bool Free() const override;
  [[nodiscard]] bool Wait(StopToken stop) override;
  [[nodiscard]] Departure Depart(StopToken stop, Clock::Duration mostWait) override;
  Throttling Throttled(std::optional<std::chrono::seconds> retryAfter) override;
  bool Answered() override;
  [[nodiscard]] double InForce() const override;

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
