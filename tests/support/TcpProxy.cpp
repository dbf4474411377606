#include "TcpProxy.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <functional>
#include <list>
#include <stdexcept>
#include <string>
#include <vector>

namespace zelsms::testing {
namespace {

constexpr std::size_t kMaxBuffered = 1 << 16;

class Socket {
 public:
  explicit Socket(int fd = -1) : _fd(fd) {}
  ~Socket() { Close(); }
  Socket(Socket&& other) noexcept : _fd(other._fd) { other._fd = -1; }
  Socket& operator=(Socket&&) = delete;
  Socket(const Socket&) = delete;
  Socket& operator=(const Socket&) = delete;
  [[nodiscard]] int Fd() const { return _fd; }
  void Close() {
    if (_fd >= 0) ::close(_fd);
    _fd = -1;
  }

 private:
  int _fd;
};

sockaddr_in Loopback(int port) {
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(static_cast<std::uint16_t>(port));
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  return address;
}

// A blocking connect (loopback answers at once), then non-blocking like the rest.
Socket ConnectTo(int port) {
  Socket socket(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  sockaddr_in address = Loopback(port);
  if (socket.Fd() < 0 || ::connect(socket.Fd(), reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
    return Socket();
  }
  ::fcntl(socket.Fd(), F_SETFL, O_NONBLOCK);
  return socket;
}

// One direction of a link: bytes read from one end, waiting to be written to the other.
struct Direction {
  std::string pending;
  bool ended = false;    // the reading end has closed its side
  bool shutDown = false;  // ... and that end's close has been passed on
};

struct Link {
  Socket client, server;
  Direction up, down;  // client to server, server to client
  bool broken = false;
};

// Reads what `from` has into `direction`; false when the link must close (an error).
bool ReadInto(int from, Direction& direction) {
  char buffer[8192];
  const ssize_t n = ::recv(from, buffer, sizeof buffer, 0);
  if (n > 0) {
    direction.pending.append(buffer, static_cast<std::size_t>(n));
  } else if (n == 0) {
    direction.ended = true;
  } else if (errno != EAGAIN && errno != EINTR) {
    return false;
  }
  return true;
}

bool WriteFrom(Direction& direction, int to) {
  const ssize_t n = ::send(to, direction.pending.data(), direction.pending.size(), MSG_NOSIGNAL);
  if (n > 0) {
    direction.pending.erase(0, static_cast<std::size_t>(n));
  } else if (n < 0 && errno != EAGAIN && errno != EINTR) {
    return false;
  }
  return true;
}

// The half-close of one end passed on once what it sent before has been written.
void PassOnEnd(Direction& direction, int to) {
  if (direction.ended && !direction.shutDown && direction.pending.empty()) {
    ::shutdown(to, SHUT_WR);
    direction.shutDown = true;
  }
}

short Interest(const Direction& reading, const Direction& writing) {
  short events = 0;
  if (!reading.ended && reading.pending.size() < kMaxBuffered) events |= POLLIN;
  if (!writing.pending.empty()) events |= POLLOUT;
  return events;
}

// Moves the bytes each end of `link` is ready for, as `ready` (client's, server's) says;
// `fromClient` sees what the client's end gave, before it is passed on.
void Move(Link& link, short clientReady, short serverReady, const std::function<void(std::string_view)>& fromClient) {
  bool ok = true;
  if ((clientReady & (POLLIN | POLLHUP)) != 0) {
    const std::size_t before = link.up.pending.size();
    ok = ok && ReadInto(link.client.Fd(), link.up);
    if (link.up.pending.size() > before) fromClient(std::string_view(link.up.pending).substr(before));
  }
  if ((serverReady & (POLLIN | POLLHUP)) != 0) ok = ok && ReadInto(link.server.Fd(), link.down);
  if ((serverReady & POLLOUT) != 0) ok = ok && WriteFrom(link.up, link.server.Fd());
  if ((clientReady & POLLOUT) != 0) ok = ok && WriteFrom(link.down, link.client.Fd());
  if (((clientReady | serverReady) & POLLERR) != 0) ok = false;
  PassOnEnd(link.up, link.server.Fd());
  PassOnEnd(link.down, link.client.Fd());
  // An end that hung up both ways, all it sent passed on, can be given nothing more.
  const auto gone = [](short ready, const Direction& sent) {
    return (ready & POLLHUP) != 0 && sent.ended && sent.pending.empty();
  };
  link.broken = !ok || gone(clientReady, link.up) || gone(serverReady, link.down);
}

bool Finished(const Link& link) { return link.broken || (link.up.shutDown && link.down.shutDown); }

}  // namespace

TcpProxy::TcpProxy(int targetPort) : _targetPort(targetPort) {
  _listener = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in address = Loopback(0);
  socklen_t length = sizeof address;
  if (_listener < 0 || ::bind(_listener, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
      ::listen(_listener, 64) != 0 || ::getsockname(_listener, reinterpret_cast<sockaddr*>(&address), &length) != 0 ||
      ::pipe2(_wake, O_CLOEXEC | O_NONBLOCK) != 0) {
    if (_listener >= 0) ::close(_listener);
    throw std::runtime_error("the proxy cannot listen on 127.0.0.1");
  }
  ::fcntl(_listener, F_SETFL, O_NONBLOCK);
  _port = ntohs(address.sin_port);
  _thread = std::thread([this] { Serve(); });
}

TcpProxy::~TcpProxy() {
  _stopping = true;
  Wake();
  _thread.join();
  for (const int fd : {_listener, _wake[0], _wake[1]}) ::close(fd);
}

void TcpProxy::Silence() {
  _silent = true;
  Wake();
}

void TcpProxy::Restore() {
  _silent = false;
  Wake();
}

void TcpProxy::WatchClients(std::function<bool(std::string_view)> hook) {
  std::lock_guard lock(_hookMutex);
  _hook = std::move(hook);
}

// Under the lock, so that WatchClients(nullptr) returns only once no hook is running.
void TcpProxy::RunHook(std::string_view bytes) {
  std::lock_guard lock(_hookMutex);
  if (_hook && _hook(bytes)) _hook = nullptr;
}

void TcpProxy::Wake() const {
  const char byte = 1;
  (void)!::write(_wake[1], &byte, 1);
}

void TcpProxy::Serve() {
  std::list<Link> links;
  while (!_stopping) {
    const bool silent = _silent;
    std::vector<pollfd> fds = {{_wake[0], POLLIN, 0}, {_listener, POLLIN, 0}};
    // Silent, the links are not polled at all: even an end's close or error waits (a peer
    // that has gone is not told either), and a hang-up cannot wake the loop over and over.
    for (const Link& link : links) {
      fds.push_back({silent ? -1 : link.client.Fd(), Interest(link.up, link.down), 0});
      fds.push_back({silent ? -1 : link.server.Fd(), Interest(link.down, link.up), 0});
    }
    if (::poll(fds.data(), fds.size(), -1) < 0 && errno != EINTR) break;
    char drained[64];
    while (::read(_wake[0], drained, sizeof drained) > 0) {
    }
    std::size_t at = 2;
    for (Link& link : links) {
      if (!silent) Move(link, fds[at].revents, fds[at + 1].revents, [this](std::string_view bytes) { RunHook(bytes); });
      at += 2;
    }
    links.remove_if([](const Link& link) { return Finished(link); });
    if ((fds[1].revents & POLLIN) != 0) {
      Socket client(::accept4(_listener, nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK));
      if (client.Fd() < 0) continue;
      ++_accepted;
      Socket server = ConnectTo(_targetPort);
      if (server.Fd() < 0) continue;  // nothing listens there: the client sees its connection close
      links.push_back(Link{std::move(client), std::move(server), {}, {}, false});
    }
  }
}

}  // namespace zelsms::testing
