// Delivery tracking in-process, with a delivery source the test scripts and a clock it moves:
// each recipient's states to its row's class, NotFound within and after its grace, values
// that name no member, expiry, many ids a request, a stop, a gateway that does not answer or
// answers what cannot be read, a crash mid-pass, and older journals brought up in place.
#include <gtest/gtest.h>

#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <set>

#include <zelsms/IdList.h>
#include <zelsms/batch/Errors.h>
#include <zelsms/batch/PollPace.h>
#include <zelsms/batch/Report.h>
#include <zelsms/batch/Run.h>
#include <zelsms/batch/Track.h>

#include "BatchFixture.h"
#include "VirtualClock.h"
#include "ScriptedSender.h"

namespace zelsms::batch {
namespace {

namespace fs = std::filesystem;
using std::chrono::milliseconds;
using std::chrono::minutes;
using testing::Answer;
using testing::BatchFixture;
using testing::Read;
using testing::Scalar;
using testing::Sql;
using testing::CountingObserver;
using testing::ScriptedSender;
using testing::VirtualClock;

constexpr std::uint8_t kNotFound = 0, kDoNotSend = 1, kInQueue = 2, kSent = 3, kAwaitingReport = 18, kNoMember = 7;

// Row R's recipient K is sent under the gateway id 800000000 + 10 R + K.
std::int64_t ZelIdOf(std::size_t row, std::size_t recipient) {
  return 800000000 + static_cast<std::int64_t>(10 * row + recipient);
}

Exchange Sent(const Row& row) {
  std::vector<std::int64_t> ids;
  for (std::size_t k = 0; k < RecipientCount(row.to); ++k) ids.push_back(ZelIdOf(row.row, k));
  return Answer(R"({"Status":1,"Id":"5","WarningMessage":"","ZelIds":[)" + JoinZelIds(ids) + "]}");
}

// A gateway whose answer for each id is the test's script: the id's states by the number of
// times it was asked (the last one repeats); every request is recorded.
class ScriptedDelivery : public DeliverySource {
 public:
  std::map<std::int64_t, std::vector<std::uint8_t>> states;
  std::function<std::optional<Exchange>(std::size_t request)> interrupt;  // answers a request instead
  std::vector<std::vector<std::int64_t>> requests;

  Exchange Ask(const std::string& zelIds) override {
    requests.push_back(SplitZelIds(zelIds));
    if (interrupt) {
      if (std::optional<Exchange> instead = interrupt(requests.size() - 1)) return *instead;
    }
    std::string answer;
    for (const std::int64_t id : requests.back()) {
      const std::vector<std::uint8_t>& script = states.at(id);
      const std::size_t asked = _asked[id]++;
      answer += (answer.empty() ? "" : ",") + std::to_string(script[std::min(asked, script.size() - 1)]);
    }
    return Answer("[" + answer + "]");
  }

 private:
  std::map<std::int64_t, std::size_t> _asked;
};

struct Passes : TrackObserver {
  std::vector<PassSummary> passes;
  std::vector<std::string> failures;
  void Passed(const PassSummary& pass) override { passes.push_back(pass); }
  void NotAnswered(const std::string& why, milliseconds) override { failures.push_back(why); }
};

class Tracking : public BatchFixture {
 protected:
  Tracking() : BatchFixture("track") {}

  // A batch of `rows` ("to" of each), sent; rows whose "to" starts with "x" are refused.
  std::string SentBatch(const std::vector<std::string>& rows) {
    std::string csv = "to,message\n";
    for (const std::string& to : rows) csv += "\"" + to + "\",hello\n";
    const Plan plan = SendPlan(Write("list.csv", csv), 1);
    ScriptedSender sender([](const Row& row, int) {
      return row.to.front() == '0' ? Sent(row) : Answer(R"({"Status":2,"Id":"","WarningMessage":"","ZelIds":[]})");
    });
    CountingObserver observer;
    (void)batch::Run(plan, sender, {}, observer);
    clock = std::make_unique<VirtualClock>();
    return plan.journal;
  }

