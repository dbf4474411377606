// zelsms batch-track and batch --track against the sandbox, whose test numbers 099000000NN
// end in delivery state NN after --deliver-after: a batch to a mix of them ends in a known
// roll-up, many ids a request; the exit codes; Ctrl-C during a watch; and a journal of the
// first release tracked in place.
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>
#include <signal.h>
#include <sqlite3.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <regex>
#include <thread>

#include "ChildProcess.h"
#include "CliFixture.h"
#include "JournalScalar.h"
#include "RecordingServer.h"
#include "SandboxProcess.h"

namespace zelsms {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using testing::Environment;
using testing::Finished;

// Runs the zelsms program as a child process against a sandbox gateway and checks how sent rows
// are counted as delivered, failed, pending or expired. The tests that send build a CSV list
// first; the send leaves a journal beside it, which a later batch-track or batch-report reads.
// Results come from the exit code, the JSON or text on standard output, the progress on standard
// error and queries on the journal. The sandbox settles numbers 0.3 seconds after a send, so the
// sleeps and give-up times below are chosen around that delay. The last test copies stored
// journals instead of sending.
constexpr const char* kPassword = "S3cret-for-track-tests";

using testing::Scalar;

// GoogleTest builds the fixture anew for each test, so a journal, the sandbox's messages and the
// home never carry over from one test to the next.
class BatchTrack : public testing::CliFixture {
 protected:
  BatchTrack() : CliFixture("track-cli", kPassword) {}

  Finished Zelsms(const std::vector<std::string>& arguments, const std::string& gateway) const {
    // The empty braces are the standard input. The limit is 120 seconds where the base class
    // defaults to 30, since a watching run stays up through many passes.
    return CliFixture::Zelsms(arguments, Account(gateway), {}, std::chrono::seconds(120));
  }
  Finished Zelsms(const std::vector<std::string>& arguments) const { return Zelsms(arguments, sandbox.BaseUrl()); }

  // A sent batch of `rows` ("to" of each), and its journal.
  std::string Sent(const std::vector<std::string>& rows) {
    // The recipients are quoted because one row may name several, as in "09900000003,09900000002":
    // without quotes the comma would start the message column.
    std::string csv = "to,message\n";
    for (const std::string& to : rows) csv += "\"" + to + "\",hello\n";
    const std::string file = Write("list.csv", csv);
    const Finished sent = Zelsms({"batch", file, "--sender", "10001234"});
    // EXPECT rather than ASSERT, as GoogleTest's fatal checks work only in functions that return
    // void. After a failed send the path is still returned.
    EXPECT_EQ(sent.status, 0) << sent.err;
    return file + ".journal";
  }

