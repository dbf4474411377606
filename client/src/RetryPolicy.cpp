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
  if (failure.retryAfter) return std::min<milliseconds>(*failure.retryAfter, options.maxDelay);
  // Doubling from the base, with a random part of up to half taken off, so that many clients
  // refused at once do not all come back at the same moment.
  const milliseconds doubled = options.baseDelay * (1LL << std::min(retry, 20));
  const milliseconds ceiling = std::min(doubled, options.maxDelay);
  thread_local std::minstd_rand random{std::random_device{}()};
  std::uniform_int_distribution<long long> jitter(0, ceiling.count() / 2);
  return ceiling - milliseconds(jitter(random));
}

}  // namespace zelsms::detail
