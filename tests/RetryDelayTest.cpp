// The wait before a query is tried again: the gateway's Retry-After or a doubling back-off,
// both bounded by maxDelay, and never an overflow that turns a long wait into none.
#include <gtest/gtest.h>

#include <chrono>
#include <limits>

#include "RetryPolicy.h"

namespace zelsms {
namespace {

using std::chrono::hours;
using std::chrono::milliseconds;
using std::chrono::seconds;

// A wait the gateway names is used exactly, without doubling or a random part: 1 s gives 1000 ms
// although baseDelay is 100. 2 s would be 2000 ms and is cut to 1500. The last two rows sit at the
// edge: the first still fits once turned into milliseconds, the second would overflow.
TEST(RetryDelay, RetryAfterIsBoundedByMaxDelayAndSaturates) {
  RetryOptions options;
  options.baseDelay = milliseconds(100);
  options.maxDelay = milliseconds(1500);
  const struct {
    long long retryAfterSeconds;
    milliseconds wait;
  } rows[] = {
      {0, milliseconds(0)},
      {1, milliseconds(1000)},
      {2, milliseconds(1500)},
      {3, milliseconds(1500)},
      {std::numeric_limits<long long>::max() / 1000, milliseconds(1500)},
      {std::numeric_limits<long long>::max(), milliseconds(1500)},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.retryAfterSeconds);
    TransportFailure failure;
    failure.kind = TransportFailureKind::HttpStatus;
    failure.httpStatus = 503;
    // The value stays in seconds here, so turning it into milliseconds is left to RetryDelay.
    failure.retryAfter = seconds(row.retryAfterSeconds);
    EXPECT_EQ(detail::RetryDelay(options, 0, failure), row.wait);
  }
}

// The ceiling is the base doubled once per retry and cut at the maximum: 100 ms at retry 2 is 400,
// at retry 4 it would be 1600 and becomes 1000. Retry 1000 is far beyond what a shift of a 64-bit
// count can express. A year doubled 20 times still fits, so that row must not be cut.
TEST(RetryDelay, TheBackOffDoublesUpToMaxDelayWithoutOverflow) {
  const TransportFailure failure{TransportFailureKind::CouldNotConnect, 0, std::nullopt, "refused"};
  RetryOptions options;
  options.baseDelay = milliseconds(100);
  options.maxDelay = milliseconds(1000);
  const struct {
    milliseconds base;
    milliseconds most;
    int retry;
    milliseconds ceiling;  // the wait is from half of it to all of it
  } rows[] = {
      {milliseconds(100), milliseconds(1000), 0, milliseconds(100)},
      {milliseconds(100), milliseconds(1000), 2, milliseconds(400)},
      {milliseconds(100), milliseconds(1000), 4, milliseconds(1000)},
      {milliseconds(100), milliseconds(1000), 1000, milliseconds(1000)},
      {milliseconds(std::numeric_limits<long long>::max() / 4), milliseconds::max(), 20, milliseconds::max()},
      {hours(24 * 365), milliseconds::max(), 20, milliseconds(hours(24 * 365)) * (1 << 20)},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.retry);
    options.baseDelay = row.base;
    options.maxDelay = row.most;
    const milliseconds wait = detail::RetryDelay(options, row.retry, failure);
    EXPECT_LE(wait, row.ceiling);
    // The wait varies, so a range is checked. Subtracting the half rounds it up for odd ceilings,
    // and 1 ms is left for rounding: a ceiling of 400 allows 199 to 400.
    EXPECT_GE(wait, row.ceiling - row.ceiling / 2 - milliseconds(1));
  }
}

}  // namespace
}  // namespace zelsms
