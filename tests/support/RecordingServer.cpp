/*
 * Plays an HTTP server on the loopback address with a single thread that handles one connection at
 * a time. Serve accepts a connection and passes it to Handle, which takes the next scripted
 * answer, has the request read and recorded, and sends the answer's bytes. One mutex guards the
 * script, the default answer, the recorded requests and the connection count, since the test's
 * threads use them while the server runs. To stop, the destructor writes one byte to a pipe;
 * nobody reads it, so the pipe stays readable and ends each polling wait the thread enters.
 */
#include "RecordingServer.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <fcntl.h>

#include <cctype>
#include <cstring>
#include <stdexcept>

namespace zelsms::testing {
namespace {

// Applies to each wait for more bytes, not to a request as a whole.
constexpr auto kReadTimeout = std::chrono::seconds(5);
// Long enough for any client time-out in the tests; the client closing ends a stall sooner.
constexpr auto kMaxStall = std::chrono::seconds(60);

bool SameName(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    // tolower is undefined for negative values, so bytes above 127 must be made unsigned first.
    if (std::tolower(static_cast<unsigned char>(a[i])) != std::tolower(static_cast<unsigned char>(b[i]))) {
      return false;
    }
  }
  return true;
}

std::string StatusText(int status) {
  switch (status) {
    case 200: return "OK";
    case 204: return "No Content";
    case 302: return "Found";
    case 404: return "Not Found";
    case 500: return "Internal Server Error";
    default: return "Status";
  }
}

// Waits until `fd` is readable or the server is woken; false on time-out or wake-up.
bool WaitReadable(int fd, int wake, std::chrono::milliseconds timeout) {
  pollfd fds[2] = {{fd, POLLIN, 0}, {wake, POLLIN, 0}};
  const int ready = ::poll(fds, 2, static_cast<int>(timeout.count()));
  // A wake-up wins even when the client has data too. POLLHUP counts as readable so that the
  // following recv can report the close.
  return ready > 0 && (fds[1].revents & POLLIN) == 0 && (fds[0].revents & (POLLIN | POLLHUP)) != 0;
}

// `head` ends before the blank line, so its last header has no line break after it.
void ParseHead(RecordedRequest& request, std::string_view head) {
  std::size_t lineEnd = head.find("\r\n");
  const std::string_view requestLine = head.substr(0, lineEnd);
  const std::size_t firstSpace = requestLine.find(' ');
  const std::size_t secondSpace = requestLine.find(' ', firstSpace + 1);
  request.method = std::string(requestLine.substr(0, firstSpace));
  if (firstSpace != std::string_view::npos) {
    // For "GET /a?b HTTP/1.1" the spaces are at 3 and 8, so 4 characters from position 4 give
    // "/a?b". Without a second space the length is huge and substr stops at the end of the line.
    request.target = std::string(requestLine.substr(firstSpace + 1, secondSpace - firstSpace - 1));
  }
  while (lineEnd != std::string_view::npos && lineEnd + 2 < head.size()) {
    const std::size_t start = lineEnd + 2;
    // For the last header this gives npos: substr then takes the rest of the head and the loop
    // ends.
    lineEnd = head.find("\r\n", start);
    const std::string_view line = head.substr(start, lineEnd - start);
    const std::size_t colon = line.find(':');
    if (colon == std::string_view::npos) continue;
    std::string_view value = line.substr(colon + 1);
    while (!value.empty() && value.front() == ' ') value.remove_prefix(1);
    request.headers.emplace_back(std::string(line.substr(0, colon)), std::string(value));
  }
}

// Reads one request: the head up to the blank line, then Content-Length bytes of body.
std::optional<RecordedRequest> ReadRequest(int client, int wake) {
  std::string data;
  std::size_t headEnd = std::string::npos;
  std::size_t wanted = 0;
  char buffer[65536];
  while (true) {
    // The 4 is the blank line's "\r\n\r\n": with the head ending at 40 and a Content-Length of 10,
    // 54 bytes must be in.
    if (headEnd != std::string::npos && data.size() >= headEnd + 4 + wanted) break;
    if (!WaitReadable(client, wake, kReadTimeout)) return std::nullopt;
    const ssize_t got = ::recv(client, buffer, sizeof buffer, 0);
    if (got <= 0) return std::nullopt;
    data.append(buffer, static_cast<std::size_t>(got));
    // Searches all the data again, as the blank line may be split between two reads. Once found,
    // it is not looked for again.
    if (headEnd == std::string::npos && (headEnd = data.find("\r\n\r\n")) != std::string::npos) {
      RecordedRequest probe;
      ParseHead(probe, std::string_view(data).substr(0, headEnd));
      // Without the header `wanted` stays 0, and the request counts as having no body.
      if (const auto length = probe.Header("Content-Length")) wanted = std::stoul(*length);
    }
  }
  RecordedRequest request;
  ParseHead(request, std::string_view(data).substr(0, headEnd));
  // The head and body must be copied out before `data` is moved into `raw`.
  request.body = data.substr(headEnd + 4, wanted);
  request.raw = std::move(data);
  return request;
}

bool SendAll(int client, std::string_view bytes) {
  while (!bytes.empty()) {
    // MSG_NOSIGNAL turns a client that has gone into an error here, where SIGPIPE would end the
    // whole test process. send may take only part of the bytes, hence the loop.
    const ssize_t sent = ::send(client, bytes.data(), bytes.size(), MSG_NOSIGNAL);
    if (sent <= 0) return false;
    bytes.remove_prefix(static_cast<std::size_t>(sent));
  }
  return true;
}

bool SendDripping(int client, int wake, std::string_view bytes, std::chrono::milliseconds delay) {
  for (const char byte : bytes) {
    if (!SendAll(client, std::string_view(&byte, 1))) return false;
    pollfd fds[1] = {{wake, POLLIN, 0}};
    // The poll doubles as the pause between bytes: 0 means the delay ran out, anything else is a
    // wake-up or an error and stops the sending.
    if (::poll(fds, 1, static_cast<int>(delay.count())) != 0) return false;
  }
  return true;
}

// Only sets the option; the reset goes out when Serve closes the socket.
void ResetConnection(int client) {
  linger hard{1, 0};  // closing with a zero linger sends RST instead of FIN
  ::setsockopt(client, SOL_SOCKET, SO_LINGER, &hard, sizeof hard);
}

void StallUntilClosed(int client, int wake) {
  const auto until = std::chrono::steady_clock::now() + kMaxStall;
  char sink[4096];
  while (std::chrono::steady_clock::now() < until) {
    // False means either time-out or wake-up, so the wake pipe is polled once more without waiting
    // to tell them apart.
    if (!WaitReadable(client, wake, std::chrono::milliseconds(200))) {
      pollfd fds[1] = {{wake, POLLIN, 0}};
      if (::poll(fds, 1, 0) > 0) return;
      continue;
    }
    if (::recv(client, sink, sizeof sink, 0) <= 0) return;
  }
}

}  // namespace

