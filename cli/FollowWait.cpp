/*
 * Works out the wait before the next poll: an answer resets it, and failures in a row double it up
 * to a cap.
 */
#include "FollowWait.h"

#include <algorithm>

namespace zelsms::cli {

std::chrono::milliseconds PollPace::AfterAnswer() {
  _failures = 0;
  _last = _every;
  return _every;
}

std::chrono::milliseconds PollPace::AfterFailure() {
  const std::chrono::milliseconds most = std::max<std::chrono::milliseconds>(_every, kMaxBackOff);
  // With `every` at 10 s, failures in a row wait 10, 20, 40, 80, 160 and then 300 s.
  _last = _failures == 0 ? _every : std::min(most, _last * 2);
  ++_failures;
  return _last;
}

}  // namespace zelsms::cli