  TrackPlan PlanFor(const std::string& journal) {
    TrackPlan plan;
    plan.journal = journal;
    plan.clock = clock.get();
    return plan;
  }

  // Each wait tracking asked the clock for.
  [[nodiscard]] std::vector<milliseconds> Waits() const {
    std::vector<milliseconds> waits;
    for (const Clock::Duration wait : clock->Waits()) waits.push_back(std::chrono::duration_cast<milliseconds>(wait));
    return waits;
  }

  std::unique_ptr<VirtualClock> clock = std::make_unique<VirtualClock>();
  ScriptedDelivery gateway;
  Passes observer;
};

TEST(RowDelivery, ARowIsDeliveredWhenAllItsRecipientsAre) {
  using D = RowDelivery;
  const struct {
    std::vector<D> recipients;
    D row;
  } cases[] = {
      {{D::Delivered}, D::Delivered},
      {{D::Delivered, D::Delivered}, D::Delivered},
      {{D::Delivered, D::Pending}, D::Pending},
      {{D::Expired, D::Pending}, D::Pending},
      {{D::Delivered, D::None}, D::Pending},  // a recipient not asked about yet
      {{D::Failed, D::Expired}, D::Expired},
      {{D::Delivered, D::Expired}, D::Expired},
      {{D::Delivered, D::Failed}, D::Failed},
      {{D::Failed}, D::Failed},
      {{}, D::Pending},
  };
  for (const auto& c : cases) {
    std::string named;
    for (const D d : c.recipients) named += std::string(Name(d)) + " ";
    SCOPED_TRACE(named);
    EXPECT_EQ(RowDeliveryOf(c.recipients), c.row);
  }
}

TEST_F(Tracking, EachRecipientsStatesBecomeItsRowsDelivery) {
  const std::string journal = SentBatch({"09120000001", "09120000002,09120000003", "09120000004", "09120000005",
                                         "09120000006", "09120000007", "x-refused", "09120000008,09120000009"});
  const struct {
    std::size_t row;
    std::vector<std::vector<std::uint8_t>> recipients;  // each one's answers, pass by pass
    const char* delivery;
    const char* states;
  } cases[] = {
      {1, {{kInQueue, kSent}}, "delivered", "Sent"},
      {2, {{kSent}, {kInQueue, kInQueue, kDoNotSend}}, "failed", "Sent,DoNotSend"},
      {3, {{kNotFound}}, "failed", "NotFound"},            // still not found after the grace
      {4, {{kNotFound, kNotFound, kSent}}, "delivered", "Sent"},  // found within it
      {5, {{kNoMember}}, "expired", "7"},                  // kept as a number, pending until given up
      // Out of order: a later answer that steps back is recorded as it came.
      {6, {{kAwaitingReport, kInQueue, kSent}}, "delivered", "Sent"},
      {7, {}, "", ""},  // refused: nothing to track
      {8, {{kSent}, {kInQueue}}, "expired", "Sent,InQueue"},
  };
  for (const auto& c : cases) {
    for (std::size_t k = 0; k < c.recipients.size(); ++k) gateway.states[ZelIdOf(c.row, k)] = c.recipients[k];
  }
  TrackPlan plan = PlanFor(journal);
  plan.watch = true;
  plan.every = minutes(4);
  plan.giveUpAfter = minutes(60);
  plan.idsPerRequest = 3;
  const TrackResult result = Track(plan, gateway, {}, observer);

  const std::vector<ReportRow> rows = Rows(journal);
  for (const auto& c : cases) {
    SCOPED_TRACE("row " + std::to_string(c.row));
    const ReportRow& row = rows.at(c.row - 1);
    EXPECT_EQ(Name(row.delivery), c.delivery);
    EXPECT_EQ(row.deliveryStates, c.states);
    if (row.delivery != RowDelivery::None) {
      EXPECT_FALSE(row.firstSeen.empty());
      EXPECT_LE(row.firstSeen, row.changed);
      EXPECT_LE(row.changed, row.final);
    }
  }
  EXPECT_EQ(result.counts.delivered, 3u);
  EXPECT_EQ(result.counts.failed, 2u);
  EXPECT_EQ(result.counts.expired, 2u);
  EXPECT_EQ(result.counts.pending, 0u);
  EXPECT_EQ(result.counts.failedBy, (std::map<std::string, std::size_t>{{"DoNotSend", 1}, {"NotFound", 1}}));
  EXPECT_FALSE(result.stopped);

  // Many ids a request, only the open ones: none asked again once it was answered a final
  // state; and every request of a pass counted by it.
  std::set<std::int64_t> closed;
  std::map<std::int64_t, std::size_t> asked;
  std::size_t request = 0;
  for (const PassSummary& pass : observer.passes) {
    EXPECT_EQ(pass.requests, (pass.asked + plan.idsPerRequest - 1) / plan.idsPerRequest);
    std::size_t inPass = 0;
    for (std::size_t r = 0; r < pass.requests; ++r, ++request) {
      EXPECT_LE(gateway.requests.at(request).size(), plan.idsPerRequest);
      for (const std::int64_t id : gateway.requests.at(request)) {
        EXPECT_EQ(closed.count(id), 0u) << id;
        const std::vector<std::uint8_t>& script = gateway.states.at(id);
        const std::uint8_t answer = script[std::min(asked[id]++, script.size() - 1)];
        if (answer == kSent || answer == kDoNotSend) closed.insert(id);
      }
      inPass += gateway.requests.at(request).size();
    }
    EXPECT_EQ(inPass, pass.asked);
  }
  EXPECT_EQ(request, gateway.requests.size());
  EXPECT_EQ(result.requests, gateway.requests.size());
  // NotFound is final only once 10 minutes have passed; an unknown value only at the give-up.
  EXPECT_GE(result.passes, 4u);
  EXPECT_EQ(observer.passes.back().open, 0u);
  // Passes that changed nothing back off, but never past the give-up.
  for (const milliseconds wait : Waits()) EXPECT_LE(wait, minutes(60));
}

TEST_F(Tracking, APassWithoutWatchLeavesThePendingOnesAndASecondRunGoesOn) {
  const std::string journal = SentBatch({"09120000001", "09120000002"});
  gateway.states[ZelIdOf(1, 0)] = {kInQueue, kSent};
  gateway.states[ZelIdOf(2, 0)] = {kSent};
  TrackResult result = Track(PlanFor(journal), gateway, {}, observer);
  EXPECT_EQ(result.passes, 1u);
  EXPECT_EQ(result.counts.delivered, 1u);
  EXPECT_EQ(result.counts.pending, 1u);
  const std::string firstSeen = Rows(journal).at(0).firstSeen;
  clock->Advance(std::chrono::hours(1));
  result = Track(PlanFor(journal), gateway, {}, observer);
  EXPECT_EQ(result.counts.delivered, 2u);
  EXPECT_EQ(gateway.requests.back(), std::vector<std::int64_t>{ZelIdOf(1, 0)});  // only the open one
  const ReportRow row = Rows(journal).at(0);
  EXPECT_EQ(row.firstSeen, firstSeen);
  EXPECT_GT(row.changed, firstSeen);
}

TEST_F(Tracking, AGatewayThatCannotBeAskedOrReadEndsThePassKeepingWhatCameBefore) {
  const struct {
    const char* name;
    Exchange answer;
    TrackError::Kind kind;
  } cases[] = {
      {"no answer", testing::Failure(TransportFailureKind::CouldNotConnect), TrackError::Kind::NoAnswer},
      {"not JSON", Answer("<html>"), TrackError::Kind::Unreadable},
      {"one state short", Answer("[3]"), TrackError::Kind::Unreadable},
      {"the account refused", Answer("Invalid username or password"), TrackError::Kind::AccountRefused},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove_all(home);
    fs::create_directories(home);
    const std::string journal = SentBatch({"09120000001", "09120000002", "09120000003", "09120000004"});
    ScriptedDelivery source;
    for (std::size_t r = 1; r <= 4; ++r) source.states[ZelIdOf(r, 0)] = {kSent};
    source.interrupt = [&](std::size_t request) { return request == 1 ? std::optional(c.answer) : std::nullopt; };
    TrackPlan plan = PlanFor(journal);
    plan.idsPerRequest = 2;
    try {
      (void)Track(plan, source, {}, observer);
      ADD_FAILURE() << "no error";
    } catch (const TrackError& error) {
      EXPECT_EQ(error.What(), c.kind) << error.what();
    }
    // The first answer is in the journal, the second is not.
    const std::vector<ReportRow> rows = Rows(journal);
    EXPECT_EQ(rows.at(1).delivery, RowDelivery::Delivered);
    EXPECT_EQ(rows.at(2).delivery, RowDelivery::Pending);
  }
}

TEST_F(Tracking, AWatchWaitsOutAGatewayThatDoesNotAnswer) {
  const std::string journal = SentBatch({"09120000001"});
  gateway.states[ZelIdOf(1, 0)] = {kSent};
  gateway.interrupt = [](std::size_t request) {
    return request < 3 ? std::optional(testing::Failure(TransportFailureKind::TimedOut)) : std::optional<Exchange>();
  };
  TrackPlan plan = PlanFor(journal);
  plan.watch = true;
  plan.every = std::chrono::seconds(30);
  const TrackResult result = Track(plan, gateway, {}, observer);
  EXPECT_EQ(observer.failures.size(), 3u);
  EXPECT_EQ(result.counts.delivered, 1u);
  // Each wait after a failure twice the one before.
  EXPECT_EQ(Waits(), (std::vector<milliseconds>{std::chrono::seconds(30), std::chrono::seconds(60),
                                              std::chrono::seconds(120)}));
}

TEST_F(Tracking, AWatchEndsAtTheGiveUpWhenTheGatewayIsDownThen) {
  const std::string journal = SentBatch({"09120000001"});
  gateway.interrupt = [](std::size_t) { return std::optional(testing::Failure(TransportFailureKind::CouldNotConnect)); };
  TrackPlan plan = PlanFor(journal);
  plan.watch = true;
  plan.every = minutes(1);
  plan.giveUpAfter = minutes(10);
  const TrackResult result = Track(plan, gateway, {}, observer);
  EXPECT_EQ(result.counts.expired, 1u);
  EXPECT_EQ(result.passes, 0u);
  // Waits of 1, 2, 4 minutes, then the 3 left to the give-up (less the moment between the send
  // and the test's clock).
  const std::vector<milliseconds> waits = Waits();
  ASSERT_EQ(waits.size(), 4u);
  EXPECT_EQ(std::vector<milliseconds>(waits.begin(), waits.begin() + 3),
            (std::vector<milliseconds>{minutes(1), minutes(2), minutes(4)}));
  EXPECT_GT(waits[3], minutes(3) - std::chrono::seconds(5));
  EXPECT_LE(waits[3], minutes(3));
}

TEST_F(Tracking, AStopEndsThePassAfterTheAnswerInHand) {
  const std::string journal = SentBatch({"09120000001", "09120000002", "09120000003"});
  for (std::size_t r = 1; r <= 3; ++r) gateway.states[ZelIdOf(r, 0)] = {kSent};
  StopSource stop;
  gateway.interrupt = [&](std::size_t request) {
    if (request == 1) stop.RequestStop();
    return std::optional<Exchange>();
  };
  TrackPlan plan = PlanFor(journal);
  plan.idsPerRequest = 1;
  plan.watch = true;
  const TrackResult result = Track(plan, gateway, StopToken(stop), observer);
  EXPECT_TRUE(result.stopped);
  EXPECT_EQ(gateway.requests.size(), 2u);
  EXPECT_EQ(result.counts.delivered, 2u);
  EXPECT_EQ(result.counts.pending, 1u);
}

TEST_F(Tracking, ACrashMidPassLosesOnlyTheAnswerInFlight) {
  const std::string journal = SentBatch({"09120000001", "09120000002", "09120000003", "09120000004", "09120000005"});
  for (std::size_t r = 1; r <= 5; ++r) gateway.states[ZelIdOf(r, 0)] = {kSent};
  const pid_t pid = ::fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    // The child dies in its third request, as kill -9 would end it.
    gateway.interrupt = [](std::size_t request) {
      if (request == 2) ::_exit(0);
      return std::optional<Exchange>();
    };
    TrackPlan plan = PlanFor(journal);
    plan.idsPerRequest = 2;
    try {
      (void)Track(plan, gateway, {}, observer);
    } catch (...) {
    }
    ::_exit(1);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(pid, &status, 0), pid);
  ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  std::vector<ReportRow> rows = Rows(journal);
  for (std::size_t r = 0; r < 5; ++r) {
    EXPECT_EQ(rows[r].delivery, r < 4 ? RowDelivery::Delivered : RowDelivery::Pending) << r;
  }
  // Running again asks only about what was not recorded.
  ScriptedDelivery again;
  again.states = gateway.states;
  const TrackResult result = Track(PlanFor(journal), again, {}, observer);
  EXPECT_EQ(again.requests, (std::vector<std::vector<std::int64_t>>{{ZelIdOf(5, 0)}}));
  EXPECT_EQ(result.counts.delivered, 5u);
}

TEST_F(Tracking, OlderJournalsAreBroughtUpInPlaceKeepingEveryRow) {
  const struct {
    const char* name;
    int version;
    bool withFile;
    bool upgrades;
    std::size_t rows, sent;
  } cases[] = {
      {"finished", 0, true, true, 4, 4},
      {"finished", 0, false, true, 4, 4},  // nothing left to send: no texts needed
      {"stopped", 0, true, true, 6, 3},
      {"stopped", 0, false, false, 6, 3},  // rows to send need their file
      {"killed", 0, true, true, 4, 2},
      // From version 1 on, the journal holds its texts.
      {"finished", 1, false, true, 4, 4},
      {"stopped", 1, false, true, 6, 3},
      {"killed", 1, false, true, 4, 2},
      {"stopped", 2, false, true, 6, 3},
      {"killed", 2, false, true, 4, 2},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.name) + " at version " + std::to_string(c.version) +
                 (c.withFile ? " with its file" : " alone"));
    fs::remove_all(home);
    fs::create_directories(home);
    const std::string journal = home + "/" + c.name + ".csv.journal";
    fs::copy_file(std::string(ZELSMS_JOURNALS_DIR) + "/" + c.name + "-v" + std::to_string(c.version) + ".journal",
                  journal);
    if (c.withFile) {
      fs::copy_file(std::string(ZELSMS_JOURNALS_DIR) + "/" + c.name + ".csv", home + "/" + c.name + ".csv");
    }
    ASSERT_EQ(Scalar(journal, "PRAGMA user_version"), c.version);
    // batch-report reads it as it is, and writes nothing.
    const std::string before = Read(journal);
    EXPECT_EQ(JournalReport(journal).Deliveries().pending, c.sent);
    EXPECT_EQ(Read(journal), before);
    ScriptedDelivery source;
    for (const ReportRow& row : Rows(journal)) {
      for (const std::int64_t id : SplitZelIds(row.zelIds)) source.states[id] = {kSent};
    }
    if (!c.upgrades) {
      EXPECT_THROW((void)Track(PlanFor(journal), source, {}, observer), InputError);
      EXPECT_EQ(Scalar(journal, "PRAGMA user_version"), c.version);
      EXPECT_EQ(Scalar(journal, "SELECT count(*) FROM rows"), static_cast<std::int64_t>(c.rows));
      continue;
    }
    const TrackResult result = Track(PlanFor(journal), source, {}, observer);
    EXPECT_EQ(Scalar(journal, "PRAGMA user_version"), 4);
    EXPECT_EQ(Scalar(journal, "SELECT count(*) FROM rows"), static_cast<std::int64_t>(c.rows));
    EXPECT_EQ(Scalar(journal, "SELECT count(*) FROM rows WHERE state = 'sent'"), static_cast<std::int64_t>(c.sent));
    EXPECT_EQ(result.counts.delivered, c.sent);
    // What is left to send still has its text.
    EXPECT_EQ(Scalar(journal, "SELECT count(*) FROM rows WHERE state IN ('pending','failed') AND message IS NULL"), 0);
  }
}