std::optional<std::string> RecordedRequest::Header(std::string_view name) const {
  for (const auto& [key, value] : headers) {
    if (SameName(key, name)) return value;
  }
  return std::nullopt;
}

// Without a "?" find gives npos and substr returns the whole target.
std::string RecordedRequest::Path() const { return target.substr(0, target.find('?')); }

// A target of "/a?" gives an empty string, while "/a" gives nullopt.
std::optional<std::string> RecordedRequest::Query() const {
  const std::size_t mark = target.find('?');
  if (mark == std::string::npos) return std::nullopt;
  return target.substr(mark + 1);
}

ScriptedAnswer ScriptedAnswer::Reply(int status, std::string_view body, std::string_view extraHeaders) {
  ScriptedAnswer answer;
  answer.bytes = "HTTP/1.1 " + std::to_string(status) + " " + StatusText(status) + "\r\n";
  answer.bytes += "Content-Length: " + std::to_string(body.size()) + "\r\n";
  answer.bytes += "Connection: close\r\n";
  // The blank line follows directly, so each extra header must bring its own "\r\n".
  answer.bytes += extraHeaders;
  answer.bytes += "\r\n";
  answer.bytes += body;
  return answer;
}

ScriptedAnswer ScriptedAnswer::KeepAlive(int status, std::string_view body, std::string_view extraHeaders) {
  ScriptedAnswer answer;
  answer.bytes = "HTTP/1.1 " + std::to_string(status) + " " + StatusText(status) + "\r\n";
  answer.bytes += "Content-Length: " + std::to_string(body.size()) + "\r\n";
  answer.bytes += extraHeaders;
  answer.bytes += "\r\n";
  answer.bytes += body;
  // HTTP/1.1 connections persist by default, so no Connection header is needed; Content-Length
  // tells the client where the answer ends.
  answer.then = Then::KeepOpen;
  return answer;
}

// Only sets a flag, because the body depends on a request that has not come yet; Handle builds the
// answer with Reply.
ScriptedAnswer ScriptedAnswer::Echo() {
  ScriptedAnswer answer;
  answer.echo = true;
  return answer;
}

ScriptedAnswer ScriptedAnswer::Raw(std::string bytes, Then then) {
  ScriptedAnswer answer;
  answer.bytes = std::move(bytes);
  answer.then = then;
  return answer;
}

