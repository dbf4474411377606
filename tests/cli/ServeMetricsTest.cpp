// zelsms serve's /metrics and /healthz: the observer's counters in-process, one row per kind
// of outcome, and the program itself on a queue of each store against the sandbox, scraped
// over HTTP while it sends an inserted row.
#include <gtest/gtest.h>
#include <sqlite3.h>

#include <algorithm>
#include <csignal>
#include <memory>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "CliFixture.h"
#include "HttpGet.h"
#include "OutboxMetrics.h"
#include "../batch/PgTestDatabase.h"
#include "SandboxProcess.h"

namespace zelsms::cli {
namespace {

using batch::RowState;

// The value of the series `line` starts ("name" or "name{labels}"), or -1 when it is not there.
double Scraped(const std::string& text, const std::string& series) {
  // The newline before and the space after make the name match whole: "zelsms_outbox_rows" finds
  // neither a series with labels, nor a longer name, nor the HELP and TYPE lines.
  const std::string start = "\n" + series + " ";
  // The newline put in front lets a series on the very first line be found too.
  const std::size_t at = ("\n" + text).find(start);
  if (at == std::string::npos) return -1;
  // The position counts that extra newline, hence the - 1: for the text "a 5" and the series "a",
  // at is 0 and start is 3 long, so the number is read from index 2. std::stod stops at the end of
  // the line.
  return std::stod(text.substr(at + start.size() - 1));
}

TEST(OutboxMetrics, CountsEachOutcomeUnderItsOwnName) {
  const struct {
    RowState state;
    double exchange;
    const char* counter;
  } rows[] = {
      {RowState::Sent, 0.02, "zelsms_outbox_sent_total"},
      {RowState::Refused, 0, "zelsms_outbox_refused_total"},  // unsendable: no exchange
      {RowState::Refused, 0.01, "zelsms_outbox_refused_total"},
      {RowState::Deferred, 0.01, "zelsms_outbox_deferred_total"},
      {RowState::Unknown, 30, "zelsms_outbox_unknown_total"},
      {RowState::Failed, 0.5, "zelsms_outbox_failed_total"},
      {RowState::Excluded, 0, "zelsms_outbox_excluded_total"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.counter);
    // With a new registry and one outcome for each row, every count below can only be 0 or 1.
    Metrics metrics;
    OutboxMetrics observer(metrics, 5);
    observer.Finished(row.state, 1.5, row.exchange);
    const std::string text = metrics.Text();
    EXPECT_EQ(Scraped(text, row.counter), 1);
    // An exchange of 0 means that there was none. Then the queued time is not observed either,
    // although 1.5 is passed in every row.
    EXPECT_EQ(Scraped(text, "zelsms_gateway_exchange_seconds_count"), row.exchange > 0 ? 1 : 0);
    EXPECT_EQ(Scraped(text, "zelsms_outbox_queued_seconds_count"), row.exchange > 0 ? 1 : 0);
    // Every other outcome's counter is there, at 0.
    std::size_t ones = 0;
    for (const char* name : {"sent", "refused", "deferred", "unknown", "failed", "excluded"}) {
      // A counter that is missing reads as -1 and fails the check below, so it cannot pass for one
      // that stands at 0.
      const double value = Scraped(text, std::string("zelsms_outbox_") + name + "_total");
      EXPECT_TRUE(value == 0 || value == 1) << name;
      ones += value == 1;
    }
    // The row's own counter was seen at 1 above, so a single one here proves that no other counter
    // moved.
    EXPECT_EQ(ones, 1u);
  }
}

TEST(OutboxMetrics, KeepsClaimsDeliveryTheRateAndTheReading) {
  Metrics metrics;
  OutboxMetrics observer(metrics, 5);
  // The rate given to the constructor and the depth gauges are there before anything is reported,
  // so a first scrape already finds them.
  EXPECT_EQ(Scraped(metrics.Text(), "zelsms_outbox_rate_per_second"), 5);
  EXPECT_EQ(Scraped(metrics.Text(), "zelsms_outbox_rows{state=\"pending\"}"), 0);
  observer.Claimed(8);
  observer.Claimed(3);
  observer.DeliveryChanged(4);
  observer.RateInForce(2.5);
  // The last three values come out as lease_held 1, store_writable 0 and lease_age_seconds 12.5. A
  // state that the list leaves out, such as sent, reads 0.
  observer.Read({{{RowState::Pending, 7}, {RowState::Unknown, 1}}, true, false, 12.5});
  // A scrape that could not read the depth keeps the last one, and counts the failure.
  observer.DepthUnread();
  // An empty list must not be taken for an empty queue: pending is still 7 below.
  observer.Read({{}, true, false, 12.5});
  const std::string text = metrics.Text();
  const struct {
    const char* series;
    double value;
  } rows[] = {
      {"zelsms_outbox_claimed_total", 11},
      {"zelsms_outbox_delivery_changes_total", 4},
      {"zelsms_outbox_depth_read_failures_total", 1},
      {"zelsms_outbox_rate_per_second", 2.5},
      {"zelsms_outbox_rows{state=\"pending\"}", 7},
      {"zelsms_outbox_rows{state=\"unknown\"}", 1},
      {"zelsms_outbox_rows{state=\"sent\"}", 0},
      {"zelsms_outbox_lease_age_seconds", 12.5},
      {"zelsms_outbox_lease_held", 1},
      {"zelsms_outbox_store_writable", 0},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.series);
    EXPECT_EQ(Scraped(text, row.series), row.value);
  }
}

constexpr const char* kPassword = "S3cret-for-serve-metrics-tests";

// Runs the real program against a sandbox gateway that knows the same password as the account. The
// queue is an SQLite file in the fixture's home unless a derived fixture sets pg and queue
// together; Insert goes by pg, so setting only one of them would send the rows to a store that the
// service does not read.
class ServeMetrics : public testing::CliFixture {
 protected:
  ServeMetrics() : CliFixture("serve-metrics", kPassword) {}