  // It gets the same password as Account hands to the program; with two different ones every call
  // would end as a refused login.
  testing::SandboxProcess sandbox{{"--keep-alive", "--deliver-after", "0.3"}, {{"ZELSMS_SANDBOX_PASSWORD", kPassword}}};
};

TEST_F(BatchTrack, ABatchToTestNumbersEndsInAKnownRollUp) {
  const struct {
    const char* to;
    const char* delivery;
    const char* states;
  } rows[] = {
      {"09900000003", "delivered", "Sent"},
      {"09121234567", "delivered", "Sent"},  // an ordinary number is delivered
      {"09900000003,09900000003", "delivered", "Sent,Sent"},
      {"09900000021", "failed", "NotDeliveredUnknownNumber"},
      {"09900000021", "failed", "NotDeliveredUnknownNumber"},
      {"09900000003,09900000010", "failed", "Sent,NotDeliverdBlackList"},
      {"09900000002", "expired", "InQueue"},                 // stays in the queue
      {"09900000007", "expired", "7"},                       // a value that names no member
      {"09900000003,09900000002", "expired", "Sent,InQueue"},
  };
  // The list keeps the order of the table, which the report check below relies on when it reads
  // one line for each row.
  std::string csv = "to,message\n";
  for (const auto& r : rows) csv += std::string("\"") + r.to + "\",hello\n";
  const std::string file = Write("list.csv", csv);
  // With a delay of 0.3 seconds and a limit of 2, numbers that settle do so well before the watch
  // gives up, and what stays open expires. The nine rows hold twelve ids, so asking about all of
  // them at three a request takes four requests.
  const Finished run = Zelsms({"--json", "batch", file, "--sender", "10001234", "--track", "--watch", "--every", "0.1",
                               "--give-up-after", "2", "--ids-per-request", "3"});
  ASSERT_EQ(run.status, 0) << run.err;
  const json summary = json::parse(run.out);
  EXPECT_EQ(summary["sent"], std::size(rows));
  // Rows are counted, not ids: 3 + 3 + 0 + 3 makes the nine sent. One failed id fails its row even
  // beside a Sent one, and one open id keeps the row from being delivered.
  EXPECT_EQ(summary["delivery"], json::parse(R"({"delivered":3,"failed":3,"pending":0,"expired":3})")) << run.out;
  // The row with Sent and NotDeliverdBlackList adds only its failing state, so 2 + 1 equals the
  // three failed rows.
  EXPECT_EQ(summary["failedBy"], json::parse(R"({"NotDeliveredUnknownNumber":2,"NotDeliverdBlackList":1})"));

  // Every pass asks in requests of at most three ids.
  static const std::regex pass(R"(asked about (\d+) ids? in (\d+) requests?)");
  std::size_t passes = 0;
  for (auto it = std::sregex_iterator(run.err.begin(), run.err.end(), pass); it != std::sregex_iterator(); ++it) {
    ++passes;
    // Adding 2 before dividing by 3 rounds up: 12 ids need 14 / 3 = 4 requests, and 4 ids need 6 /
    // 3 = 2.
    EXPECT_EQ(std::stoul((*it)[2]), (std::stoul((*it)[1]) + 2) / 3) << (*it)[0];
  }
  // Guards the loop above, which would check nothing if the pattern matched no line. Queued rows
  // also force the watch to ask more than once before they expire.
  EXPECT_GE(passes, 2u) << run.err;

  const Finished report = Zelsms({"batch-report", file + ".journal", "--csv"});
  ASSERT_EQ(report.status, 0) << report.err;
  std::istringstream lines(report.out);
  std::string line;
  // The heading is taken off first, so that the loop's first line belongs to the first row.
  std::getline(lines, line);
  EXPECT_EQ(line, "line,id,to,state,status,zelIds,reason,dropped,repeated,delivery,deliveryStates,firstSeen,changed,final");
  for (const auto& r : rows) {
    SCOPED_TRACE(r.to);
    ASSERT_TRUE(std::getline(lines, line));
    // The states of a row share one quoted field, so the commas and quotes around both values make
    // this match whole columns: ,failed,"Sent,NotDeliverdBlackList", for the sixth row.
    const std::string expected = std::string(",") + r.delivery + ",\"" + r.states + "\",";
    EXPECT_NE(line.find(expected), std::string::npos) << line;
    // First seen, changed and final, each a time.
    EXPECT_TRUE(std::regex_search(line, std::regex(R"(,\d{4}-\d\d-\d\dT[^,]+,\d{4}-[^,]+,\d{4}-[^,]+$)"))) << line;
  }
  const Finished text = Zelsms({"batch-report", file + ".journal"});
  // The reasons stand in order of name, not of count: the one with 1 comes before the one with 2.
  EXPECT_NE(text.out.find("delivery delivered 3, failed 3 (NotDeliverdBlackList 1, NotDeliveredUnknownNumber 2), "
                          "pending 0, expired 3\n"),
            std::string::npos)
      << text.out;
}

TEST_F(BatchTrack, ItsExitCodeSaysWhetherThePassCompletedNotWhatTheStatesAre) {
  // One number that is delivered, one that fails and one that stays queued, which gives the three
  // ids the first case expects to be asked about.
  const std::string journal = Sent({"09900000003", "09900000021", "09900000002"});
  const std::string notAJournal = Write("not.journal", "hello");
  const struct {
    const char* name;
    std::vector<std::string> arguments;
    bool reachable;
    int status;
    const char* err;
  } cases[] = {
      {"a pass, a state still pending", {"batch-track", journal}, true, 0, "asked about 3 ids in 1 request"},
      {"no gateway", {"batch-track", journal}, false, 3, ""},
      {"--every without --watch", {"batch-track", journal, "--every", "1"}, true, 2, "--every requires --watch"},
      {"no ids a request", {"batch-track", journal, "--ids-per-request", "0"}, true, 2, "--ids-per-request"},
      {"a bad duration", {"batch-track", journal, "--give-up-after", "soon"}, true, 2, "--give-up-after"},
      {"no journal", {"batch-track", home + "/none.journal"}, true, 2, ""},
      {"not a journal", {"batch-track", notAJournal}, true, 2, "is not a batch journal"},
      {"watch without --track", {"batch", home + "/list.csv", "--watch"}, true, 2, "--watch requires --track"},
      // No wait mends it: a watch ends at once, and the journal is left as it was.
      {"a wrong user name", {"--user", "nobody", "batch-track", journal, "--watch"}, true, 4,
       "zelsms: Invalid username or password: the gateway refused the user name or password"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // An unreachable case gets a port nobody listens on instead of the sandbox, with the same
    // account otherwise.
    const Finished run = Zelsms(c.arguments, c.reachable ? sandbox.BaseUrl() : testing::ClosedPortUrl());
    EXPECT_EQ(run.status, c.status) << run.err;
    EXPECT_NE(run.err.find(c.err), std::string::npos) << run.err;
  }
  // SQLite by default creates a database that is missing when it is opened, so a mistyped path
  // could leave an empty journal behind.
  EXPECT_FALSE(fs::exists(home + "/none.journal"));
  // Once past the delay, a pass finds two final; the one that stays queued is still open.
  std::this_thread::sleep_for(std::chrono::milliseconds(400));
  // Without --watch this is a single pass, and without --give-up-after the queued row is expected
  // as pending, not expired.
  const Finished run = Zelsms({"--json", "batch-track", journal});
  EXPECT_EQ(run.status, 0) << run.err;
  EXPECT_EQ(json::parse(run.out)["delivery"], json::parse(R"({"delivered":1,"failed":1,"pending":1,"expired":0})"));
  EXPECT_NE(run.err.find("1 not final yet"), std::string::npos) << run.err;
}

TEST_F(BatchTrack, CtrlCStopsAWatchAndARunAgainGoesOn) {
  const std::string journal = Sent({"09900000003", "09900000002"});
  Finished stopped;
  {
    // Started in the background, because the Zelsms helper returns only once the program has ended
    // and the signal must arrive while it runs.
    testing::BackgroundProgram watch(ZELSMS_CLI_PATH, {"batch-track", journal, "--watch", "--every", "0.1"},
                                     Account(sandbox.BaseUrl()));
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    // The signal waits until one of the two ids is final, or the counts below would depend on
    // timing. If the deadline passes first, the checks after the block report it.
    while (watch.ErrorSoFar().find("1 not final yet") == std::string::npos &&
           std::chrono::steady_clock::now() < deadline) {
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    watch.Signal(SIGINT);
    stopped = watch.Wait(std::chrono::seconds(30));
  }
  // 130 is 128 + 2, the shell's convention for a program ended by SIGINT.
  EXPECT_EQ(stopped.status, 130) << stopped.err;
  EXPECT_NE(stopped.out.find("delivery delivered 1, failed 0, pending 1, expired 0"), std::string::npos) << stopped.out;
  // A second run goes on, and gives up on what is still queued half a second after its send.
  std::this_thread::sleep_for(std::chrono::milliseconds(600));
  const Finished again = Zelsms({"--json", "batch-track", journal, "--give-up-after", "0.5"});
  EXPECT_EQ(again.status, 0) << again.err;
  EXPECT_EQ(json::parse(again.out)["delivery"], json::parse(R"({"delivered":1,"failed":0,"pending":0,"expired":1})"));
}

TEST_F(BatchTrack, AJournalOfTheFirstReleaseIsTrackedInPlace) {
  for (const char* name : {"finished", "stopped"}) {
    SCOPED_TRACE(name);
    const std::string dir = home + "/" + name;
    fs::create_directories(dir);
    const std::string journal = dir + "/" + name + ".csv.journal";
    // A copy is tracked because the run upgrades the journal where it lies; the stored one must
    // stay at version 0 for the next run of this test.
    fs::copy_file(std::string(ZELSMS_JOURNALS_DIR) + "/" + name + "-v0.journal", journal);
    fs::copy_file(std::string(ZELSMS_JOURNALS_DIR) + "/" + name + ".csv", dir + "/" + name + ".csv");
    const std::int64_t rows = Scalar(journal, "SELECT count(*) FROM rows");
    const std::int64_t sent = Scalar(journal, "SELECT count(*) FROM rows WHERE state = 'sent'");
    // Were the stored journal already upgraded, the check for version 4 below would prove nothing.
    ASSERT_EQ(Scalar(journal, "PRAGMA user_version"), 0);
    const Finished run = Zelsms({"--json", "batch-track", journal});
    EXPECT_EQ(run.status, 0) << run.err;
    EXPECT_EQ(Scalar(journal, "PRAGMA user_version"), 4);
    EXPECT_EQ(Scalar(journal, "SELECT count(*) FROM rows"), rows);
    // DISTINCT counts a row with several deliveries once, so this says that as many rows have
    // deliveries as were sent.
    EXPECT_EQ(Scalar(journal, "SELECT count(DISTINCT row) FROM deliveries"), sent);
    const json summary = json::parse(run.out);
    EXPECT_EQ(summary["sent"], sent);
    const json& d = summary["delivery"];
    // How the old ids split over the four outcomes is left open; the sum shows that no sent row is
    // lost or counted twice.
    EXPECT_EQ(d["delivered"].get<std::int64_t>() + d["failed"].get<std::int64_t>() + d["pending"].get<std::int64_t>() +
                  d["expired"].get<std::int64_t>(),
              sent);
  }
}

}  // namespace
}  // namespace zelsms
