// The sandbox under requests no client of ours would send, and under a crowd: it keeps
// serving, its state stays exact and its log never holds the password.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <memory>
#include <thread>
#include <vector>

#include "SandboxProcess.h"
#include "TestEnvironment.h"
#include "zelsms/Zelsms.h"

namespace zelsms {
namespace {

using testing::SandboxProcess;

const char* const kPassword = "S3cret-for-hostile-tests";

int PortOf(const std::string& url) { return std::stoi(url.substr(url.rfind(':') + 1)); }

// Sends raw bytes and gives the status line of whatever comes back ("" when nothing does).
std::string RawExchange(int port, const std::string& bytes) {
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(static_cast<std::uint16_t>(port));
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
    ::close(fd);
    return "";
  }
  std::size_t sent = 0;
  while (sent < bytes.size()) {
    const ssize_t n = ::send(fd, bytes.data() + sent, bytes.size() - sent, MSG_NOSIGNAL);
    if (n <= 0) break;  // the server may refuse to read the rest; its answer still counts
    sent += static_cast<std::size_t>(n);
  }
  std::string answer;
  char buffer[4096];
  pollfd readable{fd, POLLIN, 0};
  while (answer.find("\r\n") == std::string::npos && ::poll(&readable, 1, 10'000) > 0) {
    const ssize_t n = ::recv(fd, buffer, sizeof buffer, 0);
    if (n <= 0) break;
    answer.append(buffer, static_cast<std::size_t>(n));
  }
  ::close(fd);
  return answer.substr(0, answer.find("\r\n"));
}

std::string Post(const std::string& segment, const std::string& body) {
  return "POST /fa/publicapi/" + segment + " HTTP/1.1\r\nHost: 127.0.0.1\r\n"
         "Content-Type: application/x-www-form-urlencoded\r\nContent-Length: " +
         std::to_string(body.size()) + "\r\nConnection: close\r\n\r\n" + body;
}

// A form of one field as curl -F sends it.
std::string Multipart(const std::string& segment, const std::string& name, const std::string& value) {
  const std::string body = "--b\r\nContent-Disposition: form-data; name=\"" + name + "\"\r\n\r\n" + value + "\r\n--b--\r\n";
  return "POST /fa/publicapi/" + segment + " HTTP/1.1\r\nHost: 127.0.0.1\r\n"
         "Content-Type: multipart/form-data; boundary=b\r\nContent-Length: " +
         std::to_string(body.size()) + "\r\nConnection: close\r\n\r\n" + body;
}

class Hostile : public ::testing::Test {
 protected:
  ZelSmsClass Owner() {
    return ZelSmsClass("demo", kPassword, TSendMethod::Post, sandbox.BaseUrl());
  }

