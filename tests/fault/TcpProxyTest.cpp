// The loopback proxy the fault tests cut links with: bytes pass both ways; silent, none pass
// and neither end sees its connection end; restored, what waited arrives; a hook runs once
// as a client's bytes next arrive.
#include "TcpProxy.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <string>

namespace zelsms::testing {
namespace {

class Fd {
 public:
  explicit Fd(int fd) : _fd(fd) {}
  ~Fd() {
    if (_fd >= 0) ::close(_fd);
  }
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  [[nodiscard]] int Get() const { return _fd; }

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

int Listener(int& port) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in address = Loopback(0);
  socklen_t length = sizeof address;
  ::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address);
  ::listen(fd, 4);
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length);
  port = ntohs(address.sin_port);
  return fd;
}

int Connect(int port) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in address = Loopback(port);
  EXPECT_EQ(::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
  return fd;
}

// What arrives on `fd` within `ms`, up to `size` bytes; "" when nothing does. A closed or
// failed connection reads as "EOF".
std::string Receive(int fd, std::size_t size, int ms) {
  std::string got;
  pollfd readable{fd, POLLIN, 0};
  while (got.size() < size && ::poll(&readable, 1, ms) > 0) {
    char buffer[64];
    const ssize_t n = ::recv(fd, buffer, std::min(sizeof buffer, size - got.size()), 0);
    if (n <= 0) return got + "EOF";
    got.append(buffer, static_cast<std::size_t>(n));
  }
  return got;
}

void Send(int fd, const std::string& text) {
  ASSERT_EQ(::send(fd, text.data(), text.size(), MSG_NOSIGNAL), static_cast<ssize_t>(text.size()));
}

TEST(TcpProxy, ForwardsBothWaysFallsSilentWithoutClosingAndResumes) {
  int serverPort = 0;
  const Fd listener(Listener(serverPort));
  TcpProxy proxy(serverPort);
  ASSERT_NE(proxy.Port(), serverPort);
  const Fd client(Connect(proxy.Port()));
  const Fd server(::accept4(listener.Get(), nullptr, nullptr, SOCK_CLOEXEC));
  ASSERT_GE(server.Get(), 0);
  EXPECT_EQ(proxy.Accepted(), 1u);
  std::string seen;
  proxy.WatchClients([&](std::string_view bytes) {
    seen += bytes;
    return seen.find("ng") != std::string::npos;
  });
  Send(client.Get(), "ping");
  EXPECT_EQ(Receive(server.Get(), 4, 5000), "ping");
  Send(server.Get(), "pong");
  EXPECT_EQ(Receive(client.Get(), 4, 5000), "pong");

  proxy.Silence();
  EXPECT_TRUE(proxy.Silent());
  Send(client.Get(), "up");
  Send(server.Get(), "down");
  // Nothing passes, and neither end is told anything (no end of stream, no error).
  EXPECT_EQ(Receive(server.Get(), 2, 300), "");
  EXPECT_EQ(Receive(client.Get(), 4, 300), "");
  // A connection made meanwhile is taken, and waits with the rest.
  const Fd late(Connect(proxy.Port()));
  const Fd lateServer(::accept4(listener.Get(), nullptr, nullptr, SOCK_CLOEXEC));
  Send(late.Get(), "late");
  EXPECT_EQ(Receive(lateServer.Get(), 4, 300), "");

  proxy.Restore();
  EXPECT_EQ(Receive(server.Get(), 2, 5000), "up");
  EXPECT_EQ(Receive(client.Get(), 4, 5000), "down");
  EXPECT_EQ(Receive(lateServer.Get(), 4, 5000), "late");
  proxy.WatchClients(nullptr);
  EXPECT_EQ(seen, "ping");
  // An end's close reaches the other end.
  ::shutdown(client.Get(), SHUT_WR);
  EXPECT_EQ(Receive(server.Get(), 1, 5000), "EOF");
}

}  // namespace
}  // namespace zelsms::testing
