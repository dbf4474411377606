// What a follower (inbox --follow, delivery --follow) needs between its polls: SIGINT and
// SIGTERM taken as a request to stop, a wait that ends at once on one, and a watch on standard
// output, so that a reader that went away (`| head -1`) ends the follower at its next wait
// instead of when, perhaps hours later, the next message is written.
#pragma once

#include <atomic>
#include <chrono>

#include <zelsms/batch/PollPace.h>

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

// The wait before the next poll, as batch-track backs off.
using batch::PollPace;

}  // namespace zelsms::cli
