#include "RateShare.h"

#include <algorithm>
#include <chrono>

namespace zelsms::batch {

void RateShare::Services(std::size_t count) {
  std::lock_guard lock(_mutex);
  _services = std::max<std::size_t>(count, 1);
}

bool RateShare::Wait(StopToken stop) {
  Clock::TimePoint at;
  {
    std::lock_guard lock(_mutex);
    if (_rate <= 0 || _services < 2) return !stop.Requested();
    const auto interval = std::chrono::duration_cast<Clock::Duration>(
        std::chrono::duration<double>(static_cast<double>(_services) / _rate));
    at = std::max(_next, _clock.Now());
    _next = at + interval;
  }
  return _clock.WaitUntil(at, stop);
}

}  // namespace zelsms::batch