  SandboxProcess sandbox{{"--credit", "600", "--deliver-after", "600"}, {{"ZELSMS_SANDBOX_PASSWORD", kPassword}}};
};

TEST_F(Hostile, MalformedAndOversizedRequestsAreRefusedAndServingGoesOn) {
  const int port = PortOf(sandbox.BaseUrl());
  const std::string password = std::string("password=") + kPassword;
  const struct {
    const char* name;
    std::string request;
    const char* status;
  } rows[] = {
      {"malformed form body", Post("getCredit", "%%%&&==&username=%ZZ&" + password + "&%"), "HTTP/1.1 200 OK"},
      {"body of 10 MB", Post("getCredit", "username=demo&" + password + "&x=" + std::string(10'000'000, 'a')),
       "HTTP/1.1 413 Payload Too Large"},
      {"request line of 100 KB",
       "GET /fa/publicapi/getCredit?username=demo&" + password + "&x=" + std::string(100'000, 'a') +
           " HTTP/1.1\r\nHost: x\r\n\r\n",
       "HTTP/1.1 414 URI Too Long"},
      {"unknown method", "BREW /fa/publicapi/getCredit HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n",
       "HTTP/1.1 400 Bad Request"},
      {"PUT", "PUT /fa/publicapi/getCredit HTTP/1.1\r\nHost: x\r\nContent-Length: 0\r\nConnection: close\r\n\r\n",
       "HTTP/1.1 404 Not Found"},
      {"multipart body (curl -F)", Multipart("getCredit", "username", "demo"), "HTTP/1.1 415 Unsupported Media Type"},
      {"not HTTP at all", std::string("\x16\x03\x01\x02\x00\x01\x00\x01\xfc\x03\x03", 11) + "\r\n\r\n",
       "HTTP/1.1 400 Bad Request"},
  };
  auto owner = Owner();
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    EXPECT_EQ(RawExchange(port, row.request), row.status);
    EXPECT_EQ(owner.GetCredit(), 600);  // still serving, nothing spent
  }
  EXPECT_EQ(sandbox.Stop(SIGTERM), 0);
  const std::string log = sandbox.Log();
  EXPECT_EQ(log.find("S3cret"), std::string::npos) << log;
  for (const char* line : {"PUT /fa/publicapi/getCredit user=- 404", "POST /fa/publicapi/getCredit user=- 413",
                           "- - user=- 414", "BREW - user=- 400"}) {
    EXPECT_NE(log.find(line), std::string::npos) << line << " not in\n" << log;
  }
}

TEST_F(Hostile, TwoHundredClientsAtOnceKeepTheCreditExact) {
  const std::string command = std::string(ZELSMS_LOAD_TOOL_PATH) + " " + sandbox.BaseUrl() + " " + kPassword + " 200 5";
  std::array<char, 256> line{};
  std::string output;
  {
    std::unique_ptr<FILE, int (*)(FILE*)> load(popen(command.c_str(), "r"), pclose);
    ASSERT_TRUE(load);
    while (fgets(line.data(), line.size(), load.get()) != nullptr) output += line.data();
  }
  EXPECT_EQ(output, "accepted=600 refused=400 failed=0\n");
  auto owner = Owner();
  EXPECT_EQ(owner.GetCredit(), 0);
  EXPECT_EQ(owner.GetSmsDelivery("700000600,700000601"), "[2,0]");  // 600 ids given, no more
  EXPECT_EQ(sandbox.Stop(SIGTERM), 0);
  EXPECT_EQ(sandbox.Log().find("S3cret"), std::string::npos);
}

// The documented cap on a form body is the real one: a long message or a list of hundreds
// of ids fits, and one byte more is refused.
TEST_F(Hostile, AFormBodyUpToOneMebibyteIsServedAndOneByteMoreIsNot) {
  const int port = PortOf(sandbox.BaseUrl());
  const std::size_t cap = 1024 * 1024;
  std::string body = std::string("username=demo&password=") + kPassword + "&zelIds=1";
  while (body.size() + 2 <= cap) body += ",1";
  body.resize(cap, '1');  // the last id grows by a digit or none
  EXPECT_EQ(RawExchange(port, Post("GetSmsDelivery", body)), "HTTP/1.1 200 OK");
  EXPECT_EQ(RawExchange(port, Post("GetSmsDelivery", body + "1")), "HTTP/1.1 413 Payload Too Large");

  auto owner = Owner();
  std::string message;
  for (int i = 0; i < 1400; ++i) message += "س";
  EXPECT_EQ(owner.GroupSms("10001234", "09120000001", Now(), 1, "", message).rfind("{\"Status\":1,", 0), 0u);
}

// Connections that never send a request must not keep a real one waiting.
TEST_F(Hostile, IdleConnectionsDoNotHoldUpARealRequest) {
  std::vector<int> idle;
  for (int i = 0; i < 200; ++i) {
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(static_cast<std::uint16_t>(PortOf(sandbox.BaseUrl())));
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
    idle.push_back(fd);
  }
  auto owner = Owner();
  TransportOptions bounded;
  bounded.totalTimeout = std::chrono::seconds(2);
  owner.SetTransportOptions(bounded);
  EXPECT_EQ(owner.GetCredit(), 600) << owner.LastTransportError();
  for (const int fd : idle) ::close(fd);
}

// The process's thread count, from /proc.
int Threads(pid_t pid) {
  std::ifstream status("/proc/" + std::to_string(pid) + "/status");
  for (std::string line; std::getline(status, line);) {
    if (line.rfind("Threads:", 0) == 0) return std::stoi(line.substr(8));
  }
  return -1;
}

// Workers are added for a crowd and leave once it has gone: a burst of connections must not
// leave a thread behind for each.
TEST_F(Hostile, TheWorkersOfABurstLeaveWhenItHasGone) {
  std::vector<int> crowd;
  for (int i = 0; i < 300; ++i) {
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(static_cast<std::uint16_t>(PortOf(sandbox.BaseUrl())));
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
    crowd.push_back(fd);
  }
  int peak = 0;
  for (int i = 0; i < 500 && peak < 200; ++i) {
    peak = std::max(peak, Threads(sandbox.Pid()));
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  EXPECT_GE(peak, 200) << "the crowd did not get workers of its own";
  for (const int fd : crowd) ::close(fd);
  int threads = peak;
  for (int i = 0; i < 300 && threads > 8; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    threads = Threads(sandbox.Pid());
  }
  EXPECT_LE(threads, 8);
  EXPECT_EQ(Owner().GetCredit(), 600);  // and it still serves
}

}  // namespace
}  // namespace zelsms
