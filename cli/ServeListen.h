// What zelsms serve shows of itself over HTTP (--listen): /metrics and /healthz, fed by the
// service's observer and read from its Depth and health. The seam between the command and
// the listener; with no address given, nothing listens.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include <zelsms/batch/Outbox.h>

namespace zelsms::cli {

// --listen PORT or ADDR:PORT: ADDR an IPv4 address as digits (no name is looked up), by
// default 127.0.0.1, so that the metrics stay on the machine unless an address is named.
struct ListenAddress {
  std::string host = "127.0.0.1";
  std::uint16_t port = 0;
};
// Raises Failure(kUsage) for text that is neither.
[[nodiscard]] ListenAddress ParseListenAddress(const std::string& text);

class ServeListener {
 public:
  virtual ~ServeListener() = default;
  // What the service reports to, for as long as the listener lives.
  [[nodiscard]] virtual batch::OutboxObserver& Observer() = 0;
};

// Starts listening on `address` for `outbox` (which must outlive it); nothing listens for an
// empty optional, and the observer then counts nothing.
[[nodiscard]] std::unique_ptr<ServeListener> StartServeListener(const std::optional<ListenAddress>& address,
                                                                batch::Outbox& outbox);

}  // namespace zelsms::cli
