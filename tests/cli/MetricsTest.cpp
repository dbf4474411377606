// The service's Prometheus registry in-process: each type's lines as the text format has
// them, numbers as Prometheus writes them, and the names and label values it refuses, so
// that no phone number or message text can become a label.
#include <gtest/gtest.h>

#include <limits>
#include <string>
#include <thread>
#include <vector>

#include "ListenAddress.h"
#include "Metrics.h"

namespace zelsms::cli {
namespace {

// The whole text is compared, so order counts too: metrics come in the order they were made, the
// two zelsms_outbox_rows series share one HELP and TYPE pair, and the newline and the backslash in
// the histogram's help come out escaped.
TEST(Metrics, WritesEachTypeInTheTextFormat) {
  Metrics metrics;
  Counter sent = metrics.MakeCounter("zelsms_outbox_sent_total", "Rows the gateway took.");
  Gauge pending = metrics.MakeGauge("zelsms_outbox_rows", "Rows by state.", {{"state", "pending"}});
  Gauge unknown = metrics.MakeGauge("zelsms_outbox_rows", "Rows by state.", {{"state", "unknown"}});
  Histogram wait = metrics.MakeHistogram("zelsms_wait_seconds", "A wait.\nIn seconds \\ all.", {0.1, 1, 2.5});
  sent.Add();
  sent.Add(2);
  sent.Add(-5);  // a counter never falls
  pending.Set(7);
  unknown.Set(0.25);
  // Buckets are cumulative and a bound takes in the value equal to it: 0.05 and 0.1 give 2 under
  // 0.1, 0.5 makes it 3 under 1, nothing lies between 1 and 2.5, so that stays 3, and 3.0 shows
  // only in +Inf, which equals the count of 4. The sum is 0.05 + 0.1 + 0.5 + 3.0 = 3.65.
  for (const double seconds : {0.05, 0.1, 0.5, 3.0}) wait.Observe(seconds);

  EXPECT_EQ(metrics.Text(),
            "# HELP zelsms_outbox_sent_total Rows the gateway took.\n"
            "# TYPE zelsms_outbox_sent_total counter\n"
            "zelsms_outbox_sent_total 3\n"
            "# HELP zelsms_outbox_rows Rows by state.\n"
            "# TYPE zelsms_outbox_rows gauge\n"
            "zelsms_outbox_rows{state=\"pending\"} 7\n"
            "zelsms_outbox_rows{state=\"unknown\"} 0.25\n"
            "# HELP zelsms_wait_seconds A wait.\\nIn seconds \\\\ all.\n"
            "# TYPE zelsms_wait_seconds histogram\n"
            "zelsms_wait_seconds_bucket{le=\"0.1\"} 2\n"
            "zelsms_wait_seconds_bucket{le=\"1\"} 3\n"
            "zelsms_wait_seconds_bucket{le=\"2.5\"} 3\n"
            "zelsms_wait_seconds_bucket{le=\"+Inf\"} 4\n"
            "zelsms_wait_seconds_sum 3.65\n"
            "zelsms_wait_seconds_count 4\n");
}

// Asking again for a known name and labels gives a handle on the series already there, not a new
// one at 0: the first two calls add 1 each and the third reads 2. Another label value is a series
// of its own and starts at 0.
TEST(Metrics, TheSameNameAndLabelsGiveTheSameSeries) {
  Metrics metrics;
  metrics.MakeCounter("a_total", "A.", {{"kind", "x"}}).Add(1);
  metrics.MakeCounter("a_total", "A.", {{"kind", "x"}}).Add(1);
  EXPECT_EQ(metrics.MakeCounter("a_total", "A.", {{"kind", "x"}}).Value(), 2);
  EXPECT_EQ(metrics.MakeCounter("a_total", "A.", {{"kind", "y"}}).Value(), 0);
}

TEST(Metrics, RefusesNamesAndLabelsThatAreNotWords) {
  const struct {
    const char* what;
    // The registry is a parameter because a plain function pointer can point only to a lambda that
    // captures nothing.
    void (*make)(Metrics&);
  } rows[] = {
      {"a counter without _total", [](Metrics& m) { (void)m.MakeCounter("zelsms_sent", "x"); }},
      {"a gauge with _total", [](Metrics& m) { (void)m.MakeGauge("zelsms_sent_total", "x"); }},
      {"a name with a dash", [](Metrics& m) { (void)m.MakeGauge("zelsms-rows", "x"); }},
      {"a name that starts with a digit", [](Metrics& m) { (void)m.MakeGauge("9rows", "x"); }},
      {"a phone number as a value", [](Metrics& m) { (void)m.MakeGauge("rows", "x", {{"to", "09120000001"}}); }},
      {"a text as a value", [](Metrics& m) { (void)m.MakeGauge("rows", "x", {{"message", "your code is"}}); }},
      {"an empty value", [](Metrics& m) { (void)m.MakeGauge("rows", "x", {{"state", ""}}); }},
      {"a quote in a value", [](Metrics& m) { (void)m.MakeGauge("rows", "x", {{"state", "a\"b"}}); }},
      {"le as a label", [](Metrics& m) { (void)m.MakeGauge("rows", "x", {{"le", "one"}}); }},
      {"a reserved label", [](Metrics& m) { (void)m.MakeGauge("rows", "x", {{"__name__", "one"}}); }},
      {"bounds that fall", [](Metrics& m) { (void)m.MakeHistogram("h_seconds", "x", {1, 0.5}); }},
      {"a repeated bound", [](Metrics& m) { (void)m.MakeHistogram("h_seconds", "x", {1, 1}); }},
      {"no bounds", [](Metrics& m) { (void)m.MakeHistogram("h_seconds", "x", {}); }},
      {"an infinite bound", [](Metrics& m) {
         (void)m.MakeHistogram("h_seconds", "x", {1, std::numeric_limits<double>::infinity()});
       }},
      {"a name made again as another type", [](Metrics& m) {
         (void)m.MakeGauge("rows", "x");
         (void)m.MakeHistogram("rows", "x", {1});
       }},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.what);
    // A registry for each row: the names "rows" and "h_seconds" come back in many of them, so in a
    // shared one an earlier row could be the cause of a later throw.
    Metrics metrics;
    EXPECT_THROW(row.make(metrics), MetricsError);
  }
  // The refusal does not repeat the value it refused.
  Metrics metrics;
  // The table above already requires this same call to throw, so only the wording of the message
  // is looked at here.
  try {
    (void)metrics.MakeGauge("rows", "x", {{"to", "09120000001"}});
  } catch (const MetricsError& error) {
    // Searching for the first four digits also catches a message that quotes just the beginning of
    // the number.
    EXPECT_EQ(std::string(error.what()).find("0912"), std::string::npos) << error.what();
  }
}

// The rows pin down the shortest form that still holds the value: 0.1 without trailing digits, and
// 1234567.25 in full, where a stream's default six digits would give 1.23457e+06. Only the very
// large 1e20 goes to an exponent.
TEST(Metrics, WritesNumbersAsPrometheusDoes) {
  const struct {
    double value;
    const char* text;
  } rows[] = {
      {0, "0"},
      {3, "3"},
      {-2, "-2"},
      {0.5, "0.5"},
      {0.1, "0.1"},
      {1e-3, "0.001"},
      {1234567.25, "1234567.25"},
      {1e20, "1e+20"},
      {std::numeric_limits<double>::infinity(), "+Inf"},
      {-std::numeric_limits<double>::infinity(), "-Inf"},
      {std::numeric_limits<double>::quiet_NaN(), "NaN"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.text);
    // Comparing text rather than numbers lets NaN have a row like the others, since NaN is not
    // equal even to itself.
    EXPECT_EQ(MetricNumber(row.value), row.text);
  }
}

TEST(Metrics, ReadsGaugesAtScrapeTime) {
  Metrics metrics;
  Gauge depth = metrics.MakeGauge("zelsms_outbox_rows", "Rows.", {{"state", "pending"}});
  int scrapes = 0;
  // Text() has to run this before it writes the gauge: the first call sets 1 * 10 and shows 10,
  // the second shows 20. The callback refers to two locals, so the registry must not be scraped
  // after they are gone.
  metrics.OnScrape([&] { depth.Set(++scrapes * 10); });
  EXPECT_NE(metrics.Text().find("zelsms_outbox_rows{state=\"pending\"} 10\n"), std::string::npos);
  EXPECT_NE(metrics.Text().find("zelsms_outbox_rows{state=\"pending\"} 20\n"), std::string::npos);
}

TEST(Metrics, CountsFromManyThreads) {
  Metrics metrics;
  Counter claimed = metrics.MakeCounter("claimed_total", "x");
  Histogram seconds = metrics.MakeHistogram("took_seconds", "x", {0.5});
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t)
    threads.emplace_back([&] {
      for (int i = 0; i < 1000; ++i) {
        claimed.Add();
        // The values alternate between 0 and 1, so each thread puts 500 of its 1000 at or below
        // the 0.5 bound; four threads make the 2000 expected in that bucket, out of 4000.
        seconds.Observe(i % 2);
        // Ten times in each thread the text is written while the others may still be counting, so
        // that a scrape in the middle of updates is exercised as well.
        if (i % 100 == 0) (void)metrics.Text();
      }
    });
  // The totals are final only after the join, and a std::thread destroyed while still joinable
  // would end the program.
  for (auto& thread : threads) thread.join();
  EXPECT_EQ(claimed.Value(), 4000);
  EXPECT_EQ(seconds.Count(), 4000u);
  EXPECT_NE(metrics.Text().find("took_seconds_bucket{le=\"0.5\"} 2000\n"), std::string::npos);
}

