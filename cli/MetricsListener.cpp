#include "MetricsListener.h"

#include <httplib.h>
#include <sys/socket.h>

#include <cerrno>
#include <cstring>
#include <exception>

namespace zelsms::cli {
namespace {

// The content type Prometheus asks scrapers' targets for with the text format.
constexpr const char* kMetricsType = "text/plain; version=0.0.4; charset=utf-8";
constexpr const char* kTextType = "text/plain; charset=utf-8";
constexpr std::size_t kMostRequestBody = 4096;

}  // namespace

std::pair<int, std::string> HealthAnswer(const Health& health) {
  std::string wrong;
  if (!health.holdsLease) wrong += "the queue's lease or lock is not held\n";
  if (!health.writable) wrong += "the queue's store does not take writes\n";
  return wrong.empty() ? std::pair<int, std::string>{200, "ok\n"} : std::pair<int, std::string>{503, wrong};
}

MetricsListener::MetricsListener(const Metrics& metrics, std::function<Health()> health)
    : _metrics(metrics), _health(std::move(health)), _server(std::make_unique<httplib::Server>()) {
  // A scraper asks every few seconds on a new or kept connection; one that stalls gives its
  // worker back soon.
  _server->set_read_timeout(5);
  _server->set_write_timeout(5);
  _server->set_keep_alive_timeout(5);
  // cpp-httplib reads a body of any announced length into memory by default; a scrape sends
  // none, so a request with more is answered 413 before its body is read.
  _server->set_payload_max_length(kMostRequestBody);
  // cpp-httplib's default adds SO_REUSEPORT, with which a second service on the same port
  // would start without a word and take half the scrapes.
  _server->set_socket_options([](socket_t socket) {
    int yes = 1;
    ::setsockopt(socket, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof yes);
  });
  _server->Get("/metrics", [this](const httplib::Request&, httplib::Response& response) {
    response.set_content(_metrics.Text(), kMetricsType);
  });
  _server->Get("/healthz", [this](const httplib::Request&, httplib::Response& response) {
    const auto [status, text] = HealthAnswer(_health());
    response.status = status;
    response.set_content(text, kTextType);
  });
  // cpp-httplib's own handling puts an exception's text into a response header; the reason
  // goes into the body here, said once, as every other answer of ours.
  _server->set_exception_handler([](const httplib::Request&, httplib::Response& response, std::exception_ptr error) {
    std::string reason = "unknown";
    try {
      std::rethrow_exception(error);
    } catch (const std::exception& e) {
      reason = e.what();
    } catch (...) {
    }
    response.status = 500;
    response.set_content("the service could not answer: " + reason + "\n", kTextType);
  });
  _server->set_error_handler([](const httplib::Request&, httplib::Response& response) {
    if (response.body.empty()) response.set_content(std::to_string(response.status) + "\n", kTextType);
  });
}

MetricsListener::~MetricsListener() { Stop(); }

bool MetricsListener::Start(const ListenAddress& address, std::string& error) {
  if (_thread.joinable() || _port != 0) {
    error = "the listener has started already";
    return false;
  }
  errno = 0;
  int port = address.port;
  if (port == 0) {
    port = _server->bind_to_any_port(address.host);
  } else if (!_server->bind_to_port(address.host, port)) {
    port = -1;
  }
  if (port <= 0) {
    const int reason = errno;
    error = "cannot listen on " + ShownListenAddress(address) + (reason != 0 ? std::string(": ") + std::strerror(reason) : "");
    return false;
  }
  _port = port;
  _thread = std::thread([this] {
    _server->listen_after_bind();
    _finished = true;
  });
  return true;
}

void MetricsListener::Stop() {
  if (!_thread.joinable()) return;
  // stop() before the thread is inside listen_after_bind would be lost; until then the
  // bound socket only queues connections, so waiting for it is short.
  while (!_server->is_running() && !_finished) std::this_thread::yield();
  _server->stop();
  _thread.join();
}

}  // namespace zelsms::cli
