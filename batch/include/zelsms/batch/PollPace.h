// The wait before the next request of something that asks the gateway again and again
// (batch-track's watch, the command line's followers): `every` after one that was answered;
// after failures, twice the last wait each time, up to kMaxBackOff (or `every` when that is
// longer), so that a gateway that is down is not asked at full pace, and one that is back is
// asked again soon.
#pragma once

#include <chrono>

namespace zelsms::batch {

inline constexpr std::chrono::minutes kMaxBackOff{5};

class PollPace {
 public:
  explicit PollPace(std::chrono::milliseconds every) : _every(every), _last(every) {}
  [[nodiscard]] std::chrono::milliseconds AfterAnswer();
  [[nodiscard]] std::chrono::milliseconds AfterFailure();
  [[nodiscard]] int Failures() const { return _failures; }
  // The longest wait: kMaxBackOff, or `every` when that is longer.
  [[nodiscard]] std::chrono::milliseconds Longest() const;

 private:
  std::chrono::milliseconds _every;
  std::chrono::milliseconds _last;
  int _failures = 0;
};

}  // namespace zelsms::batch
