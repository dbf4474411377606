#include "RateLimiter.h"

#include <algorithm>
#include <thread>

namespace zelsms::batch {

RateLimiter::RateLimiter(double perSecond)
    : _interval(perSecond > 0 ? std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(1.0 / perSecond))
                              : Clock::duration::zero()),
      _next(Clock::now() + _interval) {}

bool RateLimiter::Wait(const std::function<bool()>& stopped) {
  if (_interval == Clock::duration::zero()) return !stopped();
  Clock::time_point slot;
  {
    std::lock_guard lock(_mutex);
    // A slot not taken in time is not saved up: after a pause the pace starts again from now.
    slot = std::max(_next, Clock::now());
    _next = slot + _interval;
  }
  // In short steps, so that Ctrl-C is not held up by a slow rate.
  while (Clock::now() < slot) {
    if (stopped()) return false;
    std::this_thread::sleep_for(std::min<Clock::duration>(slot - Clock::now(), std::chrono::milliseconds(50)));
  }
  return !stopped();
}

}  // namespace zelsms::batch
