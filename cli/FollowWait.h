// What a follower (inbox --follow, delivery --follow) needs between its polls: SIGINT and
// SIGTERM taken as a request to stop, a wait that ends at once on one, and a watch on standard
// output, so that a reader that went away (`| head -1`) ends the follower at its next wait
// instead of when, perhaps hours later, the next message is written.
#pragma once

#include <atomic>
#include <chrono>

namespace zelsms::cli {

// For as long as it lives, SIGINT and SIGTERM ask the follower to stop, and SIGPIPE is
// ignored, so that a write to a closed pipe fails with EPIPE (an error exit) instead of
// killing the process without a word. One at a time.
class FollowSignals {
 public:
  FollowSignals();
  ~FollowSignals();
  FollowSignals(const FollowSignals&) = delete;
  FollowSignals& operator=(const FollowSignals&) = delete;

  // True once SIGINT or SIGTERM came.
  [[nodiscard]] bool StopRequested() const noexcept;
  // The same, as a flag for a batch::StopToken.
  [[nodiscard]] const std::atomic<bool>& StopFlag() const noexcept;

  enum class Waited { Elapsed, Stopped, OutputClosed };
  // Waits `duration`, less when a stop is asked for or standard output reports an error or
  // a hang-up (the far end of its pipe or terminal is gone).
  [[nodiscard]] Waited Wait(std::chrono::milliseconds duration) const;
};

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
