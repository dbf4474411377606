/*
 * Sets the wait before the next poll: regular after an answer or a first failure, then doubled per
 * failure up to Longest().
 */
#include "zelsms/batch/PollPace.h"

#include <algorithm>

namespace zelsms::batch {

std::chrono::milliseconds PollPace::AfterAnswer() {
  _failures = 0;
  _last = _every;
  return _every;
}

std::chrono::milliseconds PollPace::AfterFailure() {
  _last = _failures == 0 ? _every : std::min(Longest(), _last * 2);
  ++_failures;
  return _last;
}

std::chrono::milliseconds PollPace::Longest() const {
  // A regular wait above kMaxBackOff is its own ceiling, so backing off never polls faster.
  return std::max<std::chrono::milliseconds>(_every, kMaxBackOff);
}

}  // namespace zelsms::batch
