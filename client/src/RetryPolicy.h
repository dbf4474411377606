// When an operation that changes nothing at the gateway is tried again, and how long the
// client waits first (the rules are written in TransportOptions.h).
#pragma once

#include <chrono>

#include "zelsms/TransportFailure.h"
#include "zelsms/TransportOptions.h"

namespace zelsms::detail {

// True for a failure that another try may mend: no connection, a time-out before any byte
// of the answer, and HTTP 429, 502, 503, 504.
[[nodiscard]] bool Retryable(const TransportFailure& failure, bool answerStarted) noexcept;

// The wait before try `retry` + 2 (`retry` counts from 0).
[[nodiscard]] std::chrono::milliseconds RetryDelay(const RetryOptions& options, int retry,
                                                   const TransportFailure& failure);

}  // namespace zelsms::detail