// A finished journal of the first release, its file beside it, where that release read a row
// otherwise than this one does: it is reported, resumed (nothing to send) and tracked, for it
// needs nothing from its file.
TEST_F(Tracking, AFinishedJournalOfTheFirstReleaseNeedsNothingFromItsFile) {
  const struct {
    const char* name;
    const char* line;  // added to the fixture's file
    const char* sql;   // what that release recorded of it
    std::size_t sent;
  } cases[] = {
      {"an unquoted comma", "09121000006,Hello, world,v0-5\n",
       "INSERT INTO rows VALUES (5, 6, 'v0-5', '09121000006', 1, 'sent', 1, '5', '700000006', NULL, 1, "
       "'2026-12-21T17:23:04.645')",
       5},
      {"a repeated id skipped with --skip-bad", "09121000006,fifth text,v0-1\n", "SELECT 1", 4},
  };
  const std::string fixture = std::string(ZELSMS_JOURNALS_DIR) + "/finished";
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string dir = home + "/v0-" + std::to_string(++n);
    fs::create_directories(dir);
    const std::string file = dir + "/finished.csv";
    std::ofstream(file, std::ios::binary) << Read(fixture + ".csv") << c.line;
    const std::string journal = file + ".journal";
    fs::copy_file(fixture + "-v0.journal", journal);
    const std::string sha256 = ReadBatchFile(file, "", [](Row&&) {}, [](const BadRow&) {}).sha256;
    Sql(journal, (std::string(c.sql) + "; UPDATE batch SET value = '" + sha256 + "' WHERE key = 'sha256'").c_str());
    ASSERT_EQ(Scalar(journal, "PRAGMA user_version"), 0);

    EXPECT_EQ(JournalReport(journal).Totals().Of(RowState::Sent), c.sent);
    std::string copy = dir + "/copy.csv";
    fs::copy_file(file, copy);
    fs::copy_file(journal, copy + ".journal");
    // Resumed: brought up, nothing sent.
    {
      Plan plan = SendPlan(file, 1);
      plan.sender.reset();
      plan.skipBad = true;
      Batch batch(plan, [](const BadRow&) {});
      EXPECT_EQ(batch.ToSend(), 0u);
      ScriptedSender none([](const Row&, int) { return Answer(""); });
      CountingObserver counting;
      EXPECT_EQ(batch.Run(none, {}, counting).Of(RowState::Sent), c.sent);
      EXPECT_TRUE(none.Calls().empty());
    }
    EXPECT_EQ(Scalar(journal, "PRAGMA user_version"), 4);
    // Tracked: brought up in place from the copy, every sent row asked about.
    ScriptedDelivery source;
    for (const ReportRow& row : Rows(copy + ".journal")) {
      for (const std::int64_t id : SplitZelIds(row.zelIds)) source.states[id] = {kSent};
    }
    const TrackResult result = Track(PlanFor(copy + ".journal"), source, {}, observer);
    EXPECT_EQ(result.counts.delivered, c.sent);
    EXPECT_EQ(Scalar(copy + ".journal", "PRAGMA user_version"), 4);
  }
}

