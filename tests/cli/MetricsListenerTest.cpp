// The service's /metrics and /healthz over real HTTP: a listener on a port the system picks
// on 127.0.0.1, asked with libcurl as a scraper asks.
#include <gtest/gtest.h>

#include <atomic>
#include <stdexcept>
#include <string>

#include "HttpGet.h"
#include "MetricsListener.h"

namespace zelsms::cli {
namespace {

using testing::HttpGet;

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
