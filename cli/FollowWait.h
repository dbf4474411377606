// The pace of a follower's (inbox --follow, delivery --follow) polls; its waits between them
// are StopSignals::Wait's.
#pragma once

#include <chrono>

namespace zelsms::cli {

// The wait before the next poll: `every` after one that was answered; after failures, twice
// the last wait each time, up to kMaxBackOff (or `every` when that is longer), so that a
// gateway that is down is not asked at full pace, and one that is back is asked again soon.
inline constexpr std::chrono::minutes kMaxBackOff{5};

class PollPace {
 public:
  explicit PollPace(std::chrono::milliseconds every) : _every(every), _last(every) {}
  [[nodiscard]] std::chrono::milliseconds AfterAnswer();
  [[nodiscard]] std::chrono::milliseconds AfterFailure();
  [[nodiscard]] int Failures() const { return _failures; }

 private:
  std::chrono::milliseconds _every;
  std::chrono::milliseconds _last;
  int _failures = 0;
};

}  // namespace zelsms::cli