  // Adds rows over a connection of its own, as another program would while the service runs. A
  // failed ASSERT here leaves only this helper, and the calling test goes on.
  void Insert(const std::string& sql) const {
    if (pg) {
      pg->Sql(sql);
      return;
    }
    sqlite3* raw = nullptr;
    const int opened = sqlite3_open(queue.c_str(), &raw);
    // SQLite can hand out a handle even when opening fails, so it is owned before the result is
    // checked.
    const std::unique_ptr<sqlite3, decltype(&sqlite3_close)> db(raw, &sqlite3_close);
    ASSERT_EQ(opened, SQLITE_OK);
    // The running service has the same file open; without the timeout, a write that meets its lock
    // would fail at once with SQLITE_BUSY.
    ASSERT_EQ(sqlite3_busy_timeout(db.get(), 10'000), SQLITE_OK);
    char* error = nullptr;
    const int done = sqlite3_exec(db.get(), sql.c_str(), nullptr, nullptr, &error);
    // The error text is allocated by SQLite and has to go back through sqlite3_free; it stays null
    // on success.
    const std::unique_ptr<char, decltype(&sqlite3_free)> message(error, &sqlite3_free);
    ASSERT_EQ(done, SQLITE_OK) << (message ? message.get() : "");
  }

  // The base URL the service says it serves on, once it has said so (bounded).
  static std::string ListenUrl(const testing::BackgroundProgram& serve) {
    // With port 0 the system picks the port, so the program's error output is the only place where
    // the test can learn it.
    static const std::regex said(R"(on (http://127\.0\.0\.1:[0-9]+))");
    for (int i = 0; i < 1000; ++i) {
      std::smatch match;
      // The match points into this string, which therefore has to outlive it until match[1] is
      // copied into the result.
      const std::string err = serve.ErrorSoFar();
      if (std::regex_search(err, match, said)) return match[1];
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return {};
  }

  // /metrics, once every one of `series` has reached 1 (bounded); the last scrape either way.
  static std::string ScrapeUntil(const std::string& base, const std::vector<std::string>& series) {
    std::string text;
    for (int i = 0; i < 1000; ++i) {
      text = testing::HttpGet(base + "/metrics").body;
      // All the series must be there in one and the same scrape; one that is not there yet reads
      // as -1 and keeps the loop going, for 1000 rounds with 10 ms of sleep between them.
      if (std::all_of(series.begin(), series.end(), [&](const std::string& one) { return Scraped(text, one) >= 1; })) break;
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return text;
  }

  testing::SandboxProcess sandbox{{}, {{"ZELSMS_SANDBOX_PASSWORD", kPassword}}};
  std::unique_ptr<batch::testing::PgTestDatabase> pg;  // for a queue in PostgreSQL
  // The base class is constructed first, so home is already set when this initializer uses it.
  std::string queue = home + "/outbox.db";
};

// Repeats a test for each store. The PostgreSQL database is made only for its own parameter, so
// the SQLite run does not touch a server.
class ServeMetricsOn : public ServeMetrics, public ::testing::WithParamInterface<batch::testing::Store> {
 protected:
  void SetUp() override {
    if (GetParam() != batch::testing::Store::Postgresql) return;
    pg = std::make_unique<batch::testing::PgTestDatabase>();
    queue = pg->Uri();
  }
};

INSTANTIATE_TEST_SUITE_P(Stores, ServeMetricsOn,
                         ::testing::Values(batch::testing::Store::Sqlite, batch::testing::Store::Postgresql),
                         ::testing::PrintToStringParamName());

TEST_P(ServeMetricsOn, ScrapesWhatTheServiceDoes) {
  ASSERT_EQ(Zelsms({"serve", "--queue", queue, "--create-only"}, Account(sandbox.BaseUrl())).status, 0);
  testing::BackgroundProgram serve(ZELSMS_CLI_PATH,
                                   {"serve", "--queue", queue, "--sender", "10001234", "--listen", "127.0.0.1:0"},
                                   Account(sandbox.BaseUrl()));
  const std::string base = ListenUrl(serve);
  ASSERT_FALSE(base.empty()) << serve.ErrorSoFar();
  const testing::HttpGot health = testing::HttpGet(base + "/healthz");
  EXPECT_EQ(health.status, 200) << health.body;

  // The first row goes to the sandbox. The second has no recipient and is refused without an
  // exchange, which is why two rows are claimed below but only one exchange is counted.
  Insert("INSERT INTO zelsms_outbox (recipients, message, app_key) VALUES ('09120000001', 'your code is 4711', 'k1');"
         "INSERT INTO zelsms_outbox (recipients, message, app_key) VALUES ('', 'to nobody', 'k2');");
  // The counters and the row gauges need not change in the same scrape, so the wait names both
  // kinds before the text is checked.
  const std::string text =
      ScrapeUntil(base, {"zelsms_outbox_sent_total", "zelsms_outbox_refused_total", "zelsms_outbox_rows{state=\"sent\"}",
                         "zelsms_outbox_rows{state=\"refused\"}"});
  EXPECT_EQ(Scraped(text, "zelsms_outbox_sent_total"), 1) << text;
  EXPECT_EQ(Scraped(text, "zelsms_outbox_refused_total"), 1) << text;
  EXPECT_EQ(Scraped(text, "zelsms_outbox_claimed_total"), 2) << text;
  EXPECT_EQ(Scraped(text, "zelsms_outbox_rows{state=\"refused\"}"), 1) << text;
  EXPECT_EQ(Scraped(text, "zelsms_gateway_exchange_seconds_count"), 1) << text;
  EXPECT_EQ(Scraped(text, "zelsms_outbox_lease_held"), 1) << text;
  EXPECT_EQ(Scraped(text, "zelsms_outbox_store_writable"), 1) << text;
  // Renewed every third of the 30 s lease (SQLite: the lock's heartbeat).
  EXPECT_GE(Scraped(text, "zelsms_outbox_lease_age_seconds"), 0) << text;
  EXPECT_LT(Scraped(text, "zelsms_outbox_lease_age_seconds"), 30) << text;
  // Neither the number nor the text of a row shows in any name, label or comment; a value is
  // a number, whose digits may well hold "0912" by chance (a sum of 0.0912 seconds).
  std::string named;
  for (std::size_t start = 0; start < text.size();) {
    // A last line without a newline gives npos, which is cut to the end of the text; start then
    // passes the size and the loop ends.
    const std::size_t end = std::min(text.find('\n', start), text.size());
    const std::string line = text.substr(start, end - start);
    // Comment lines are kept whole and the others lose what follows their last space:
    // zelsms_outbox_rows{state="sent"} 1 is kept without its 1.
    named += (line.rfind('#', 0) == 0 ? line : line.substr(0, line.rfind(' '))) + '\n';
    start = end + 1;
  }
  for (const char* secret : {"0912", "4711", "your code", "nobody", "k1"}) {
    EXPECT_EQ(named.find(secret), std::string::npos) << secret << " in\n" << named;
  }

  // SIGTERM has to lead to an orderly end with status 0, after which nothing answers on the port,
  // and HttpGet reports that as status 0.
  serve.Signal(SIGTERM);
  EXPECT_EQ(serve.Wait().status, 0);
  EXPECT_EQ(testing::HttpGet(base + "/healthz").status, 0);
}

TEST_F(ServeMetrics, RefusesToRunUnwatchedWhenItCannotListen) {
  ASSERT_EQ(Zelsms({"serve", "--queue", queue, "--create-only"}, Account(sandbox.BaseUrl())).status, 0);
  testing::BackgroundProgram first(ZELSMS_CLI_PATH, {"serve", "--queue", queue, "--listen", "127.0.0.1:0"},
                                   Account(sandbox.BaseUrl()));
  const std::string base = ListenUrl(first);
  ASSERT_FALSE(base.empty()) << first.ErrorSoFar();
  const std::string taken = base.substr(base.rfind(':') + 1);
  const struct {
    std::string listen;
    std::string says;
  } rows[] = {
      {"localhost:9187", "no name is looked up"},
      {"127.0.0.1:" + taken, "cannot listen on 127.0.0.1:" + taken},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.listen);
    // The second program gets a queue of its own, so that its refusal comes from the address and
    // not from a queue the first one already holds.
    const testing::Finished second = Zelsms({"serve", "--queue", home + "/other.db", "--listen", row.listen},
                                            Account(sandbox.BaseUrl()));
    EXPECT_EQ(second.status, 2) << second.err;
    EXPECT_NE(second.err.find(row.says), std::string::npos) << second.err;
  }
  // The first service must have outlived both refusals and still stop in order.
  first.Signal(SIGTERM);
  EXPECT_EQ(first.Wait().status, 0);
}

}  // namespace
}  // namespace zelsms::cli
