// The service's /metrics and /healthz over real HTTP: a listener on a port the system picks
// on 127.0.0.1, asked with libcurl as a scraper asks.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <stdexcept>
#include <string>

#include "HttpGet.h"
#include "MetricsListener.h"

namespace zelsms::cli {
namespace {

using testing::HttpGet;

// What the listener answers to `request` sent as it is on one connection: its status line, or
// empty when it closed (or stayed silent for ten seconds) without one.
std::string StatusLineFor(int port, const std::string& request) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return {};
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(static_cast<std::uint16_t>(port));
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  timeval bound{10, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &bound, sizeof bound);
  std::string answer;
  if (::connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) == 0 &&
      ::send(fd, request.data(), request.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(request.size())) {
    char buffer[512];
    while (answer.find("\r\n") == std::string::npos) {
      const ssize_t got = ::recv(fd, buffer, sizeof buffer, 0);
      if (got <= 0) break;
      answer.append(buffer, static_cast<std::size_t>(got));
    }
  }
  ::close(fd);
  return answer.substr(0, answer.find("\r\n"));
}

class MetricsListenerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string error;
    ASSERT_TRUE(listener.Start(*ParseListenAddress("127.0.0.1:0"), error)) << error;
    ASSERT_GT(listener.Port(), 0);
    base = "http://127.0.0.1:" + std::to_string(listener.Port());
  }

  Metrics metrics;
  std::atomic<bool> holdsLease{true};
  std::atomic<bool> writable{true};
  MetricsListener listener{metrics, [this] { return Health{holdsLease, writable}; }};
  std::string base;
};

TEST_F(MetricsListenerTest, ServesTheRegistryAsScrapedNow) {
  Counter sent = metrics.MakeCounter("zelsms_outbox_sent_total", "Rows the gateway took.");
  sent.Add(2);
  testing::HttpGot got = HttpGet(base + "/metrics");
  EXPECT_EQ(got.status, 200);
  EXPECT_EQ(got.contentType, "text/plain; version=0.0.4; charset=utf-8");
  EXPECT_EQ(got.body, metrics.Text());
  EXPECT_NE(got.body.find("\nzelsms_outbox_sent_total 2\n"), std::string::npos) << got.body;
  sent.Add();
  got = HttpGet(base + "/metrics");
  EXPECT_NE(got.body.find("\nzelsms_outbox_sent_total 3\n"), std::string::npos) << got.body;
}

TEST_F(MetricsListenerTest, HealthFollowsTheLeaseAndTheStore) {
  const struct {
    bool lease, writable;
    long status;
    const char* says;
  } rows[] = {
      {true, true, 200, "ok"},
      {false, true, 503, "lease or lock is not held"},
      {true, false, 503, "does not take writes"},
      {false, false, 503, "not held"},
      {true, true, 200, "ok"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.says);
    holdsLease = row.lease;
    writable = row.writable;
    const testing::HttpGot got = HttpGet(base + "/healthz");
    EXPECT_EQ(got.status, row.status);
    EXPECT_NE(got.body.find(row.says), std::string::npos) << got.body;
  }
}

TEST_F(MetricsListenerTest, AnswersOtherPathsWithNotFound) {
  for (const char* path : {"/", "/metrics/x", "/health", "/fa/publicapi/GetCredit"}) {
    SCOPED_TRACE(path);
    EXPECT_EQ(HttpGet(base + path).status, 404);
  }
}

TEST_F(MetricsListenerTest, SaysWhyWhenThePortIsTaken) {
  Metrics other;
  MetricsListener second(other, [] { return Health{true, true}; });
  std::string error;
  EXPECT_FALSE(second.Start(*ParseListenAddress("127.0.0.1:" + std::to_string(listener.Port())), error));
  EXPECT_NE(error.find("cannot listen on 127.0.0.1:" + std::to_string(listener.Port())), std::string::npos) << error;
  // The first still serves.
  EXPECT_EQ(HttpGet(base + "/healthz").status, 200);
}

TEST_F(MetricsListenerTest, AnswersAFailedScrapeWithItsReason) {
  metrics.OnScrape([] { throw std::runtime_error("the queue cannot be read"); });
  const testing::HttpGot got = HttpGet(base + "/metrics");
  EXPECT_EQ(got.status, 500);
  EXPECT_EQ(got.body, "the service could not answer: the queue cannot be read\n");
  EXPECT_EQ(HttpGet(base + "/healthz").status, 200);
}

// A request with a body is refused with 413 and its body never held: a scrape sends none, and
// cpp-httplib would otherwise keep a body of any length in memory, so that another local user
// could make the service take all of its memory.
TEST_F(MetricsListenerTest, RefusesARequestWithABody) {
  const std::string body(1024 * 1024, 'x');
  for (const char* method : {"POST", "PUT"}) {
    for (const char* path : {"/metrics", "/healthz"}) {
      SCOPED_TRACE(std::string(method) + " " + path);
      const std::string request = std::string(method) + " " + path + " HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Length: " +
                                  std::to_string(body.size()) + "\r\n\r\n" + body;
      EXPECT_EQ(StatusLineFor(listener.Port(), request).substr(0, 12), "HTTP/1.1 413");
    }
  }
  EXPECT_EQ(HttpGet(base + "/healthz").status, 200);
}

TEST(MetricsListener, StopsWhetherOrNotItWasAsked) {
  Metrics metrics;
  {
    MetricsListener never(metrics, [] { return Health{}; });
  }
  MetricsListener listener(metrics, [] { return Health{}; });
  std::string error;
  ASSERT_TRUE(listener.Start(*ParseListenAddress("0"), error)) << error;
  const std::string url = "http://127.0.0.1:" + std::to_string(listener.Port()) + "/healthz";
  EXPECT_EQ(HttpGet(url).status, 503);
  listener.Stop();
  EXPECT_EQ(HttpGet(url).status, 0);
  listener.Stop();
}

}  // namespace
}  // namespace zelsms::cli
