// zelsms batch, batch-track and batch-report with the journal in PostgreSQL, as a script runs
// them against the sandbox: the same output as with a journal file, the URI and the campaign
// checked, a batch killed with SIGKILL resumed with no row sent twice and none lost, a
// campaign sent by two processes at once, the second joining without the file, and two
// batches for one account held to its one rate.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <random>
#include <regex>
#include <thread>
#include <vector>

#include "../batch/PgTestDatabase.h"
#include "ChildProcess.h"
#include "CliFixture.h"
#include "SandboxProcess.h"

namespace zelsms {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using testing::Environment;
using testing::Finished;

constexpr const char* kPassword = "S3cret-for-batch-pg-tests";

std::string List(std::size_t rows) {
  std::string csv = "to,message,id\n";
  for (std::size_t r = 1; r <= rows; ++r) {
    csv += "0912" + std::to_string(1000000 + r) + ",reminder " + std::to_string(r) + ",r" + std::to_string(r) + "\n";
  }
  return csv;
}

// For each caller's id, how many sends the sandbox took as new.
std::map<std::string, int> FreshSends(const std::string& log) {
  std::map<std::string, int> fresh;
  static const std::regex line(R"(GroupSms user=demo tsSuccessful (repeat )?ids=(\S+))");
  for (std::sregex_iterator it(log.begin(), log.end(), line), end; it != end; ++it) {
    if (!(*it)[1].matched) ++fresh[(*it)[2]];
  }
  return fresh;
}

class BatchPg : public testing::CliFixture {
 protected:
  BatchPg() : CliFixture("batch-pg", kPassword) {}

  using CliFixture::Account;
  Environment Account(const testing::SandboxProcess& gateway) const { return Account(gateway.BaseUrl()); }

  Finished Zelsms(const std::vector<std::string>& arguments, const testing::SandboxProcess& gateway) const {
    return testing::RunProgram(ZELSMS_CLI_PATH, arguments, Account(gateway), {}, std::chrono::seconds(120));
  }
  Finished Zelsms(const std::vector<std::string>& arguments) const { return Zelsms(arguments, sandbox); }
  // Run in the time zone `zone`, as on a machine set to it.
  Finished ZelsmsIn(const std::string& zone, const std::vector<std::string>& arguments) const {
    Environment environment = Account(sandbox);
    environment.emplace_back("TZ", zone);
    return testing::RunProgram(ZELSMS_CLI_PATH, arguments, environment, {}, std::chrono::seconds(120));
  }

  [[nodiscard]] std::size_t Sent(const std::string& campaign) const {
    const std::int64_t n = database.Scalar("SELECT count(*) FROM zelsms.rows JOIN zelsms.campaigns c ON c.id = campaign "
                                           "WHERE c.name = '" + campaign + "' AND state = 'sent'");
    return n < 0 ? 0 : static_cast<std::size_t>(n);
  }

