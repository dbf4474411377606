// One service's part of the account's rate when several services drain one queue: each of
// n live services spaces its own sends n/R seconds apart, so that together they stay under
// R whatever their workers do. Beside the RateLimiter, which follows the gateway's "too
// many"; with one service (or no rate) it waits for nothing.
#pragma once

#include <cstddef>
#include <mutex>

#include "zelsms/batch/Clock.h"

namespace zelsms::batch {

class RateShare {
 public:
  RateShare(double perSecond, Clock& clock) : _rate(perSecond), _clock(clock) {}

  // How many services hold a live lease now (the heartbeat counts them); at least one.
  void Services(std::size_t count);
  // Waits for this service's next slot; false without waiting it out once `stop` is requested.
  [[nodiscard]] bool Wait(StopToken stop);

 private:
  const double _rate;  // 0: none
  Clock& _clock;
  std::mutex _mutex;
  std::size_t _services = 1;
  Clock::TimePoint _next{};
};

}  // namespace zelsms::batch
