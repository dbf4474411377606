// The sandbox process under loads that once left it bloated or slow: a burst of connections
// (its threads during the burst and once it has gone), large POSTs from many clients at once
// (its resident memory before and after), and delivery queries once 100,000 messages were
// sent. Prints a table: sandbox_load_bench [CONNECTIONS]
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "SandboxProcess.h"

namespace {

using zelsms::testing::SandboxProcess;

// A field of /proc/PID/status, e.g. "Threads" or "VmRSS" (kB), or -1.
long Status(pid_t pid, const std::string& field) {
  std::ifstream status("/proc/" + std::to_string(pid) + "/status");
  for (std::string line; std::getline(status, line);) {
    if (line.rfind(field + ":", 0) == 0) return std::stol(line.substr(field.size() + 1));
  }
  return -1;
}

int Connect(int port) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(static_cast<std::uint16_t>(port));
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (fd >= 0 && ::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0) return fd;
  if (fd >= 0) ::close(fd);
  return -1;
}

// One POST on its own connection; gives the answer, read to the end.
std::string Post(int port, const std::string& segment, const std::string& body) {
  const int fd = Connect(port);
  if (fd < 0) return "";
  const std::string request = "POST /fa/publicapi/" + segment + " HTTP/1.1\r\nHost: 127.0.0.1\r\n"
                              "Content-Type: application/x-www-form-urlencoded\r\nContent-Length: " +
                              std::to_string(body.size()) + "\r\nConnection: close\r\n\r\n" + body;
  for (std::size_t sent = 0; sent < request.size();) {
    const ssize_t n = ::send(fd, request.data() + sent, request.size() - sent, MSG_NOSIGNAL);
    if (n <= 0) break;
    sent += static_cast<std::size_t>(n);
  }
  std::string answer;
  char buffer[65536];
  pollfd readable{fd, POLLIN, 0};
  for (ssize_t n; ::poll(&readable, 1, 10'000) > 0 && (n = ::recv(fd, buffer, sizeof buffer, 0)) > 0;) {
    answer.append(buffer, static_cast<std::size_t>(n));
  }
  ::close(fd);
  return answer;
}

// 100,000 messages sent (ten sends to 10,000 recipients each), then the median time of a
// delivery query of 100 ids spread over them, each on its own connection, in milliseconds.
double DeliveryQueryAfterSends(int port) {
  std::string numbers;
  for (int i = 0; i < 10'000; ++i) numbers += (i > 0 ? ",0912" : "0912") + std::to_string(1'000'000 + i);
  const std::string send = "username=demo&password=demo&senderNumber=10001234&numbers=" + numbers +
                           "&sendOn=2016-02-03T08%3A03%3A05.007Z&sendType=1&yourMessageIds=&message=x";
  for (int i = 0; i < 10; ++i) (void)Post(port, "GroupSms", send);
  std::string ids;
  for (int i = 0; i < 100; ++i) ids += (i > 0 ? "," : "") + std::to_string(700'000'001 + i * 1010);
  std::vector<double> times;
  for (int i = 0; i < 101; ++i) {
    const auto started = std::chrono::steady_clock::now();
    (void)Post(port, "GetSmsDelivery", "username=demo&password=demo&zelIds=" + ids);
    times.push_back(std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - started).count());
  }
  std::nth_element(times.begin(), times.begin() + 50, times.end());
  return times[50];
}

// 320 POSTs of a body near the 1 MiB cap, 20 from each of 16 clients at once.
void LargePosts(int port, const std::string& segment, const std::string& body) {
  std::vector<std::thread> clients;
  for (int c = 0; c < 16; ++c) {
    clients.emplace_back([&] {
      for (int i = 0; i < 20; ++i) Post(port, segment, body);
    });
  }
  for (std::thread& client : clients) client.join();
}

}  // namespace

int main(int argc, char** argv) {
  const int connections = argc > 1 ? std::atoi(argv[1]) : 2000;
  rlimit files{};
  ::getrlimit(RLIMIT_NOFILE, &files);
  files.rlim_cur = files.rlim_max;
  ::setrlimit(RLIMIT_NOFILE, &files);

  SandboxProcess sandbox({"--credit", "2000000000", "--deliver-after", "600"});
  const pid_t pid = sandbox.Pid();
  const int port = std::stoi(sandbox.BaseUrl().substr(sandbox.BaseUrl().rfind(':') + 1));

  std::printf("| measurement | result |\n|---|---|\n");
  std::vector<int> crowd;
  for (int i = 0; i < connections; ++i) {
    const int fd = Connect(port);
    if (fd >= 0) crowd.push_back(fd);
  }
  std::this_thread::sleep_for(std::chrono::milliseconds(500));
  std::printf("| threads while %zu connections are open | %ld |\n", crowd.size(), Status(pid, "Threads"));
  for (const int fd : crowd) ::close(fd);
  std::this_thread::sleep_for(std::chrono::seconds(10));
  std::printf("| threads 10 s after they closed | %ld |\n", Status(pid, "Threads"));

  constexpr std::size_t kNearCap = 1024 * 1024 - 200;
  std::string ids = "username=demo&password=demo&zelIds=1";
  while (ids.size() + 2 <= kNearCap) ids += ",1";
  const std::string prefix = "username=demo&password=demo&senderNumber=10001234&numbers=09120000001"
                             "&sendOn=2016-02-03T08%3A03%3A05.007Z&sendType=1&yourMessageIds=&message=";
  const std::string send = prefix + std::string(kNearCap - prefix.size(), 'a');
  const struct {
    const char* name;
    const char* segment;
    const std::string& body;
  } loads[] = {{"GetSmsDelivery of 500,000 ids", "GetSmsDelivery", ids},
               {"GroupSms of a 1 MiB message", "GroupSms", send}};
  for (const auto& load : loads) {
    const long before = Status(pid, "VmRSS");
    LargePosts(port, load.segment, load.body);
    std::printf("| resident memory over 320 POSTs (%s, 16 clients) | %.1f MB before, %.1f MB after |\n", load.name,
                static_cast<double>(before) / 1024, static_cast<double>(Status(pid, "VmRSS")) / 1024);
  }
  std::printf("| a delivery query of 100 ids after 100,000 sends, over http, median of 101 | %.2f ms |\n",
              DeliveryQueryAfterSends(port));
  return 0;
}