  batch::testing::PgTestDatabase database;
  testing::SandboxProcess sandbox{{"--keep-alive", "--credit", "1000000", "--deliver-after", "600"},
                                  {{"ZELSMS_SANDBOX_PASSWORD", kPassword}}};
};

TEST_F(BatchPg, BatchAndItsReportsSayTheSameOnBothStores) {
  const std::string file = Write("list.csv", List(12) + "0912,too short a number,bad\n");
  // Two gateways alike, one for each store, so that each run is answered as the first.
  testing::SandboxProcess other{{"--keep-alive", "--credit", "1000000", "--deliver-after", "600"},
                                {{"ZELSMS_SANDBOX_PASSWORD", kPassword}}};
  const std::vector<std::string> send = {"batch", file, "--sender", "10001234", "--parallel", "1", "--skip-bad",
                                         "--region", "IR", "--json"};
  std::vector<std::string> onPg = send;
  onPg.insert(onPg.end(), {"--journal", database.Uri(), "--campaign", "spring"});
  const Finished a = Zelsms(send, sandbox);
  const Finished b = Zelsms(onPg, other);
  ASSERT_EQ(a.status, 0) << a.err;
  ASSERT_EQ(b.status, 0) << b.err;
  EXPECT_EQ(a.out, b.out);
  // Tracked, each from its own gateway, the same way.
  const Finished trackFile = Zelsms({"batch-track", file + ".journal", "--json"}, sandbox);
  const Finished trackPg = Zelsms({"batch-track", database.Uri(), "--campaign", "spring", "--json"}, other);
  EXPECT_EQ(trackFile.status, 0) << trackFile.err;
  EXPECT_EQ(trackPg.status, 0) << trackPg.err;
  EXPECT_EQ(trackFile.out, trackPg.out);
  EXPECT_EQ(database.Scalar("SELECT count(*) FROM zelsms.deliveries"), 12);
  for (const std::vector<std::string>& form : {std::vector<std::string>{}, {"--csv"}, {"--json"}}) {
    std::vector<std::string> fromFile = {"batch-report", file + ".journal"}, fromPg = {"batch-report", database.Uri(),
                                                                                     "--campaign", "spring"};
    fromFile.insert(fromFile.end(), form.begin(), form.end());
    fromPg.insert(fromPg.end(), form.begin(), form.end());
    const Finished x = Zelsms(fromFile), y = Zelsms(fromPg);
    EXPECT_EQ(x.status, 0) << x.err;
    EXPECT_EQ(y.status, 0) << y.err;
    EXPECT_FALSE(x.out.empty());
    // Each was tracked at its own moment: the times a delivery was seen are the one thing apart,
    // but for the process that sent the campaign, which only a database names.
    static const std::regex time(R"(\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d(\.\d+)?)");
    static const std::regex senders(R"(sender   [^\n]*: 12 sent, left \(joined [^)]*\)\n|,"senders":\[[^\]]*\])");
    const std::string pgOut = std::regex_replace(y.out, senders, "");
    if (form.empty() || form[0] == "--json") {
      EXPECT_NE(pgOut, y.out) << "no sender in " << y.out;
    }
    EXPECT_EQ(std::regex_replace(x.out, time, "TIME"), std::regex_replace(pgOut, time, "TIME"));
  }
  // The HTML page of either store: the same campaign, the same pace kept (a 429-free run
  // records its rate), to a file or to standard output.
  const std::string page = home + "/campaign.html";
  const Finished htmlPg = Zelsms({"batch-report", database.Uri(), "--campaign", "spring", "--html", "-"});
  const Finished htmlFile = Zelsms({"batch-report", file + ".journal", "--html", page});
  EXPECT_EQ(htmlPg.status, 0) << htmlPg.err;
  EXPECT_EQ(htmlFile.status, 0) << htmlFile.err;
  std::ifstream in(page, std::ios::binary);
  const std::string filePage((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  for (const char* attribute : {"data-sent=\"12\"", "10001234"}) {
    EXPECT_NE(filePage.find(attribute), std::string::npos) << attribute;
    EXPECT_NE(htmlPg.out.find(attribute), std::string::npos) << attribute;
  }
  EXPECT_GT(database.Scalar("SELECT count(*) FROM zelsms.events WHERE kind = 'rate'"), 0);
  // A dry run checks the file alone, whichever journal is named.
  const Finished dryFile = Zelsms({"batch", file, "--sender", "10001234", "--skip-bad", "--dry-run"});
  const Finished dryPg = Zelsms({"batch", file, "--sender", "10001234", "--skip-bad", "--dry-run", "--journal",
                                 database.Uri(), "--campaign", "autumn"});
  EXPECT_EQ(dryFile.status, 0) << dryFile.err;
  EXPECT_EQ(dryFile.out, dryPg.out);
  EXPECT_EQ(database.Scalar("SELECT count(*) FROM zelsms.campaigns WHERE name = 'autumn'"), 0);
}

TEST_F(BatchPg, TheUriAndTheCampaignAreChecked) {
  const std::string file = Write("list.csv", List(2));
  const Finished withPassword =
      Zelsms({"batch", file, "--sender", "10001234", "--journal", "postgresql://zelsms:hunter2-pw@127.0.0.1/x"});
  EXPECT_EQ(withPassword.status, 2) << withPassword.err;
  EXPECT_NE(withPassword.err.find("holds a password"), std::string::npos) << withPassword.err;
  EXPECT_EQ(withPassword.err.find("hunter2"), std::string::npos) << withPassword.err;
  const Finished noCampaign = Zelsms({"batch-report", database.Uri()});
  EXPECT_EQ(noCampaign.status, 2) << noCampaign.err;
  EXPECT_NE(noCampaign.err.find("--campaign"), std::string::npos) << noCampaign.err;
  const Finished track = Zelsms({"batch-track", database.Uri()});
  EXPECT_EQ(track.status, 2) << track.err;
  EXPECT_NE(track.err.find("--campaign"), std::string::npos) << track.err;
  // Another file under a campaign's name: a new campaign is what starts afresh.
  const Finished made = Zelsms({"batch", file, "--sender", "10001234", "--journal", database.Uri(), "--campaign", "c"});
  ASSERT_EQ(made.status, 0) << made.err;
  const Finished other = Zelsms({"batch", Write("other.csv", List(3)), "--sender", "10001234", "--journal",
                                 database.Uri(), "--campaign", "c"});
  EXPECT_EQ(other.status, 2) << other.err;
  EXPECT_NE(other.err.find("belongs to another file"), std::string::npos) << other.err;
  EXPECT_NE(other.err.find("give --campaign a new name"), std::string::npos) << other.err;
}

TEST_F(BatchPg, AKilledBatchResumesWithoutSendingAnyRowTwiceOrLosingOne) {
  constexpr std::size_t kRows = 2000;
  const std::string file = Write("list.csv", List(kRows));
  const std::vector<std::string> send = {"batch", file, "--sender", "10001234", "--parallel", "8", "--journal",
                                         database.Uri(), "--json"};
  std::mt19937 random(std::random_device{}());
  const std::size_t killAfter = std::uniform_int_distribution<std::size_t>(100, kRows - 500)(random);
  {
    testing::BackgroundProgram batch(ZELSMS_CLI_PATH, send, Account(sandbox));
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (Sent("list.csv") < killAfter && std::chrono::steady_clock::now() < deadline) {
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    batch.Signal(SIGKILL);
    EXPECT_EQ(batch.Wait().status, -1);
  }
  const std::int64_t inFlight = database.Scalar("SELECT count(*) FROM zelsms.rows WHERE state = 'sending'");
  EXPECT_LE(inFlight, 8 * 5);
  const Finished resumed = Zelsms(send);
  EXPECT_EQ(resumed.status, inFlight > 0 ? 3 : 0) << resumed.err;
  if (inFlight > 0) {
    // The hint names the campaign, and quotes the URI's ? and &: it is a command that works as
    // given, in a shell.
    const std::string hint = "zelsms batch-report '" + database.Uri() + "' --campaign list.csv --csv";
    ASSERT_NE(resumed.err.find("`" + hint + "`"), std::string::npos) << resumed.err;
    const Finished listed = testing::RunProgram(
        "/bin/sh", {"-c", std::string(ZELSMS_CLI_PATH) + hint.substr(std::string("zelsms").size())}, Account(sandbox));
    EXPECT_EQ(listed.status, 0) << listed.err;
    EXPECT_NE(listed.out.find(",unknown,"), std::string::npos) << listed.out;
  }
  EXPECT_EQ(json::parse(resumed.out)["sent"], kRows - static_cast<std::size_t>(inFlight));

  std::vector<std::string> resend = send;
  resend.push_back("--resend-unknown");
  const Finished again = Zelsms(resend);
  EXPECT_EQ(again.status, 0) << again.err;
  EXPECT_EQ(json::parse(again.out)["sent"], kRows);
  // Each row reached the gateway as new exactly once: 0 sent twice, 0 lost.
  const std::map<std::string, int> fresh = FreshSends(sandbox.Log());
  EXPECT_EQ(fresh.size(), kRows);
  for (const auto& [id, count] : fresh) EXPECT_EQ(count, 1) << id;
  // The killed run died with its lease; the two after it ended and gave theirs up.
  const json senders =
      json::parse(Zelsms({"batch-report", database.Uri(), "--campaign", "list.csv", "--json"}).out)["senders"];
  ASSERT_EQ(senders.size(), 3u) << senders;
  EXPECT_EQ(senders[0]["standing"], "lapsed") << senders;
  EXPECT_EQ(senders[1]["standing"], "left") << senders;
  EXPECT_EQ(senders[2]["standing"], "left") << senders;
}

// The moments (seconds since midnight, UTC) the sandbox took each send, in order.
std::vector<double> SendTimes(const std::string& log) {
  std::vector<double> at;
  static const std::regex line(R"(T(\d\d):(\d\d):(\d\d\.\d+)Z \S+ GroupSms user=\S+ tsSuccessful)");
  for (std::sregex_iterator it(log.begin(), log.end(), line), end; it != end; ++it) {
    at.push_back(std::stod((*it)[1]) * 3600 + std::stod((*it)[2]) * 60 + std::stod((*it)[3]));
  }
  return at;
}

// Two batches of two campaigns for one account, at once, from the same schema: their sends
// take slots from one budget, so together they keep to the one rate, not each to its own.
TEST_F(BatchPg, TwoBatchesForOneAccountKeepToItsOneRate) {
  constexpr int kRate = 5, kRows = 6;
  std::vector<std::string> files;
  for (const char* name : {"a.csv", "b.csv"}) files.push_back(Write(name, List(kRows)));
  std::vector<Finished> finished(files.size());
  std::vector<std::thread> batches;
  for (std::size_t k = 0; k < files.size(); ++k) {
    batches.emplace_back([&, k] {
      finished[k] = Zelsms({"batch", files[k], "--sender", "10001234", "--rate", std::to_string(kRate), "--journal",
                            database.Uri(), "--campaign", "c" + std::to_string(k)});
    });
  }
  for (std::thread& batch : batches) batch.join();
  for (const Finished& run : finished) ASSERT_EQ(run.status, 0) << run.err;
  const std::vector<double> at = SendTimes(sandbox.Log());
  ASSERT_EQ(at.size(), 2u * kRows);
  // Slots 1/rate apart over both: the twelve sends span at least 11/rate seconds but for how
  // late a send may reach the gateway after its slot; each batch at its own rate would have
  // sent all in about 5/rate.
  EXPECT_GE(at.back() - at.front(), (2.0 * kRows - 1) / kRate - 0.6) << sandbox.Log();
  EXPECT_EQ(database.Query("SELECT username, cap FROM zelsms.rate_budgets"),
            (std::vector<std::vector<std::string>>{{"demo", std::to_string(kRate)}}));
}

// Two processes send one campaign: the second joins it without the file while the first is
// sending, the campaign's rate or none; each row goes once, and the report names both.
TEST_F(BatchPg, ASecondProcessJoinsACampaignWithoutItsFileAndTheReportNamesBoth) {
  constexpr std::size_t kRows = 300;
  const std::string file = Write("list.csv", List(kRows));
  const std::vector<std::string> join = {"batch", "--journal", database.Uri(), "--campaign", "spring", "--json"};
  testing::BackgroundProgram making(ZELSMS_CLI_PATH,
                                    {"batch", file, "--sender", "10001234", "--rate", "100", "--journal",
                                     database.Uri(), "--campaign", "spring", "--json"},
                                    Account(sandbox));
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  while (Sent("spring") < 10 && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  // While it sends: another rate, or another file, is refused.
  std::vector<std::string> faster = join;
  faster.insert(faster.end(), {"--rate", "500"});
  const Finished refused = Zelsms(faster);
  EXPECT_EQ(refused.status, 2) << refused.err;
  EXPECT_NE(refused.err.find("--rate 100"), std::string::npos) << refused.err;
  std::vector<std::string> other = join;
  other.insert(other.begin() + 1, Write("other.csv", List(3)));
  const Finished otherFile = Zelsms(other);
  EXPECT_EQ(otherFile.status, 2) << otherFile.err;
  EXPECT_NE(otherFile.err.find("checksum"), std::string::npos) << otherFile.err;

  const Finished joined = Zelsms(join);
  EXPECT_EQ(joined.status, 0) << joined.err;
  EXPECT_NE(joined.err.find("other senders are sending the campaign spring"), std::string::npos) << joined.err;
  const pid_t makingPid = making.Pid();
  const Finished made = making.Wait(std::chrono::seconds(120));
  EXPECT_EQ(made.status, 0) << made.err;
  const std::map<std::string, int> fresh = FreshSends(sandbox.Log());
  EXPECT_EQ(fresh.size(), kRows);
  for (const auto& [id, count] : fresh) EXPECT_EQ(count, 1) << id;

  const Finished report = Zelsms({"batch-report", database.Uri(), "--campaign", "spring", "--json"});
  ASSERT_EQ(report.status, 0) << report.err;
  const json senders = json::parse(report.out)["senders"];
  ASSERT_EQ(senders.size(), 2u) << report.out << joined.out << joined.err;
  EXPECT_EQ(senders[0]["sent"].get<std::size_t>() + senders[1]["sent"].get<std::size_t>(), kRows);
  for (const json& sender : senders) {
    EXPECT_GT(sender["sent"].get<std::size_t>(), 0u) << sender << joined.out << joined.err << made.err;
    EXPECT_FALSE(sender["alive"].get<bool>()) << sender;
    EXPECT_EQ(sender["standing"], "left") << sender;
  }
  EXPECT_EQ(senders[0]["pid"].get<pid_t>(), makingPid);
  const Finished text = Zelsms({"batch-report", database.Uri(), "--campaign", "spring"});
  EXPECT_NE(text.out.find("process " + std::to_string(makingPid) + ": "), std::string::npos) << text.out;
  EXPECT_NE(text.out.find(" sent, left"), std::string::npos) << text.out;
}

// A window that is open now in Tehran (UTC+03:30 all year) and closed in UTC, an hour from
// either end.
std::string OpenInTehranOnly() {
  const std::time_t now = std::time(nullptr);
  std::tm utc{};
  gmtime_r(&now, &utc);
  const int tehran = (utc.tm_hour * 60 + utc.tm_min + 210) % 1440;
  const int start = (tehran + 1440 - 60) % 1440, end = (tehran + 60) % 1440;
  char window[16];
  std::snprintf(window, sizeof window, "%02d:%02d-%02d:%02d", start / 60, start % 60, end / 60, end % 60);
  return window;
}

TEST_F(BatchPg, ALaterRunWithoutTheExclusionListsStillScreensAgainstThem) {
  const std::string file = Write("list.csv", List(6));
  const std::string stop = Write("stop.txt", "0912 100 0002\n");
  const std::string later = Write("later.txt", "+989121000003\n");
  const std::vector<std::string> send = {"batch", file, "--sender", "10001234", "--region", "IR", "--journal",
                                         database.Uri(), "--campaign", "c", "--json"};
  const auto with = [&](std::vector<std::string> more) {
    std::vector<std::string> arguments = send;
    arguments.insert(arguments.end(), more.begin(), more.end());
    return Zelsms(arguments);
  };
  // Made with one list, and nothing sent (the window is closed in UTC); then a list more.
  const Finished made =
      ZelsmsIn("UTC", {"batch", file, "--sender", "10001234", "--region", "IR", "--journal", database.Uri(),
                       "--campaign", "c", "--exclude", stop, "--window", OpenInTehranOnly(), "--no-wait", "--json"});
  EXPECT_EQ(made.status, 3) << made.err;
  EXPECT_EQ(json::parse(made.out)["excluded"], 1) << made.out;
  const Finished second = with({"--exclude", later, "--window", OpenInTehranOnly(), "--no-wait"});
  EXPECT_EQ(second.status, 3) << second.err;
  // The numbers are the campaign's, as E.164's digits, whatever form the lists wrote them in.
  EXPECT_EQ(database.Scalar("SELECT count(*) FROM zelsms.exclusions WHERE number IN ('989121000002', '989121000003')"),
            2);
  EXPECT_EQ(database.Scalar("SELECT count(*) FROM zelsms.exclusions"), 2);
  fs::remove(stop);
  fs::remove(later);
  const Finished last = with({"--window", "always"});
  EXPECT_EQ(last.status, 0) << last.err;
  EXPECT_EQ(json::parse(last.out)["sent"], 4) << last.out;
  const std::map<std::string, int> fresh = FreshSends(sandbox.Log());
  EXPECT_EQ(fresh.size(), 4u);
  EXPECT_EQ(fresh.count("r2"), 0u);
  EXPECT_EQ(fresh.count("r3"), 0u);
  EXPECT_EQ(database.Scalar("SELECT count(*) FROM zelsms.rows WHERE state = 'excluded'"), 2);
}

TEST_F(BatchPg, ACampaignsWindowIsReadInTheZoneOfTheRunThatMadeIt) {
  const std::string window = OpenInTehranOnly();
  const std::string file = Write("list.csv", List(3));
  const std::vector<std::string> onPg = {"batch", file, "--sender", "10001234", "--journal", database.Uri(),
                                         "--campaign", "c", "--json", "--no-wait"};
  const std::vector<std::string> onFile = {"batch", file, "--sender", "10001234", "--json", "--no-wait"};
  for (const std::vector<std::string>* send : {&onPg, &onFile}) {
    std::vector<std::string> make = *send;
    make.insert(make.end(), {"--window", window});
    const Finished made = ZelsmsIn("UTC", make);
    EXPECT_EQ(made.status, 3) << made.err;
    EXPECT_EQ(json::parse(made.out)["sent"], 0) << made.out;
  }
  EXPECT_EQ(database.Scalar("SELECT count(*) FROM zelsms.settings WHERE key = 'window-zone' AND value = 'UTC'"), 1);
  // In Tehran the window is open, but the campaign's is read in UTC, and said so; a journal
  // file's is read in each run's own zone, as before.
  const Finished campaign = ZelsmsIn("Asia/Tehran", onPg);
  EXPECT_EQ(campaign.status, 3) << campaign.err;
  EXPECT_EQ(json::parse(campaign.out)["sent"], 0) << campaign.out;
  EXPECT_NE(campaign.err.find("--window " + window + " is read in UTC, the campaign's time zone (this run's is "
                              "Asia/Tehran)"),
            std::string::npos)
      << campaign.err;
  const Finished journalFile = ZelsmsIn("Asia/Tehran", onFile);
  EXPECT_EQ(journalFile.status, 0) << journalFile.err;
  EXPECT_EQ(json::parse(journalFile.out)["sent"], 3) << journalFile.out;
  EXPECT_EQ(journalFile.err.find("is read in"), std::string::npos) << journalFile.err;
  // Run in its own zone, it says nothing of zones.
  const Finished same = ZelsmsIn("UTC", onPg);
  EXPECT_EQ(same.err.find("is read in"), std::string::npos) << same.err;
}

}  // namespace
}  // namespace zelsms
