#include "RateLimiter.h"

#include <algorithm>

#include "RateFollow.h"

namespace zelsms::batch {
namespace {

using Duration = Clock::Duration;
using TimePoint = Clock::TimePoint;

constexpr auto kClimbEvery = std::chrono::duration<double>(follow::kClimbEvery);
constexpr auto kOneDecreaseIn = std::chrono::duration<double>(follow::kOneDecreaseIn);

Duration IntervalOf(double perSecond) {
  return perSecond > 0 ? std::chrono::duration_cast<Duration>(std::chrono::duration<double>(1.0 / perSecond))
                       : Duration::zero();
}

}  // namespace

RateLimiter::RateLimiter(double perSecond, Clock& clock)
    : _cap(perSecond), _clock(clock), _rate(perSecond), _interval(IntervalOf(perSecond)),
      _next(clock.Now() + _interval), _pauseEnded(clock.Now()) {}

bool RateLimiter::SleepUntil(TimePoint until, StopToken stop) { return _clock.WaitUntil(until, stop); }

void RateLimiter::SetRate(double perSecond) {
  _rate = perSecond;
  _interval = IntervalOf(perSecond);
}

double RateLimiter::InForce() const {
  std::lock_guard lock(_mutex);
  return _rate;
}

bool RateLimiter::Free() const {
  std::lock_guard lock(_mutex);
  return _interval == Duration::zero() && _pausedUntil <= _clock.Now();
}

RateLimiter::Departure RateLimiter::Depart(StopToken stop, Duration mostWait) {
  TimePoint at;
  {
    std::lock_guard lock(_mutex);
    const TimePoint now = _clock.Now();
    if (_pausedUntil > now) return Departure::Later;
    if (_interval == Duration::zero()) return stop.Requested() ? Departure::Stopped : Departure::Now;
    at = std::max(_lastDeparture + _interval, now);
    if (at - now > mostWait) return Departure::Later;
    _lastDeparture = at;
  }
  return SleepUntil(at, stop) ? Departure::Now : Departure::Stopped;
}

bool RateLimiter::Wait(StopToken stop) {
  TimePoint slot;
  {
    std::lock_guard lock(_mutex);
    if (_interval == Duration::zero() && _pausedUntil <= _clock.Now()) return !stop.Requested();
    // A slot not taken in time is not saved up: after a pause the pace starts again from now.
    slot = std::max({_next, _clock.Now(), _pausedUntil});
    _next = slot + _interval;
  }
  return SleepUntil(slot, stop);
}

RateLimiter::Throttling RateLimiter::Throttled(std::optional<std::chrono::seconds> retryAfter) {
  const TimePoint now = _clock.Now();
  std::lock_guard lock(_mutex);
  if (_pausedUntil <= now) _pauseEnded = std::max(_pauseEnded, _pausedUntil);
  // What the gateway took over the last second, or since the last pause ended.
  while (!_answered.empty() && now - _answered.front() >= std::chrono::seconds(1)) _answered.pop_front();
  const double window = std::chrono::duration<double>(now - std::max(now - std::chrono::seconds(1), _pauseEnded)).count();
  Throttling throttling;
  if (retryAfter && retryAfter->count() > 0) {
    // Compared in seconds before converting: a gateway may write any number.
    const std::chrono::seconds wait = std::min(*retryAfter, kMostRetryAfter);
    // The answers of the sends in flight when it began belong to the same pause; one of them
    // that asks for a second or more beyond its end makes it longer, and the workers wait
    // that long from now, which is told too.
    if (_pausedUntil <= now || now + wait - _pausedUntil >= std::chrono::seconds(1)) throttling.pauseBegun = wait;
    _pausedUntil = std::max(_pausedUntil, now + wait);
  }
  if (_lastDecrease != TimePoint() && now - _lastDecrease < kOneDecreaseIn) return throttling;
  _lastDecrease = now;
  _lastIncrease = now;
  const follow::Lowered lowered = follow::Lower(_rate, static_cast<double>(_answered.size()), window);
  _knee = lowered.knee;
  SetRate(lowered.rate);
  throttling.rateChanged = true;
  return throttling;
}

bool RateLimiter::Answered() {
  const TimePoint now = _clock.Now();
  std::lock_guard lock(_mutex);
  _answered.push_back(now);
  while (now - _answered.front() >= std::chrono::seconds(1)) _answered.pop_front();
  if (_rate <= 0 || now - _lastIncrease < kClimbEvery || now < _pausedUntil) return false;
  const double step = std::chrono::duration<double>(now - _lastIncrease).count();
  _lastIncrease = now;
  const double next = follow::Climbed(_rate, _knee, _cap, step);
  if (next == _rate) return false;
  SetRate(next);
  return true;
}

}  // namespace zelsms::batch