TEST(ListenAddress, ReadsLiteralsAndDefaultsToLoopback) {
  const struct {
    const char* text;
    bool valid;
    const char* host;
    int port;
    bool loopback;
  } rows[] = {
      {"9187", true, "127.0.0.1", 9187, true},
      {":9187", true, "127.0.0.1", 9187, true},
      {"127.0.0.1:0", true, "127.0.0.1", 0, true},
      {"127.0.0.2:65535", true, "127.0.0.2", 65535, true},
      {"[::1]:9187", true, "::1", 9187, true},
      {"0.0.0.0:9187", true, "0.0.0.0", 9187, false},
      {"192.0.2.7:80", true, "192.0.2.7", 80, false},
      {"[::]:9187", true, "::", 9187, false},
      {"127.0.0.1:65536", false, "", 0, false},
      {"127.0.0.1:-1", false, "", 0, false},
      {"127.0.0.1:", false, "", 0, false},
      {"localhost:9187", false, "", 0, false},
      {"metrics.example:9187", false, "", 0, false},
      {"127.1:9187", false, "", 0, false},
      {"::1:9187", false, "", 0, false},
      {"[127.0.0.1]:9187", false, "", 0, false},
      {"", false, "", 0, false},
      {" 9187", false, "", 0, false},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.text);
    const auto address = ParseListenAddress(row.text);
    ASSERT_EQ(address.has_value(), row.valid);
    // A refused text has no address to look into; the host and port in those rows only fill the
    // struct.
    if (!address) continue;
    EXPECT_EQ(address->host, row.host);
    EXPECT_EQ(address->port, row.port);
    EXPECT_EQ(address->loopback, row.loopback);
  }
  // The shown form puts back the brackets that the parsed host "::1" lacks, and names the default
  // host when only a port was given.
  EXPECT_EQ(ShownListenAddress(*ParseListenAddress("[::1]:80")), "[::1]:80");
  EXPECT_EQ(ShownListenAddress(*ParseListenAddress("80")), "127.0.0.1:80");
}

}  // namespace
}  // namespace zelsms::cli
