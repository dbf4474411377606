#include "RateLimiter.h"

#include <algorithm>
#include <thread>

namespace zelsms::batch {

RateLimiter::RateLimiter(double perSecond)
    : _interval(perSecond > 0 ? std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(1.0 / perSecond))
                              : Clock::duration::zero()),
      _next(Clock::now() + _interval) {}

namespace {

// In short steps, so that Ctrl-C is not held up by a slow rate.
bool SleepUntil(std::chrono::steady_clock::time_point until, const std::function<bool()>& stopped) {
  using Clock = std::chrono::steady_clock;
  while (Clock::now() < until) {
    if (stopped()) return false;
    std::this_thread::sleep_for(std::min<Clock::duration>(until - Clock::now(), std::chrono::milliseconds(50)));
  }
  return !stopped();
}

}  // namespace

bool RateLimiter::Depart(const std::function<bool()>& stopped) {
  if (_interval == Clock::duration::zero()) return !stopped();
  Clock::time_point at;
  {
    std::lock_guard lock(_mutex);
    at = std::max(_lastDeparture + _interval, Clock::now());
    _lastDeparture = at;
  }
  return SleepUntil(at, stopped);
}

bool RateLimiter::Wait(const std::function<bool()>& stopped) {
  if (_interval == Clock::duration::zero()) return !stopped();
  Clock::time_point slot;
  {
    std::lock_guard lock(_mutex);
    // A slot not taken in time is not saved up: after a pause the pace starts again from now.
    slot = std::max(_next, Clock::now());
    _next = slot + _interval;
  }
  return SleepUntil(slot, stopped);
}

}  // namespace zelsms::batch
