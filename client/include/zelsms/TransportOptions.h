// Bounds on one exchange with the gateway. Every request waits at most this long; running
// out of time is a failed exchange like any other.
#pragma once

#include <chrono>
#include <cstddef>

namespace zelsms {

struct TransportOptions {
  std::chrono::milliseconds connectTimeout{10'000};
  std::chrono::milliseconds totalTimeout{30'000};
  // A longer response body fails the exchange; memory stays bounded while it arrives.
  std::size_t maxResponseBytes = 16u * 1024u * 1024u;
};

}  // namespace zelsms
