#include "RetryPolicy.h"

#include <algorithm>
#include <random>

namespace zelsms::detail {

bool Retryable(const TransportFailure& failure, bool answerStarted) noexcept {
  switch (failure.kind) {
    case TransportFailureKind::CouldNotConnect:
      return true;
    case TransportFailureKind::TimedOut:
      return !answerStarted;
    case TransportFailureKind::HttpStatus:
      return failure.httpStatus == 429 || failure.httpStatus == 502 || failure.httpStatus == 503 ||
             failure.httpStatus == 504;
    default:
      return false;
  }
}

std::chrono::milliseconds RetryDelay(const RetryOptions& options, int retry, const TransportFailure& failure) {
  using std::chrono::milliseconds;
  if (failure.retryAfter) {
    // Compared in seconds, since a Retry-After of many digits overflows in milliseconds and
    // would wrap to no wait at all; a wait past the cap is the cap.
    const auto cap = std::chrono::ceil<std::chrono::seconds>(options.maxDelay);
    if (*failure.retryAfter >= cap) return options.maxDelay;
    return std::max(milliseconds(0), std::chrono::duration_cast<milliseconds>(*failure.retryAfter));
  }
  // Doubling from the base, with a random part of up to half taken off, so that many clients
  // refused at once do not all come back at the same moment. A doubling that would pass the
  // cap (or what a millisecond count can hold) is the cap.
  const int doublings = std::clamp(retry, 0, 20);
  const milliseconds ceiling = options.baseDelay.count() > (options.maxDelay.count() >> doublings)
                                   ? options.maxDelay
                                   : milliseconds(options.baseDelay.count() * (milliseconds::rep{1} << doublings));
  thread_local std::minstd_rand random{std::random_device{}()};
  std::uniform_int_distribution<long long> jitter(0, ceiling.count() / 2);
  return ceiling - milliseconds(jitter(random));
}

}  // namespace zelsms::detail