TEST_F(Tracking, AJournalOfTheReleaseBeforeIsBroughtUpByTheBatchThatResumesIt) {
  // Stopped half way by the release before, before tracking came.
  const std::string file = home + "/stopped.csv";
  fs::copy_file(std::string(ZELSMS_JOURNALS_DIR) + "/stopped.csv", file);
  Plan plan;
  plan.file = file;
  plan.journal = DefaultJournalPath(file);
  fs::copy_file(std::string(ZELSMS_JOURNALS_DIR) + "/stopped-v1.journal", plan.journal);
  plan.sender = "10001234";
  plan.parallel = 1;
  std::vector<std::string> sent;
  ScriptedSender sender([&](const Row& row, int) {
    sent.push_back(row.message);
    return Sent(row);
  });
  CountingObserver observer;
  // The counts are read from the journal below.
  (void)batch::Run(plan, sender, {}, observer);
  EXPECT_EQ(Scalar(plan.journal, "PRAGMA user_version"), 4);
  EXPECT_EQ(Scalar(plan.journal, "SELECT count(*) FROM rows"), 6);
  EXPECT_EQ(Scalar(plan.journal, "SELECT count(*) FROM rows WHERE state = 'sent'"), 6);
  EXPECT_EQ(sent, (std::vector<std::string>{"stop four", "stop five", "stop six"}));
}

