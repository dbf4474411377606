// Bounds on one exchange with the gateway, whom it trusts over https, whether a client keeps
// its connection, and how it retries. Every request waits at most this long; running out of
// time is a failed exchange like any other.
#pragma once

#include <chrono>
#include <cstddef>
#include <string>

namespace zelsms {

// Retries of the operations that change nothing at the gateway: GetCredit,
// GetDiscountCredit, GetPanelExpireDate, GetServertime, GetReceiveSms and GetSmsDelivery.
// Never the sends, the reset or a direct ExecuteRequest, which could then reach the gateway
// twice. Retried: no connection could be made, a time-out before any byte of the answer, and
// HTTP 429, 502, 503 and 504. Between tries the client waits what Retry-After asks, up to
// maxDelay, or else baseDelay doubled at each try (at most maxDelay), less a random part of
// up to half. So one operation takes at most
//   (attempts + 1) x totalTimeout + attempts x maxDelay.
struct RetryOptions {
  int attempts = 0;  // tries after the first; 0: none; at most 10
  std::chrono::milliseconds baseDelay{200};
  std::chrono::milliseconds maxDelay{5'000};  // at least baseDelay
};

struct TransportOptions {
  // Both must be positive: there is no "wait for ever".
  std::chrono::milliseconds connectTimeout{10'000};
  std::chrono::milliseconds totalTimeout{30'000};
  // A longer response body fails the exchange; memory stays bounded while it arrives. Must be
  // at least 1.
  std::size_t maxResponseBytes = 16u * 1024u * 1024u;
  // A file of PEM certificates of the authorities an https gateway's certificate must be
  // signed by, for a private gateway or a company authority. When set, only these are
  // trusted; empty means the system's authorities.
  std::string caFile;
  // When true, the client keeps its connection (and its name and TLS session caches) from
  // one operation to the next, where the gateway allows it. When false, every operation
  // opens a connection of its own and closes it after. A child made by fork() does not use
  // (or close) the connection kept by its parent: its first operation opens one of its own.
  bool reuseConnection = false;
  RetryOptions retry;
};

// The longest URL, query included, that a GET request may have. libcurl builds the request
// line and headers in a buffer of 1 MiB; a longer GET fails without reaching the gateway, so
// large requests (long messages, many ids) are sent by POST.
inline constexpr std::size_t kMaxGetUrlBytes = 1'000'000;

}  // namespace zelsms
