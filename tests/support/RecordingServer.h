// A small HTTP server for tests: it listens on 127.0.0.1 on a port the system picks, records
// the exact bytes of every request and answers each connection from a script, so that tests
// can see what goes on the wire and play a misbehaving gateway.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

namespace zelsms::testing {

struct RecordedRequest {
  std::string raw;  // request line, headers and body as received
  std::string method;
  std::string target;
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;

  // The value of the first header with this name (any case), if present.
  [[nodiscard]] std::optional<std::string> Header(std::string_view name) const;
  [[nodiscard]] std::string Path() const;   // target up to "?"
  [[nodiscard]] std::optional<std::string> Query() const;  // after "?", if there is one
};

// What the server does with one connection once it has read the request.
struct ScriptedAnswer {
  // KeepOpen: the next request on the same connection gets the next answer.
  enum class Then { Close, Reset, Stall, KeepOpen };

  std::string bytes;                        // sent exactly as they are
  Then then = Then::Close;                  // after sending
  std::chrono::milliseconds byteDelay{0};   // when set, bytes go out one at a time
  bool answerBeforeRequest = false;         // send without reading the request first
  bool echo = false;                        // answer 200 with "echo: " then the query and the body

  // A complete response whose body echoes the request's query and body, as a misconfigured
  // proxy or debugging endpoint in the gateway's place might.
  static ScriptedAnswer Echo();

  // A complete response with Content-Length and "Connection: close".
  static ScriptedAnswer Reply(int status, std::string_view body,
                              std::string_view extraHeaders = {});
  static ScriptedAnswer Raw(std::string bytes, Then then = Then::Close);
  // A complete response that keeps the connection open for the client's next request.
  static ScriptedAnswer KeepAlive(int status, std::string_view body, std::string_view extraHeaders = {});
};

class RecordingServer {
 public:
  RecordingServer();
  ~RecordingServer();
  RecordingServer(const RecordingServer&) = delete;
  RecordingServer& operator=(const RecordingServer&) = delete;

  [[nodiscard]] std::uint16_t Port() const { return _port; }
  [[nodiscard]] std::string BaseUrl() const;

  // Answers for the next connections, in order; after they run out, the default answer.
  void Enqueue(ScriptedAnswer answer);
  void SetDefault(ScriptedAnswer answer);
  // Benchmarks make many thousands of requests: keep none of them.
  void StopRecording();

  [[nodiscard]] std::vector<RecordedRequest> Requests() const;
  // Connections accepted so far, whether or not a whole request arrived on them; a kept-open
  // connection counts once however many requests it carries.
  [[nodiscard]] std::size_t Connections() const;
  // Waits (bounded) until at least `count` requests have been recorded.
  bool WaitForRequests(std::size_t count, std::chrono::milliseconds timeout) const;

 private:
  void Serve();
  void Handle(int client);
  bool Record(int client, RecordedRequest* copy = nullptr);
  ScriptedAnswer NextAnswer();

  int _listener = -1;
  int _wakeRead = -1;
  int _wakeWrite = -1;
  std::uint16_t _port = 0;
  mutable std::mutex _mutex;
  mutable std::condition_variable _recorded;
  std::deque<ScriptedAnswer> _script;
  ScriptedAnswer _default;
  std::vector<RecordedRequest> _requests;
  std::size_t _connections = 0;
  bool _recording = true;
  std::thread _thread;
};

// The address of a loopback port that nothing listens on: connecting there is refused.
[[nodiscard]] std::string ClosedPortUrl();

}  // namespace zelsms::testing