// One back-off for whatever asks the gateway again and again: `every` after an answer, and
// after failures twice the last wait, up to five minutes or `every` when that is longer.
TEST(PollPace, BacksOffAfterFailuresUpToItsLongestAndComesBackAfterAnAnswer) {
  using std::chrono::seconds;
  const struct {
    const char* name;
    milliseconds every;
    const char* events;  // f: a failure, a: an answer
    std::vector<milliseconds> waits;
  } cases[] = {
      {"every 30 s", seconds(30), "ffffffaf",
       {seconds(30), seconds(60), seconds(120), seconds(240), minutes(5), minutes(5), seconds(30), seconds(30)}},
      {"every 10 min", minutes(10), "ffa", {minutes(10), minutes(10), minutes(10)}},
      {"every 3 min", minutes(3), "fff", {minutes(3), minutes(5), minutes(5)}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    PollPace pace(c.every);
    std::vector<milliseconds> waits;
    for (const char* e = c.events; *e; ++e) waits.push_back(*e == 'f' ? pace.AfterFailure() : pace.AfterAnswer());
    EXPECT_EQ(waits, c.waits);
    EXPECT_EQ(pace.Longest(), std::max<milliseconds>(c.every, kMaxBackOff));
  }
}

TEST(StateCountMismatch, SaysHowManyStatesCameBackForHowManyIds) {
  EXPECT_EQ(StateCountMismatch(3, 3), std::nullopt);
  EXPECT_EQ(StateCountMismatch(0, 0), std::nullopt);
  EXPECT_EQ(StateCountMismatch(1, 2), "1 delivery states came back for 2 ids");
  EXPECT_EQ(StateCountMismatch(3, 2), "3 delivery states came back for 2 ids");
}

TEST_F(Tracking, WhatCannotBeTrackedIsRefused) {
  const std::string journal = SentBatch({"09120000001"});
  const struct {
    const char* name;
    std::function<void(TrackPlan&)> change;
  } cases[] = {
      {"no ids a request", [](TrackPlan& p) { p.idsPerRequest = 0; }},
      {"more ids than a GET holds", [](TrackPlan& p) { p.idsPerRequest = kMaxIdsPerRequest + 1; }},
      {"no journal", [&](TrackPlan& p) { p.journal = home + "/none.journal"; }},
      {"a newer journal", [&](TrackPlan&) { Sql(journal, "PRAGMA user_version = 5"); }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TrackPlan plan = PlanFor(journal);
    c.change(plan);
    EXPECT_THROW((void)Track(plan, gateway, {}, observer), InputError);
    EXPECT_TRUE(gateway.requests.empty());
  }
  EXPECT_FALSE(fs::exists(home + "/none.journal"));
}


// A send the gateway took under ids it cannot have given (none is below 1) is unknown with
// its reason when the answer comes, and the other rows are tracked; a journal written before
// the ids were checked has such a row made unknown by batch-track, which then goes on.
TEST_F(Tracking, ASendAcceptedWithIdsThatCannotBeTheGatewaysIsUnknownAndTheRestAreTracked) {
  const std::string answered[] = {"[-700000003]", "[0]", "[800000041,-5]"};  // rows 2, 3, 4
  const std::string file = Write("list.csv", "to,message\n09120000001,a\n09120000002,b\n09120000003,c\n"
                                             "\"09120000004,09120000005\",d\n");
  const Plan plan = SendPlan(file, 1);
  ScriptedSender sender([&](const Row& row, int) {
    if (row.row == 1) return Sent(row);
    return Answer(R"({"Status":1,"Id":"5","WarningMessage":"","ZelIds":)" + answered[row.row - 2] + "}");
  });
  CountingObserver counting;
  (void)batch::Run(plan, sender, {}, counting);
  clock = std::make_unique<VirtualClock>();
  const std::vector<ReportRow> rows = Rows(plan.journal);
  ASSERT_EQ(rows.size(), 4u);
  EXPECT_EQ(rows[0].state, RowState::Sent);
  for (std::size_t r = 1; r < rows.size(); ++r) {
    SCOPED_TRACE("row " + std::to_string(r + 1));
    EXPECT_EQ(rows[r].state, RowState::Unknown);
    EXPECT_NE(rows[r].reason.find("ids that cannot be the gateway's"), std::string::npos) << rows[r].reason;
  }
  gateway.states[ZelIdOf(1, 0)] = {kSent};
  const TrackResult result = Track(PlanFor(plan.journal), gateway, {}, observer);
  EXPECT_EQ(gateway.requests, (std::vector<std::vector<std::int64_t>>{{ZelIdOf(1, 0)}}));
  EXPECT_EQ(result.counts.delivered, 1u);
}

TEST_F(Tracking, AJournalWrittenBeforeIdsWereCheckedIsTrackedForTheRest) {
  for (const bool ofVersion2 : {true, false}) {
    SCOPED_TRACE(ofVersion2 ? "version 2" : "version 3, changed since");
    fs::remove_all(home);
    fs::create_directories(home);
    // Four rows sent, the second to two recipients.
    std::string journal = home + "/finished.csv.journal";
    if (ofVersion2) {
      fs::copy_file(std::string(ZELSMS_JOURNALS_DIR) + "/finished-v2.journal", journal);
    } else {
      journal = SentBatch({"09121000001", "09121000002,09121000003", "09121000004", "09121000005"});
    }
    Sql(journal, "UPDATE rows SET zel_ids = '-700000003' WHERE row = 2");
    ScriptedDelivery source;
    for (const std::size_t row : {1, 3, 4}) source.states[ZelIdOf(row, 0)] = {kSent};
    const TrackResult result = Track(PlanFor(journal), source, {}, observer);
    EXPECT_EQ(source.requests,
              (std::vector<std::vector<std::int64_t>>{{ZelIdOf(1, 0), ZelIdOf(3, 0), ZelIdOf(4, 0)}}));
    EXPECT_EQ(result.counts.delivered, 3u);
    EXPECT_EQ(Scalar(journal, "PRAGMA user_version"), 4);
    const std::vector<ReportRow> rows = Rows(journal);
    EXPECT_EQ(rows[1].state, RowState::Unknown);
    EXPECT_EQ(rows[1].reason, "accepted with ids that cannot be the gateway's (-700000003)");
  }
}

}  // namespace
}  // namespace zelsms::batch
