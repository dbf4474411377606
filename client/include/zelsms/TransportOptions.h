// Bounds on one exchange with the gateway, and whom it trusts over https. Every request waits
// at most this long; running out of time is a failed exchange like any other.
#pragma once

#include <chrono>
#include <cstddef>
#include <string>

namespace zelsms {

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
};

// The longest URL, query included, that a GET request may have. libcurl builds the request
// line and headers in a buffer of 1 MiB; a longer GET fails without reaching the gateway, so
// large requests (long messages, many ids) are sent by POST.
inline constexpr std::size_t kMaxGetUrlBytes = 1'000'000;

}  // namespace zelsms
