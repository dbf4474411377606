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
  using std::chrono::seconds;
  if (failure.retryAfter) {
    // Compared in seconds first: a Retry-After of 2^63 - 1 seconds overflows as milliseconds,
    // and would come out as no wait at all.
    if (*failure.retryAfter > std::chrono::duration_cast<seconds>(options.maxDelay) + seconds(1)) {
      return options.maxDelay;
    }
    return std::min<milliseconds>(std::max(*failure.retryAfter, seconds(0)), options.maxDelay);
  }
  // Doubling from the base, with a random part of up to half taken off, so that many clients
  // refused at once do not all come back at the same moment. The doubling saturates at the
  // ceiling instead of overflowing for a large base.
  const long long factor = 1LL << std::clamp(retry, 0, 20);
  const milliseconds ceiling = options.baseDelay.count() > options.maxDelay.count() / factor
                                   ? options.maxDelay
                                   : std::min<milliseconds>(options.baseDelay * factor, options.maxDelay);
  thread_local std::minstd_rand random{std::random_device{}()};
  std::uniform_int_distribution<long long> jitter(0, ceiling.count() / 2);
  return ceiling - milliseconds(jitter(random));
}

}  // namespace zelsms::detail
