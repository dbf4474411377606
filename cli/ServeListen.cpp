/*
 * Gives the outbox service an observer to report to: one that shows nothing, or one whose figures
 * are served over HTTP. StartServeListener chooses by whether an address was given. In the watched
 * case the service's reports reach _observer as they happen, while lease, writability and depth
 * are asked of the outbox at each scrape.
 */
#include "ServeListen.h"

#include <ostream>

#include <zelsms/batch/Errors.h>

#include "Failure.h"
#include "Metrics.h"
#include "MetricsListener.h"
#include "OutboxMetrics.h"

namespace zelsms::cli {
namespace {

class Silent final : public ServeListener {
 public:
  batch::OutboxObserver& Observer() override { return _observer; }

 private:
  batch::OutboxObserver _observer;
};

class Watched final : public ServeListener {
 public:
  // The callbacks keep `this`, so the object must not move; StartServeListener makes it on the
  // heap and hands over only the pointer.
  Watched(batch::Outbox& outbox, double rate)
      : _outbox(outbox),
        _observer(_metrics, rate),
        _listener(_metrics, [this] { return Health{_outbox.HoldsLease(), _outbox.Writable()}; }) {
    // Registered in the constructor, hence before Start opens the port: the first scrape already
    // finds it.
    _metrics.OnScrape([this] {
      ServiceReading reading{{}, _outbox.HoldsLease(), _outbox.Writable(), _outbox.LeaseAgeSeconds()};
      // A queue that cannot be read now still gets its scrape answered, with the depth last
      // read and the failure counted; the health gauges say what is wrong.
      try {
        reading.depth = _outbox.Depth();
      } catch (const batch::StorageError&) {
        _observer.DepthUnread();
      }
      _observer.Read(reading);
    });
  }

  void Start(const ListenAddress& address, std::ostream& err) {
    std::string error;
    if (!_listener.Start(address, error)) throw Failure(kUsage, "--listen: " + error);
    ListenAddress bound = address;
    // The port comes from the listener, so the line printed names the one in use.
    bound.port = _listener.Port();
    err << "zelsms: serve: /metrics and /healthz on http://" << ShownListenAddress(bound) << '\n';
    if (!address.loopback) {
      err << "zelsms: serve: " << address.host << " is not a loopback address: other machines can read "
                << "the metrics and health\n";
    }
  }

  batch::OutboxObserver& Observer() override { return _observer; }

 private:
  batch::Outbox& _outbox;
  // Declared before the observer and the listener because both are constructed from it.
  Metrics _metrics;
  OutboxMetrics _observer;
  MetricsListener _listener;  // last: stopped before what its requests read goes
};

}  // namespace

ListenAddress ListenOption(const std::string& text) {
  const std::optional<ListenAddress> address = ParseListenAddress(text);
  if (!address) {
    throw Failure(kUsage, "--listen takes PORT, :PORT, ADDRESS:PORT or [IPv6]:PORT, the address as digits "
                          "(no name is looked up), not \"" + text + "\"");
  }
  return *address;
}

std::unique_ptr<ServeListener> StartServeListener(const std::optional<ListenAddress>& address, batch::Outbox& outbox,
                                                  double rate, std::ostream& err) {
  if (!address) return std::make_unique<Silent>();
  auto watched = std::make_unique<Watched>(outbox, rate);
  // If this throws, the unique_ptr destroys the object and the caller gets no observer.
  watched->Start(*address, err);
  return watched;
}

}  // namespace zelsms::cli
