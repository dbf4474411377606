// Spaces the sends of all workers evenly, at most N a second, so that no second ever holds
// more than about N whatever the number of workers, retries included. The k-th send goes at
// k/N seconds, so N sends take a whole second.
#pragma once

#include <chrono>
#include <functional>
#include <mutex>

namespace zelsms::batch {

class RateLimiter {
 public:
  // 0: no limit.
  explicit RateLimiter(double perSecond);

  // Waits for the next free slot; returns false without waiting it out once `stopped()`.
  [[nodiscard]] bool Wait(const std::function<bool()>& stopped);
  // Called once a row's mark is on disk, right before it leaves: a mark that took long must
  // not let two sends leave together, so departures are at least 1/N s apart as well.
  [[nodiscard]] bool Depart(const std::function<bool()>& stopped);

 private:
  using Clock = std::chrono::steady_clock;
  const Clock::duration _interval;
  std::mutex _mutex;
  Clock::time_point _next;
  Clock::time_point _lastDeparture;
};

}  // namespace zelsms::batch