RecordingServer::RecordingServer() : _default(ScriptedAnswer::Reply(200, "")) {
  _listener = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  // Port 0 lets the system choose a free port, which getsockname reads back below.
  address.sin_port = 0;
  socklen_t length = sizeof address;
  int pipeEnds[2];
  if (_listener < 0 || ::bind(_listener, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
      ::listen(_listener, 64) != 0 ||
      ::getsockname(_listener, reinterpret_cast<sockaddr*>(&address), &length) != 0 ||
      ::pipe2(pipeEnds, O_CLOEXEC) != 0) {
    if (_listener >= 0) ::close(_listener);
    throw std::runtime_error(std::string("test server could not listen: ") + std::strerror(errno));
  }
  _wakeRead = pipeEnds[0];
  _wakeWrite = pipeEnds[1];
  _port = ntohs(address.sin_port);
  // Started last, as Serve uses the descriptors set above. The socket already listens, so clients
  // may connect as soon as the constructor returns.
  _thread = std::thread([this] { Serve(); });
}

RecordingServer::~RecordingServer() {
  const char stop = 'x';
  (void)!::write(_wakeWrite, &stop, 1);
  // The descriptors may be closed only after the thread has ended, since it polls them until then.
  _thread.join();
  ::close(_listener);
  ::close(_wakeRead);
  ::close(_wakeWrite);
}

std::string RecordingServer::BaseUrl() const { return "http://127.0.0.1:" + std::to_string(_port); }

void RecordingServer::Enqueue(ScriptedAnswer answer) {
  std::lock_guard lock(_mutex);
  _script.push_back(std::move(answer));
}

void RecordingServer::SetDefault(ScriptedAnswer answer) {
  std::lock_guard lock(_mutex);
  _default = std::move(answer);
}

void RecordingServer::StopRecording() {
  std::lock_guard lock(_mutex);
  _recording = false;
}

std::vector<RecordedRequest> RecordingServer::Requests() const {
  std::lock_guard lock(_mutex);
  return _requests;
}

std::size_t RecordingServer::Connections() const {
  std::lock_guard lock(_mutex);
  return _connections;
}

bool RecordingServer::WaitForRequests(std::size_t count, std::chrono::milliseconds timeout) const {
  std::unique_lock lock(_mutex);
  // After StopRecording the list no longer grows, so waiting for more requests lasts the full
  // time-out.
  return _recorded.wait_for(lock, timeout, [&] { return _requests.size() >= count; });
}

ScriptedAnswer RecordingServer::NextAnswer() {
  std::lock_guard lock(_mutex);
  // The default is copied, not moved, so it can serve any number of times.
  if (_script.empty()) return _default;
  ScriptedAnswer answer = std::move(_script.front());
  _script.pop_front();
  return answer;
}

void RecordingServer::Serve() {
  while (WaitReadable(_listener, _wakeRead, std::chrono::hours(1))) {
    const int client = ::accept4(_listener, nullptr, nullptr, SOCK_CLOEXEC);
    if (client < 0) continue;
    {
      std::lock_guard lock(_mutex);
      // Counted before Handle, so a connection that never sends a request is included.
      ++_connections;
    }
    Handle(client);
    ::close(client);
  }
}

std::string ClosedPortUrl() {
  const int probe = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t length = sizeof address;
  ::bind(probe, reinterpret_cast<sockaddr*>(&address), sizeof address);
  ::getsockname(probe, reinterpret_cast<sockaddr*>(&address), &length);
  ::close(probe);  // nothing listens there now
  return "http://127.0.0.1:" + std::to_string(ntohs(address.sin_port));
}

bool RecordingServer::Record(int client, RecordedRequest* copy) {
  auto request = ReadRequest(client, _wakeRead);
  if (!request) return false;
  // The copy must be made before the request is moved into the list.
  if (copy != nullptr) *copy = *request;
  {
    std::lock_guard lock(_mutex);
    if (_recording) _requests.push_back(std::move(*request));
  }
  // Notified after the lock is released, so a woken waiter can take the mutex at once.
  _recorded.notify_all();
  return true;
}

void RecordingServer::Handle(int client) {
  // The first answer is taken before reading, so a connection that sends nothing still uses one
  // up.
  ScriptedAnswer answer = NextAnswer();
  RecordedRequest request;
  if (!answer.answerBeforeRequest && !Record(client, &request)) return;
  // Replaces the whole answer, so an echo is sent without delay and the connection closes after
  // it.
  if (answer.echo) answer = ScriptedAnswer::Reply(200, "echo: " + request.Query().value_or("") + request.body);
  for (;;) {
    const bool sent = answer.byteDelay.count() > 0
                          ? SendDripping(client, _wakeRead, answer.bytes, answer.byteDelay)
                          : SendAll(client, answer.bytes);
    if (!sent) return;
    if (answer.then == ScriptedAnswer::Then::Reset) ResetConnection(client);
    if (answer.then == ScriptedAnswer::Then::Stall) StallUntilClosed(client, _wakeRead);
    if (answer.then != ScriptedAnswer::Then::KeepOpen) return;
    // On a kept connection the answer is taken only once a request came, so that a client
    // closing the connection instead uses up none.
    if (!Record(client)) return;
    answer = NextAnswer();
  }
}

}  // namespace zelsms::testing
