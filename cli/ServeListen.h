// What zelsms serve shows of itself over HTTP (--listen): /metrics and /healthz, fed by the
// service's observer and read from its Depth and health. The seam between the command and
// the listener; with no address given, nothing listens.
#pragma once

#include <memory>
#include <ostream>
#include <optional>
#include <string>

#include <zelsms/batch/Outbox.h>

#include "ListenAddress.h"

namespace zelsms::cli {

// --listen PORT, :PORT or ADDRESS:PORT (see ListenAddress.h): Failure(kUsage) for other text.
[[nodiscard]] ListenAddress ListenOption(const std::string& text);

class ServeListener {
 public:
  virtual ~ServeListener() = default;
  // What the service reports to, for as long as the listener lives.
  [[nodiscard]] virtual batch::OutboxObserver& Observer() = 0;
};

// Starts listening on `address` for `outbox` (which must outlive it), with `rate` as the rate
// in force until the service says otherwise, and says on `err` where it listens;
// nothing listens for an empty optional, and the observer then counts nothing.
// Failure(kUsage) when the address cannot be bound: a service that was asked to be watched
// does not run unwatched.
[[nodiscard]] std::unique_ptr<ServeListener> StartServeListener(const std::optional<ListenAddress>& address,
                                                                batch::Outbox& outbox, double rate,
                                                                std::ostream& err);

}  // namespace zelsms::cli
