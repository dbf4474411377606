// Runs a cpp-httplib server on a thread of its own for a test, and returns only once it is
// known to be accepting. Stopping a server that has not started running yet does nothing in
// cpp-httplib 0.11, so a test that failed fast would otherwise wait for ever in join().
#pragma once

#include <httplib.h>

#include <chrono>
#include <stdexcept>
#include <thread>

namespace zelsms::testing {

class ServerThread {
 public:
  // `server` must already be bound (bind_to_any_port) and outlive this object.
  explicit ServerThread(httplib::Server& server) : _server(server) {
    _thread = std::thread([this] { _server.listen_after_bind(); });
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (!_server.is_running()) {
      if (std::chrono::steady_clock::now() > deadline) {
        _server.stop();
        _thread.detach();
        throw std::runtime_error("test server did not start within 10 s");
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
  }
  ~ServerThread() {
    _server.stop();
    _thread.join();
  }
  ServerThread(const ServerThread&) = delete;
  ServerThread& operator=(const ServerThread&) = delete;

 private:
  httplib::Server& _server;
  std::thread _thread;
};

}  // namespace zelsms::testing
