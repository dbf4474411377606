// A loopback TCP proxy a test puts between a program and a server, to cut the link between
// them the way a network fails: made silent, it forwards nothing either way but keeps every
// socket open, so neither end sees an error, only silence; restored, it forwards again what
// waited. It listens on 127.0.0.1 at a port the system picks and connects to 127.0.0.1 only.
#pragma once

#include <atomic>
#include <cstddef>
#include <functional>
#include <mutex>
#include <string_view>
#include <thread>

namespace zelsms::testing {

class TcpProxy {
 public:
  // In front of 127.0.0.1:`targetPort`; throws std::runtime_error when it cannot listen.
  explicit TcpProxy(int targetPort);
  ~TcpProxy();
  TcpProxy(const TcpProxy&) = delete;
  TcpProxy& operator=(const TcpProxy&) = delete;

  [[nodiscard]] int Port() const { return _port; }
  // From now on no byte passes, and connections made meanwhile wait, open, for the restore.
  void Silence();
  void Restore();
  [[nodiscard]] bool Silent() const { return _silent.load(); }
  // `hook` sees, on the proxy's thread, each piece of what clients send before it is passed
  // on, until it gives true: a test acts at the moment a given request leaves (cuts another
  // link, say). None: no hook.
  void WatchClients(std::function<bool(std::string_view)> hook);
  // Connections taken so far.
  [[nodiscard]] std::size_t Accepted() const { return _accepted.load(); }

 private:
  void Serve();
  void Wake() const;
  void RunHook(std::string_view bytes);

  int _targetPort;
  int _listener = -1;
  int _port = 0;
  int _wake[2] = {-1, -1};  // a byte here makes the serving thread look at its flags again
  std::atomic<bool> _silent{false};
  std::atomic<bool> _stopping{false};
  std::atomic<std::size_t> _accepted{0};
  std::mutex _hookMutex;
  std::function<bool(std::string_view)> _hook;
  std::thread _thread;
};

}  // namespace zelsms::testing
