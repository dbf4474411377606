// The event thread of an AsyncClient: one libcurl multi handle driven by
// curl_multi_socket_action from epoll, a queue that other threads fill, retry timers, and the
// completion of every request exactly once.
#pragma once

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <curl/curl.h>

#include "FileDescriptor.h"
#include "HttpTransport.h"
#include "RequestState.h"
#include "Wakeup.h"
#include "zelsms/AsyncOptions.h"
#include "zelsms/RequestHandle.h"

namespace zelsms::detail {

// Runs once per request, on the event thread (or on the caller's, for one refused at once),
// with the answer decoded as UTF-8 (empty when it failed) and the request's handle, already
// done.
using JobFinish = std::function<void(const std::string& answer, const RequestHandle& handle)>;

struct AsyncJob {
  // The encoded parameter string, kept out of failures' reasons and shown to hooks: the body
  // of a POST, the query of a GET.
  [[nodiscard]] std::string Parameters() const;
  [[nodiscard]] std::string Path() const;  // the URL without the query

  HttpRequest request;
  std::shared_ptr<RequestState> state;
  JobFinish finish;
  int retries = 0;  // tries made after the first
};

struct MultiDeleter {
  void operator()(CURLM* multi) const noexcept { curl_multi_cleanup(multi); }
};
using MultiHandle = std::unique_ptr<CURLM, MultiDeleter>;

class KeptConnection;

class AsyncEngine {
 public:
  // Throws std::invalid_argument for options out of range, std::runtime_error when libcurl,
  // epoll or the thread cannot be had.
  AsyncEngine(std::string username, std::string password, TSendMethod method, std::string gatewayAddress,
              AsyncOptions options);
  ~AsyncEngine();  // completes what is open as "client closed" and joins the thread
  AsyncEngine(const AsyncEngine&) = delete;
  AsyncEngine& operator=(const AsyncEngine&) = delete;

  [[nodiscard]] const std::string& GatewayAddress() const noexcept { return _gatewayAddress; }
  // Completes what is open as "client closed" and joins the thread; callbacks that run
  // meanwhile may still start requests (refused at once). Once is enough; the destructor
  // calls it too.
  void Close() noexcept;

  // Any thread. An operation's request: its segment, its own parameters after the
  // credentials, and whether it may be sent twice.
  void Call(const char* segment, const std::string& ownParameters, bool mayRepeat, JobFinish finish,
            RequestHandle* handle);
  // Any thread. A direct exchange, never sent twice.
  void Direct(const std::string& path, const std::string& postData, TSendMethod method, JobFinish finish,
              RequestHandle* handle);
  // Any thread. A request that ends before anything is sent, without a failure (its
  // parameters could not be built): `finish` runs at once, as for a refusal.
  void CompleteAtOnce(JobFinish finish, RequestHandle* handle);
  // Whether this process is a child forked from the one that made the client, where the event
  // thread does not exist.
  [[nodiscard]] bool InForkedChild() const noexcept;

 private:
  struct Transfer;

  void Submit(std::unique_ptr<AsyncJob> job, RequestHandle* handle);
  void Run() noexcept;
  void Turn();
  [[nodiscard]] int WaitMilliseconds() const;
  void SocketAction(curl_socket_t socket, int events);
  int Watch(curl_socket_t socket, int what);
  void ReadFinished();
  void Finished(Transfer* transfer, CURLcode code);
  void StartWaiting();
  void Start(std::unique_ptr<AsyncJob> job);
  void ApplyCancels();
  void CloseAll();
  void Stop(Transfer* transfer, const char* reasonNotSent, const char* reasonSent);
  std::unique_ptr<Transfer> TakeActive(Transfer* transfer);
  void Recycle(std::unique_ptr<Transfer> transfer);
  void Complete(std::unique_ptr<AsyncJob> job, TransportFailure failure, bool reached, bool cancelled,
                const std::string& answer);
  [[nodiscard]] RequestRecord RecordOf(const AsyncJob& job) const;

  void Forget(curl_socket_t socket);
  [[nodiscard]] std::optional<HttpResult> Prepare(Transfer& transfer, const HttpRequest& request);

  static int OnSocket(CURL* easy, curl_socket_t socket, int what, void* engine, void* socketData);
  static int OnTimer(CURLM* multi, long timeoutMs, void* engine);
  static curl_socket_t OnOpenSocket(void* transfer, curlsocktype purpose, curl_sockaddr* address);
  static int OnCloseSocket(void* engine, curl_socket_t socket);

  using Clock = std::chrono::steady_clock;

  // The account's parameters, encoded once: every request starts with them.
  const std::string _credentials;
  const TSendMethod _method;
  const std::string _gatewayAddress;
  const AsyncOptions _options;
  const unsigned _forkGeneration;  // of the process that made the client: see InForkedChild

  // Shared with the threads that submit.
  std::shared_ptr<Wakeup> _wakeup;
  std::mutex _mutex;
  std::deque<std::unique_ptr<AsyncJob>> _queue;
  std::size_t _retriesWaiting = 0;  // counted against maxQueued with the queue
  bool _closing = false;
  std::atomic<bool> _closingSeen{false};  // the same, read by the loop each turn without the lock

  // The event thread's own. The epoll descriptor outlives the multi handle, whose cleanup
  // still tells the socket callback about the connections it closes.
  FileDescriptor _epoll;
  MultiHandle _multi;
  std::optional<Clock::time_point> _curlDeadline;
  // The transfers on the wire, each knowing its place here (removed by moving the last into
  // it), and those kept for the next requests.
  std::vector<std::unique_ptr<Transfer>> _active;
  std::vector<std::unique_ptr<Transfer>> _idle;
  std::multimap<Clock::time_point, std::unique_ptr<AsyncJob>> _retries;
  // Per socket, by descriptor: the events epoll watches for (0: not registered, as far as is
  // known), whether libcurl still wants it watched, and whether it is a connection socket
  // this engine opened (and so closes, through OnCloseSocket). Such a socket that libcurl
  // lets go of stays registered until it is reused, closed or wakes the loop, which saves two
  // epoll_ctl calls for each request on a kept connection; it is deleted from epoll before it
  // closes. Any other socket (libcurl's resolver's) is deleted as soon as libcurl lets go of
  // it: libcurl closes it itself, and a registration whose descriptor is closed while a child
  // process still holds a copy could never be removed again.
  std::vector<std::uint32_t> _watched;
  std::vector<bool> _wanted;
  std::vector<bool> _ours;
  std::thread _thread;  // last: started when everything above is ready
};

}  // namespace zelsms::detail
