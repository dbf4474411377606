// The service's HTTP side for its operators: GET /metrics gives a Metrics registry in the
// Prometheus text format, GET /healthz answers 200 while the service is fit to send (it
// holds its lease or lock and its store takes writes) and 503, with the reason, otherwise.
// Every other path is 404; a request that fails is 500 with the reason in its body. It serves on a thread of its own from Start() to Stop() or its
// destruction; a scrape never waits on the sending.
#pragma once

#include <atomic>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <utility>

#include "ListenAddress.h"
#include "Metrics.h"

namespace httplib {
class Server;
}

namespace zelsms::cli {

// What /healthz reports, read on every request.
struct Health {
  bool holdsLease = false;  // the queue's lease (PostgreSQL) or its lock (SQLite)
  bool writable = false;    // the store took the service's last write
};

class MetricsListener {
 public:
  // `metrics` and `health` must outlive the listener; `health` is called on its thread.
  MetricsListener(const Metrics& metrics, std::function<Health()> health);
  ~MetricsListener();
  MetricsListener(const MetricsListener&) = delete;
  MetricsListener& operator=(const MetricsListener&) = delete;

  // Binds `address` and starts serving; false, with `error` saying why (the port is taken,
  // the address is not this machine's), when it could not bind. Once only.
  [[nodiscard]] bool Start(const ListenAddress& address, std::string& error);
  // The port it serves on (the system's pick when the address named 0), or 0 before Start().
  [[nodiscard]] int Port() const { return _port; }
  // Stops serving and waits for the thread; requests under way are answered first.
  void Stop();

 private:
  const Metrics& _metrics;
  std::function<Health()> _health;
  std::unique_ptr<httplib::Server> _server;
  std::atomic<bool> _finished{false};  // the serving thread has left cpp-httplib's loop
  std::thread _thread;  // last: joined (by Stop) before the server it runs is destroyed
  int _port = 0;
};

// The /healthz answer's status and text for `health`: 200 "ok", or 503 and what is wrong.
[[nodiscard]] std::pair<int, std::string> HealthAnswer(const Health& health);

}  // namespace zelsms::cli
