#include "RateLimiter.h"

#include <algorithm>

namespace zelsms::batch {
namespace {

using Duration = Clock::Duration;
using TimePoint = Clock::TimePoint;

constexpr double kDecrease = 0.9;
constexpr double kFastClimb = 0.05;  // a second
constexpr double kSlowClimb = 0.002;
constexpr auto kClimbEvery = std::chrono::milliseconds(100);
constexpr auto kOneDecreaseIn = std::chrono::seconds(1);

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
    // The answers of the sends in flight when it began belong to the same pause.
    if (_pausedUntil <= now) throttling.pauseBegun = wait;
    _pausedUntil = std::max(_pausedUntil, now + wait);
  }
  if (_lastDecrease != TimePoint() && now - _lastDecrease < kOneDecreaseIn) return throttling;
  _lastDecrease = now;
  _lastIncrease = now;
  // A burst may spend the gateway's whole second in a moment: over a short window the count
  // itself is the best guess of what it takes a second.
  const double count = static_cast<double>(_answered.size());
  const double took = window >= 0.25 ? count / window : count;
  const double from = _rate > 0 ? std::min(_rate, took) : took;
  _knee = from;
  SetRate(std::max(kSlowestFollowed, from * kDecrease));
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
  const bool nearKnee = _rate >= 0.97 * _knee && _rate <= 1.03 * _knee;
  double next = _rate * (1 + (nearKnee ? kSlowClimb : kFastClimb) * std::min(step, 1.0));
  if (_cap > 0) next = std::min(next, _cap);
  if (next == _rate) return false;
  SetRate(next);
  return true;
}

}  // namespace zelsms::batch
