// The sending engine in-process, with a sender the test controls: what each exchange makes
// of a row, that a row is on disk as sending before it leaves, how far ahead rows are
// marked, retries, the rate cap, and that a stopped or crashed run resumes without sending
// any row twice.
#include <gtest/gtest-spi.h>
#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <ctime>
#include <atomic>
#include <fstream>
#include <future>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <thread>
#include <utility>

#include <zelsms/batch/BatchFile.h>
#include <zelsms/batch/Errors.h>
#include <zelsms/batch/Report.h>
#include <zelsms/batch/Run.h>
#include <zelsms/batch/Window.h>

#include "BatchFixture.h"
#include "PgTestDatabase.h"
#include "ScriptedSender.h"

namespace zelsms::batch {
namespace {

using namespace std::chrono_literals;
using testing::Accepted;
using testing::Answer;
using testing::BatchFixture;
using testing::CountingObserver;
using testing::Failure;
using testing::Store;
using testing::ScriptedSender;
using testing::Scalar;
using K = TransportFailureKind;

// The cases run on either store; those that reach into SQLite's own files run on it alone.
class EngineOn : public BatchFixture {
 protected:
  explicit EngineOn(Store store) : BatchFixture("engine") {
    if (store == Store::Postgresql) _database = std::make_unique<testing::PgTestDatabase>();
  }

  // A file of `rows` rows, the k-th to 0912000000k with the text "text k"; `to` for all when
  // given.
  std::string List(std::size_t rows, const std::string& name = "list.csv", const std::string& to = "") const {
    std::string csv = "to,message\n";
    for (std::size_t r = 1; r <= rows; ++r) {
      csv += (to.empty() ? std::to_string(9120000000 + r) : "\"" + to + "\"") + ",text " + std::to_string(r) + "\n";
    }
    return Write(name, csv);
  }

  // On the fixture's virtual clock, with the waits of a real run: a deferred round's five
  // minutes, a back-off's fifths of a second, a Retry-After's seconds take no real time. On
  // PostgreSQL, one database for the case, and a campaign a file (its base name).
  Plan PlanFor(const std::string& file, std::size_t parallel = 1) {
    Plan plan = SendPlan(file, parallel);
    if (_database) plan.journal = _database->Uri();
    return plan;
  }

  [[nodiscard]] static std::vector<ReportRow> RowsOf(const Plan& plan) {
    std::vector<ReportRow> rows;
    JournalReport(plan.journal, DefaultCampaign(plan.file), plan.pgSchema).ForEachRow([&](const ReportRow& row) {
      rows.push_back(row);
    });
    return rows;
  }
  [[nodiscard]] std::vector<ReportRow> RowsOf(const std::string& file) { return RowsOf(PlanFor(file)); }

  // A process killed outright frees its campaign once the server has seen its connection
  // close, a moment later (a file's lock goes with the process).
  static void AwaitNoRun(const Plan& plan) {
    for (int k = 0; k < 3000; ++k) {
      if (!JournalReport(plan.journal, DefaultCampaign(plan.file), plan.pgSchema).Live()) return;
      std::this_thread::sleep_for(10ms);
    }
    ADD_FAILURE() << "the killed run still holds " << plan.journal;
  }

  static std::size_t InState(const std::vector<ReportRow>& rows, RowState state) {
    return static_cast<std::size_t>(std::count_if(rows.begin(), rows.end(), [&](const ReportRow& r) { return r.state == state; }));
  }

  // How many of the run's events match `where`, in either store.
  [[nodiscard]] std::int64_t Events(const Plan& plan, const std::string& where) const {
    if (_database) {
      return _database->Scalar("SELECT count(*) FROM zelsms.events JOIN zelsms.campaigns c ON c.id = campaign "
                               "WHERE c.name = '" + DefaultCampaign(plan.file) + "' AND " + where);
    }
    return Scalar(plan.journal, ("SELECT count(*) FROM events WHERE " + where).c_str());
  }

  std::unique_ptr<testing::PgTestDatabase> _database;
};

class Engine : public EngineOn, public ::testing::WithParamInterface<Store> {
 protected:
  Engine() : EngineOn(GetParam()) {}
};

INSTANTIATE_TEST_SUITE_P(Stores, Engine, ::testing::Values(Store::Sqlite, Store::Postgresql),
                         [](const ::testing::TestParamInfo<Store>& info) {
                           return info.param == Store::Sqlite ? "Sqlite" : "Postgresql";
                         });

class SqliteEngine : public EngineOn {
 protected:
  SqliteEngine() : EngineOn(Store::Sqlite) {}
};

TEST_P(Engine, EachExchangeLeavesItsRowInTheStateItProves) {
  const struct {
    const char* name;
    ScriptedSender::Script script;
    std::size_t recipients;
    RowState state;
    std::optional<int> status;
    std::size_t calls;  // a row that reached nothing is tried three times
  } cases[] = {
      {"accepted", [](const Row&, int) { return Answer(Accepted()); }, 1, RowState::Sent, 1, 1},
      {"refused", [](const Row&, int) { return Answer(R"({"Status":10,"Id":"","ZelIds":[]})"); }, 1, RowState::Refused, 10, 1},
      {"Filtered: refused for good", [](const Row&, int) { return Answer(R"({"Status":5})"); }, 1, RowState::Refused, 5, 1},
      {"ForbiddenHours: deferred, and tried in three more rounds",
       [](const Row&, int) { return Answer(R"({"Status":4})"); }, 1, RowState::Deferred, 4, 4},
      {"SiteUpdating, then taken in the next round",
       [](const Row&, int attempt) { return attempt == 0 ? Answer(R"({"Status":15})") : Answer(Accepted()); }, 1,
       RowState::Sent, 1, 2},
      {"InsufficientCredit: deferred to the next run",
       [](const Row&, int) { return Answer(R"({"Status":3})"); }, 1, RowState::Deferred, 3, 1},
      {"a status that names no code", [](const Row&, int) { return Answer(R"({"Status":99})"); }, 1, RowState::Refused, 99, 1},
      {"no status at all", [](const Row&, int) { return Answer("{}"); }, 1, RowState::Refused, 0, 1},
      {"not JSON", [](const Row&, int) { return Answer("<html>busy</html>"); }, 1, RowState::Unknown, std::nullopt, 1},
      // "Too many" took nothing, and is not one of the row's three attempts.
      {"HTTP 429 three times, then taken",
       [](const Row&, int attempt) { return attempt < 3 ? Failure(K::HttpStatus, 429) : Answer(Accepted()); }, 1,
       RowState::Sent, 1, 4},
      {"HTTP 429 and no connection twice, then taken",
       [](const Row&, int attempt) {
         return attempt == 0 ? Failure(K::HttpStatus, 429) : attempt < 3 ? Failure(K::CouldNotConnect) : Answer(Accepted());
       },
       1, RowState::Sent, 1, 4},
      {"HTTP 413", [](const Row&, int) { return Failure(K::HttpStatus, 413); }, 1, RowState::Failed, std::nullopt, 3},
      {"HTTP 500", [](const Row&, int) { return Failure(K::HttpStatus, 500); }, 1, RowState::Unknown, std::nullopt, 1},
      {"HTTP 503 with Retry-After, then taken",
       [](const Row&, int attempt) { return attempt == 0 ? Failure(K::HttpStatus, 503, 1s) : Answer(Accepted()); }, 1,
       RowState::Sent, 1, 2},
      {"a time-out after sending", [](const Row&, int) { return Failure(K::TimedOut); }, 1, RowState::Unknown, std::nullopt, 1},
      {"no connection", [](const Row&, int) { return Failure(K::CouldNotConnect); }, 1, RowState::Failed, std::nullopt, 3},
      {"no connection twice, then taken",
       [](const Row&, int attempt) { return attempt < 2 ? Failure(K::CouldNotConnect) : Answer(Accepted()); }, 1,
       RowState::Sent, 1, 3},
      {"a date that cannot be sent", [](const Row&, int) { return Exchange{{}, {}, "the date is out of range"}; }, 1,
       RowState::Failed, std::nullopt, 3},
      {"two recipients, two gateway ids", [](const Row&, int) { return Answer(Accepted(2)); }, 2, RowState::Sent, 1, 1},
      {"two recipients, one gateway id", [](const Row&, int) { return Answer(Accepted(1)); }, 2, RowState::Unknown, 1, 1},
      {"one recipient, two gateway ids", [](const Row&, int) { return Answer(Accepted(2)); }, 1, RowState::Unknown, 1, 1},
  };
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string file = List(1, "one" + std::to_string(++n) + ".csv", c.recipients == 2 ? "09120000001,09120000002" : "");
    ScriptedSender sender(c.script);
    CountingObserver observer;
    const Counts counts = batch::Run(PlanFor(file), sender, {}, observer);
    EXPECT_EQ(counts.Of(c.state), 1u);
    const std::vector<ReportRow> rows = RowsOf(file);
    ASSERT_EQ(rows.size(), 1u);
    EXPECT_EQ(rows[0].state, c.state) << Name(rows[0].state) << " " << rows[0].reason;
    EXPECT_EQ(rows[0].status, c.status);
    EXPECT_EQ(c.state == RowState::Sent, rows[0].reason.empty()) << rows[0].reason;
    EXPECT_EQ(sender.Calls().size(), c.calls);
    EXPECT_EQ(observer.started, 1u);
    EXPECT_EQ(observer.done[static_cast<std::size_t>(c.state)], 1u);
    EXPECT_EQ(observer.finished, 1);
  }
}

// What a run keeps of its pace beside the rows: the rate when it starts and changes, each
// "too many" answer with its Retry-After, and each round of deferred rows sent again.
TEST_F(SqliteEngine, ItsPaceIsKeptInTheJournalsEvents) {
  const struct {
    const char* name;
    ScriptedSender::Script script;
    std::int64_t pauses, pausesWithRetryAfter, deferredRounds;
    const char* status;  // of the pauses
  } cases[] = {
      {"accepted", [](const Row&, int) { return Answer(Accepted()); }, 0, 0, 0, ""},
      {"HTTP 429 three times, then taken",
       [](const Row&, int attempt) { return attempt < 3 ? Failure(K::HttpStatus, 429) : Answer(Accepted()); }, 3, 0, 0,
       "429"},
      {"HTTP 503 with Retry-After, then taken",
       [](const Row&, int attempt) { return attempt == 0 ? Failure(K::HttpStatus, 503, 1s) : Answer(Accepted()); }, 1, 1,
       0, "503"},
      {"ForbiddenHours: three more rounds", [](const Row&, int) { return Answer(R"({"Status":4})"); }, 0, 0, 3, ""},
  };
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string file = List(1, "paced" + std::to_string(++n) + ".csv");
    ScriptedSender sender(c.script);
    CountingObserver observer;
    (void)batch::Run(PlanFor(file), sender, {}, observer);
    const std::string journal = DefaultJournalPath(file);
    EXPECT_EQ(Scalar(journal, "SELECT count(*) FROM events WHERE kind = 'pause'"), c.pauses);
    EXPECT_EQ(Scalar(journal, "SELECT count(*) FROM events WHERE kind = 'pause' AND value = 1"), c.pausesWithRetryAfter);
    EXPECT_EQ(Scalar(journal, "SELECT count(*) FROM events WHERE kind = 'deferred-round' AND value = 1"), c.deferredRounds);
    if (c.pauses > 0) {
      const std::string statuses = "SELECT count(*) FROM events WHERE kind = 'pause' AND http_status = " + std::string(c.status);
      EXPECT_EQ(Scalar(journal, statuses.c_str()), c.pauses);
    }
    // The rate in force at the start (none here), first of all.
    EXPECT_EQ(Scalar(journal, "SELECT kind = 'rate' AND value = 0 FROM events ORDER BY rowid LIMIT 1"), 1);
    EXPECT_EQ(Scalar(journal, "SELECT count(*) FROM events WHERE at NOT GLOB '[0-9][0-9][0-9][0-9]-[0-9][0-9]-*T*'"), 0);
    // And the report reads them back.
    JournalReport report(journal);
    const Campaign campaign = ReadCampaign(report);
    EXPECT_TRUE(campaign.hasEvents);
    EXPECT_EQ(static_cast<std::int64_t>(campaign.pauses), c.pauses);
    EXPECT_EQ(static_cast<std::int64_t>(campaign.deferredRounds), c.deferredRounds);
  }
}

// The waits of a real run, taken in virtual time: each case's run lasts exactly what its waits
// add up to.
TEST_P(Engine, EachWaitLastsWhatItShouldInVirtualTime) {
  const struct {
    const char* name;
    ScriptedSender::Script script;
    RowState state;
    Clock::Duration takes;
  } cases[] = {
      {"no wait", [](const Row&, int) { return Answer(Accepted()); }, RowState::Sent, 0s},
      // Three tries, with back-offs of 200 and 400 ms between them.
      {"back-off", [](const Row&, int) { return Failure(K::CouldNotConnect); }, RowState::Failed, 600ms},
      // Three more rounds, each after the deferred wait of five minutes.
      {"deferred rounds", [](const Row&, int) { return Answer(R"({"Status":4})"); }, RowState::Deferred, 15min},
      {"Retry-After",
       [](const Row&, int attempt) { return attempt == 0 ? Failure(K::HttpStatus, 503, 7s) : Answer(Accepted()); },
       RowState::Sent, 7s},
      // "Too many" without Retry-After: the rate falls to one a second, whose first slot is
      // at once; the row goes again then, and at each slot after.
      {"HTTP 429 three times",
       [](const Row&, int attempt) { return attempt < 3 ? Failure(K::HttpStatus, 429) : Answer(Accepted()); },
       RowState::Sent, 2s},
  };
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string file = List(1, "wait" + std::to_string(++n) + ".csv");
    ScriptedSender sender(c.script, &time);
    CountingObserver observer;
    const Clock::TimePoint started = time.Now();
    EXPECT_EQ(batch::Run(PlanFor(file), sender, {}, observer).Of(c.state), 1u);
    EXPECT_EQ(std::chrono::duration_cast<std::chrono::milliseconds>(time.Now() - started).count(),
              std::chrono::duration_cast<std::chrono::milliseconds>(c.takes).count());
  }
}

TEST_P(Engine, InsufficientCreditStartsNoMoreRowsAndTheNextRunSendsThem) {
  for (const std::size_t parallel : {1u, 4u}) {
    SCOPED_TRACE(std::to_string(parallel) + " workers");
    const std::string file = List(40, "credit" + std::to_string(parallel) + ".csv");
    const Plan plan = PlanFor(file, parallel);
    std::atomic<bool> topUp{false};
    ScriptedSender sender([&](const Row& row, int) {
      return row.row >= 10 && !topUp ? Answer(R"({"Status":3})") : Answer(Accepted());
    });
    CountingObserver observer;
    bool outOfCredit = false;
    Counts counts;
    {
      Batch batch(plan, [](const BadRow&) {});
      counts = batch.Run(sender, {}, observer);
      outOfCredit = batch.OutOfCredit();
    }
    EXPECT_TRUE(outOfCredit);
    // With several workers, a row before the first so answered may still have been waiting
    // in a worker's hands; it is left pending, as every row after.
    EXPECT_LE(counts.Of(RowState::Sent), 9u);
    if (parallel == 1) {
      EXPECT_EQ(counts.Of(RowState::Sent), 9u);
    }
    // Those in flight when the first answer came were answered so too; nothing after them left.
    EXPECT_GE(counts.Of(RowState::Deferred), 1u);
    EXPECT_LE(counts.Of(RowState::Deferred), parallel);
    EXPECT_EQ(counts.Of(RowState::Sent) + counts.Of(RowState::Deferred) + counts.Of(RowState::Pending), 40u);
    EXPECT_EQ(sender.Calls().size(), counts.Of(RowState::Sent) + counts.Of(RowState::Deferred));
    for (const ReportRow& row : RowsOf(plan)) {
      if (row.state == RowState::Pending && !row.reason.empty()) {
        EXPECT_EQ(row.reason, "not sent: the account's credit ran out");
      }
    }

    topUp = true;
    ScriptedSender next([](const Row&, int) { return Answer(Accepted()); });
    EXPECT_EQ(batch::Run(plan, next, {}, observer).Of(RowState::Sent), 40u);
    EXPECT_EQ(next.Calls().size(), 40u - counts.Of(RowState::Sent));
  }
}

// A wrong password is answered to every send in place of a result: nothing was taken, and no
// other row can be, so none starts after it and all are left for a run with the right one.
TEST_P(Engine, AWrongPasswordStartsNoMoreRowsAndLeavesThemPending) {
  for (const std::size_t parallel : {1u, 4u}) {
    SCOPED_TRACE(std::to_string(parallel) + " workers");
    const std::string file = List(40, "account" + std::to_string(parallel) + ".csv");
    const Plan plan = PlanFor(file, parallel);
    ScriptedSender sender([&](const Row& row, int) {
      return row.row >= 10 ? Answer(std::string(kAccountRefusedAnswer) + "\r\n") : Answer(Accepted());
    });
    CountingObserver observer;
    bool refused = false, outOfCredit = true;
    Counts counts;
    {
      Batch batch(plan, [](const BadRow&) {});
      counts = batch.Run(sender, {}, observer);
      refused = batch.AccountRefused();
      outOfCredit = batch.OutOfCredit();
    }
    EXPECT_TRUE(refused);
    EXPECT_FALSE(outOfCredit);
    EXPECT_LE(counts.Of(RowState::Sent), 9u);
    if (parallel == 1) {
      EXPECT_EQ(counts.Of(RowState::Sent), 9u);
    }
    EXPECT_EQ(counts.Of(RowState::Sent) + counts.Of(RowState::Pending), 40u);
    // Those in flight when the first refusal came were refused too; nothing after them left.
    const std::size_t refusals = sender.Calls().size() - counts.Of(RowState::Sent);
    EXPECT_GE(refusals, 1u);
    EXPECT_LE(refusals, parallel);
    for (const ReportRow& row : RowsOf(plan)) {
      if (row.state == RowState::Pending && !row.reason.empty()) {
        EXPECT_EQ(row.reason, kAccountRefusedReason);
      }
    }

    ScriptedSender next([](const Row&, int) { return Answer(Accepted()); });
    EXPECT_EQ(batch::Run(plan, next, {}, observer).Of(RowState::Sent), 40u);
    EXPECT_EQ(next.Calls().size(), 40u - counts.Of(RowState::Sent));
  }
}

// The refusal is its words alone, however a server frames them; an answer that says more
// (or less) is not, since a row taken for refused would be sent again.
TEST(AccountRefusal, IsTheGatewaysWordsAloneHoweverFramed) {
  for (const char* answer : {"Invalid username or password", " Invalid username or password\r\n", "\tINVALID USERNAME OR PASSWORD\f",
                             "invalid Username or Password", "\"Invalid username or password\"",
                             " \"invalid username or password\"\n", "\xEF\xBB\xBFInvalid username or password\r\n"}) {
    SCOPED_TRACE(answer);
    EXPECT_TRUE(IsAccountRefusal(answer));
    EXPECT_TRUE(AccountRefused({answer, {}, {}}));
  }
  for (const char* answer : {"", "\"\"", "Invalid username", "Invalid username or password.", "Invalid  username or password",
                             "\"Invalid username or password", "Invalid username or password\"", "'Invalid username or password'",
                             "Error: Invalid username or password", "[\"Invalid username or password\"]",
                             "Invalid username or password\xEF\xBB\xBF", "Inval\xC4\xB1" "d username or password"}) {
    SCOPED_TRACE(answer);
    EXPECT_FALSE(IsAccountRefusal(answer));
  }
  // Nothing left for the gateway to answer: what it would have said is not its answer.
  Exchange notSent{std::string(kAccountRefusedAnswer), {}, {}};
  notSent.notSent = "the date could not be written";
  EXPECT_FALSE(AccountRefused(notSent));
}

// A pause the gateway asks for is told once, however many answers in flight asked for it,
// with how long it asked and how long the run waits: never more than a minute.
TEST_P(Engine, APauseTheGatewayAsksForIsToldOnceAndLastsAtMostAMinute) {
  const struct {
    const char* name;
    std::chrono::seconds asked, wait;
  } cases[] = {{"as asked", 7s, 7s}, {"longer than a run waits", 100000s, 60s}};
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string file = List(8, "pause" + std::to_string(++n) + ".csv");
    const Clock::TimePoint started = time.Now();
    // Every send that leaves before the pause is answered "too many"; after it, all are taken.
    ScriptedSender sender(
        [&](const Row&, int) {
          return time.Now() - started < 1s ? Failure(K::HttpStatus, 429, c.asked) : Answer(Accepted());
        },
        &time);
    CountingObserver observer;
    EXPECT_EQ(batch::Run(PlanFor(file, 4), sender, {}, observer).Of(RowState::Sent), 8u);
    ASSERT_EQ(observer.pauses.size(), 1u);
    EXPECT_EQ(observer.pauses[0].httpStatus, 429);
    EXPECT_EQ(observer.pauses[0].asked, c.asked);
    EXPECT_EQ(observer.pauses[0].wait, c.wait);
    EXPECT_GE(time.Now() - started, c.wait);
    EXPECT_LT(time.Now() - started, c.wait + 30s);
  }
}

// An answer in flight that asks for longer than the pause already begun makes it longer, and
// that is told too: the run says how long it really waits.
TEST_P(Engine, AnAnswerInFlightThatLengthensThePauseIsTold) {
  const std::string file = List(6, "lengthened.csv");
  // Tells the test when the first pause was told.
  struct TellingObserver : CountingObserver {
    void Paused(int httpStatus, std::chrono::seconds asked, std::chrono::seconds wait) override {
      CountingObserver::Paused(httpStatus, asked, wait);
      if (!said.exchange(true)) told.set_value();
    }
    std::atomic<bool> said{false};
    std::promise<void> told;
  } observer;
  std::promise<void> secondLeft;
  const std::shared_future<void> secondLeftF = secondLeft.get_future().share();
  const std::shared_future<void> firstToldF = observer.told.get_future().share();
  const Clock::TimePoint started = time.Now();
  // The first two requests are in flight together: the first is answered "wait 1 s" once the
  // second has left, and the second "wait 9 s" once the first pause was told. They are told
  // apart by the order they leave in, not by their rows: a worker may hold the next row ahead
  // of its request, and then the second request is another worker's later row.
  std::atomic<int> requests{0};
  ScriptedSender sender(
      [&](const Row&, int attempt) {
        if (attempt > 0) return Answer(Accepted());
        const int request = ++requests;
        if (request > 2) return Answer(Accepted());
        if (request == 1) {
          secondLeftF.wait();
          return Failure(K::HttpStatus, 429, 1s);
        }
        secondLeft.set_value();
        firstToldF.wait();
        return Failure(K::HttpStatus, 429, 9s);
      },
      &time);
  EXPECT_EQ(batch::Run(PlanFor(file, 2), sender, {}, observer).Of(RowState::Sent), 6u);
  ASSERT_EQ(observer.pauses.size(), 2u);
  EXPECT_EQ(observer.pauses[0].wait, 1s);
  EXPECT_EQ(observer.pauses[1].asked, 9s);
  EXPECT_EQ(observer.pauses[1].wait, 9s);
  EXPECT_GE(time.Now() - started, 9s);
}

TEST_P(Engine, EveryRowIsOnDiskAsSendingBeforeItLeaves) {
  const std::string file = List(40);
  const Plan plan = PlanFor(file, 4);
  std::atomic<int> unmarked{0};
  ScriptedSender sender([&](const Row& row, int) {
    // Read by another connection, as a crash would leave it.
    if (RowsOf(plan).at(row.row - 1).state != RowState::Sending) ++unmarked;
    return Answer(Accepted());
  });
  CountingObserver observer;
  const Counts counts = batch::Run(plan, sender, {}, observer);
  EXPECT_EQ(counts.Of(RowState::Sent), 40u);
  EXPECT_EQ(unmarked, 0);
}

// Runs the engine in a child process whose sender kills that process with SIGKILL when it
// is asked for row `crashAt`, so that no destructor, commit or flush of the engine runs: the
// journal is left as a kill -9 leaves it. (Not _exit: under ThreadSanitizer the other workers
// go on sending while it reports on the exit.) Each send the child made is logged first.
void RunAndCrash(const Plan& plan, std::size_t crashAt, std::chrono::milliseconds delay, const std::string& sentLog) {
  const pid_t pid = ::fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    const int log = ::open(sentLog.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
    ScriptedSender sender([&](const Row& row, int) {
      if (row.row == crashAt) {
        ::kill(::getpid(), SIGKILL);
        ::pause();
      }
      const std::string line = row.id + "\n";
      if (::write(log, line.data(), line.size()) != static_cast<ssize_t>(line.size())) ::_exit(3);
      std::this_thread::sleep_for(delay);
      return Answer(Accepted());
    });
    CountingObserver observer;
    try {
      (void)batch::Run(plan, sender, {}, observer);
    } catch (...) {
      ::_exit(2);
    }
    ::_exit(1);  // it never reached the row
  }
  int status = 0;
  ::waitpid(pid, &status, 0);
  ASSERT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL) << status;
}

TEST_P(Engine, ACrashLeavesOnlyMarkedRowsUnknownAndAResumeSendsNoRowTwice) {
  const struct {
    const char* name;
    std::chrono::milliseconds delay;
    std::size_t crashAt;
    std::size_t mostSending;    // marked when the process died
    std::size_t mostNeverLeft;  // of those, rows whose request never began
    double rate;
    std::size_t parallel;
    std::size_t rows;
  } cases[] = {
      // A row far faster than a commit: one row marked ahead of the one in flight, and the
      // outcome of the one before it may not be committed yet.
      {"rows faster than a commit", 0ms, 60, 3, 1, 0, 1, 80},
      // The same for each of four workers; besides its row marked ahead, a worker may be
      // between its mark and its request when another's request ends the process. Rows
      // enough that none runs out of them first.
      {"four workers, rows faster than a commit", 0ms, 60, 12, 7, 0, 4, 400},
      // A row of many commits: only the row in flight is marked. A second a row, so that even
      // a sanitizer's commits on a loaded disk stay under a tenth of it.
      {"rows slower than many commits", 1000ms, 4, 1, 0, 0, 1, 80},
      // Under a rate cap a row is marked in its slot: the workers waiting for theirs have
      // marked nothing (the row before may not have its outcome committed yet). Only a
      // commit slower than the slots (a sanitizer on a loaded disk) can find another worker
      // between its mark and its request.
      {"a rate cap", 0ms, 6, 2, 1, 5, 4, 80},
  };
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string file = List(c.rows, "crash" + std::to_string(++n) + ".csv");
    Plan plan = PlanFor(file, c.parallel);
    plan.clock = nullptr;  // on the real clock: see BatchFixture::time
    plan.rate = c.rate;
    const std::string sentLog = file + ".sent";
    RunAndCrash(plan, c.crashAt, c.delay, sentLog);

    // No run holds the journal: a row it left sending is reported unknown.
    AwaitNoRun(plan);
    const std::vector<ReportRow> atCrash = RowsOf(plan);
    EXPECT_EQ(InState(atCrash, RowState::Sending), 0u);
    const std::size_t sending = InState(atCrash, RowState::Unknown);
    EXPECT_GE(sending, 1u);  // the row in flight
    EXPECT_LE(sending, c.mostSending);
    // With several workers, others may have sent rows past the one that crashed.
    if (c.parallel == 1) {
      EXPECT_LE(InState(atCrash, RowState::Sent), c.crashAt - 1);
    }
    EXPECT_EQ(atCrash.at(c.crashAt - 1).state, RowState::Unknown);
    EXPECT_EQ(atCrash.at(c.crashAt - 1).reason, "in flight when a run stopped");

    // Every row that left is sent or sending in the journal: none is pending.
    std::multiset<std::string> sent;
    std::ifstream in(sentLog);
    for (std::string id; std::getline(in, id);) sent.insert(id);
    EXPECT_GE(sent.size() + c.parallel, c.crashAt);
    if (c.parallel == 1) {
      EXPECT_EQ(sent.size(), c.crashAt - 1);
    }
    std::size_t neverLeft = 0;
    for (std::size_t r = 1; r <= atCrash.size(); ++r) {
      const ReportRow& row = atCrash[r - 1];
      if (sent.count(row.id) > 0) {
        EXPECT_TRUE(row.state == RowState::Sent || row.state == RowState::Unknown) << row.id;
      } else if (row.state == RowState::Unknown && r != c.crashAt) {
        ++neverLeft;
      }
      if (c.parallel == 1 && r > c.crashAt + 1) {
        EXPECT_EQ(row.state, RowState::Pending) << row.id;  // never marked
      }
    }
    EXPECT_LE(neverLeft, c.mostNeverLeft);
    plan.rate = 0;
    plan.parallel = 1;
    ScriptedSender resume([](const Row&, int) { return Answer(Accepted()); });
    CountingObserver observer;
    Counts counts = batch::Run(plan, resume, {}, observer);
    EXPECT_EQ(counts.Of(RowState::Sent), c.rows - sending);
    EXPECT_EQ(counts.Of(RowState::Unknown), sending);  // and so in the journal now, not sending
    for (const testing::Call& call : resume.Calls()) sent.insert(call.ids);
    for (const std::string& id : sent) EXPECT_EQ(sent.count(id), 1u) << id;

    // Asked to, the rows that may have arrived go again, under the ids of their first try.
    Plan again = plan;
    again.resendUnknown = true;
    ScriptedSender resend([](const Row&, int) { return Answer(Accepted()); });
    counts = batch::Run(again, resend, {}, observer);
    EXPECT_EQ(counts.Of(RowState::Sent), c.rows);
    ASSERT_EQ(resend.Calls().size(), sending);
    const std::vector<ReportRow> rows = RowsOf(plan);
    for (const testing::Call& call : resend.Calls()) EXPECT_EQ(call.ids, rows.at(call.row - 1).id);
  }
}

// A kill -9 while the workers wait (a pause the gateway asked for, a window not open yet)
// finds no row marked: each is marked only once its request leaves next, and one marked
// ahead before the pause is taken back. The child logs each send, and a thread of its own
// kills it with SIGKILL once the wait is well under way.
TEST_P(Engine, AKillWhileTheWorkersWaitLeavesNoRowUnknownThatNeverLeft) {
  const std::time_t now = std::time(nullptr);
  std::tm local{};
  ::localtime_r(&now, &local);
  const int minute = local.tm_hour * 60 + local.tm_min;
  const struct {
    const char* name;
    std::size_t throttleAt;  // answered HTTP 429 with Retry-After: 3 s, once; 0: none
    std::optional<DailyWindow> window;
  } cases[] = {
      {"a pause the gateway asked for", 30, std::nullopt},
      {"a window that opens in two minutes", 0, DailyWindow{(minute + 2) % 1440, (minute + 3) % 1440}},
  };
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string file = List(200, "wait" + std::to_string(++n) + ".csv");
    Plan plan = PlanFor(file, 4);
    plan.clock = nullptr;  // on the real clock: see BatchFixture::time
    plan.window = c.window;
    const std::string sentLog = file + ".sent";
    const pid_t pid = ::fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
      const int log = ::open(sentLog.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
      std::atomic<bool> waiting{c.throttleAt == 0};
      std::thread kill([&] {
        while (!waiting) std::this_thread::sleep_for(1ms);
        std::this_thread::sleep_for(1500ms);
        ::kill(::getpid(), SIGKILL);
      });
      ScriptedSender sender([&](const Row& row, int attempt) {
        const std::string line = row.id + "\n";
        if (::write(log, line.data(), line.size()) != static_cast<ssize_t>(line.size())) ::_exit(3);
        if (row.row == c.throttleAt && attempt == 0) {
          waiting = true;
          return Failure(K::HttpStatus, 429, 3s);
        }
        return Answer(Accepted());
      });
      CountingObserver observer;
      try {
        (void)batch::Run(plan, sender, {}, observer);
      } catch (...) {
        ::_exit(2);
      }
      ::_exit(1);  // the wait ended before the kill
    }
    int status = 0;
    ::waitpid(pid, &status, 0);
    ASSERT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL) << status;

    std::set<std::string> sent;
    std::ifstream in(sentLog);
    for (std::string id; std::getline(in, id);) sent.insert(id);
    AwaitNoRun(plan);
    const std::vector<ReportRow> atKill = RowsOf(plan);
    for (const ReportRow& row : atKill) {
      if (row.state == RowState::Unknown) {
        EXPECT_EQ(sent.count(row.id), 1u) << row.id << " never left";
      }
    }
    if (c.throttleAt > 0) {
      EXPECT_EQ(atKill.at(c.throttleAt - 1).state, RowState::Failed);  // waiting to go again, unmarked
      EXPECT_GE(InState(atKill, RowState::Sent), 1u);
    } else {
      EXPECT_EQ(InState(atKill, RowState::Pending), 200u);
    }
  }
}

TEST_P(Engine, AStoppedRunLeavesTheRestPendingAndTheNextSendsEachRowOnce) {
  const std::string file = List(200);
  const Plan plan = PlanFor(file, 4);
  StopSource stop;
  ScriptedSender first([&](const Row& row, int) {
    if (row.row == 50) stop.RequestStop();
    return Answer(Accepted());
  });
  CountingObserver observer;
  const Counts stopped = batch::Run(plan, first, StopToken(stop), observer);
  EXPECT_EQ(stopped.Of(RowState::Sending) + stopped.Of(RowState::Unknown), 0u);
  EXPECT_EQ(stopped.Of(RowState::Sent) + stopped.Of(RowState::Pending), 200u);
  EXPECT_GT(stopped.Of(RowState::Pending), 0u);

  ScriptedSender second([](const Row&, int) { return Answer(Accepted()); });
  const Counts resumed = batch::Run(plan, second, {}, observer);
  EXPECT_EQ(resumed.Of(RowState::Sent), 200u);
  std::map<std::size_t, int> sends;
  for (const auto& call : first.Calls()) ++sends[call.row];
  for (const auto& call : second.Calls()) ++sends[call.row];
  EXPECT_EQ(sends.size(), 200u);
  for (const auto& [row, count] : sends) EXPECT_EQ(count, 1) << row;
}

TEST_P(Engine, TheRateCapHoldsOverAllWorkers) {
  const struct {
    std::size_t rows, parallel;
    double rate;
    std::chrono::milliseconds takes;  // in virtual time: the k-th send goes at k/rate s
  } cases[] = {{30, 8, 40, 750ms}, {20, 4, 5, 4s}, {20, 1, 5, 4s}};
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(std::to_string(c.rows) + " rows at rate " + std::to_string(c.rate) + " over " +
                 std::to_string(c.parallel) + " workers");
    const std::string file = List(c.rows, "rate" + std::to_string(++n) + ".csv");
    Plan plan = PlanFor(file, c.parallel);
    plan.rate = c.rate;
    ScriptedSender sender([](const Row&, int) { return Answer(Accepted()); }, &time);
    CountingObserver observer;
    const Clock::TimePoint started = time.Now();
    EXPECT_EQ(batch::Run(plan, sender, {}, observer).Of(RowState::Sent), c.rows);
    EXPECT_EQ(time.Now() - started, c.takes);
    std::vector<Clock::TimePoint> at;
    for (const auto& call : sender.Calls()) at.push_back(call.at);
    std::sort(at.begin(), at.end());
    // However late a worker is, no second ever holds more than the rate's sends (and one for
    // where the span starts).
    const auto interval = std::chrono::duration_cast<Clock::Duration>(std::chrono::duration<double>(1 / c.rate));
    EXPECT_GE(at.back() - at.front(), static_cast<long>(c.rows - 1) * interval - 1ms);
    for (std::size_t i = 0, j = 0; i < at.size(); ++i) {
      while (at[i] - at[j] >= 1s) ++j;
      EXPECT_LE(static_cast<double>(i - j + 1), c.rate + 1);
    }
  }
}

// A gateway that takes at most `perSecond` sends in any second and answers the rest HTTP 429
// with Retry-After: 1, as the sandbox's --max-rate does.
class BusyGateway {
 public:
  BusyGateway(std::size_t perSecond, Clock& clock) : _perSecond(perSecond), _clock(clock) {}
  Exchange operator()(const Row& row) {
    const auto now = _clock.Now();
    std::lock_guard lock(_mutex);
    while (!_taken.empty() && now - _taken.front() >= 1s) _taken.pop_front();
    if (_taken.size() >= _perSecond) {
      ++throttled;
      return Failure(K::HttpStatus, 429, 1s);
    }
    _taken.push_back(now);
    ++accepted[row.row];
    return Answer(Accepted());
  }
  std::mutex _mutex;
  std::map<std::size_t, int> accepted;
  std::size_t throttled = 0;

 private:
  const std::size_t _perSecond;
  Clock& _clock;
  std::deque<Clock::TimePoint> _taken;
};

TEST_P(Engine, TooManyAnswersSlowEveryWorkerAndNoRowIsLostOrSentTwice) {
  const struct {
    const char* name;
    double cap;
  } cases[] = {{"no cap", 0}, {"a cap above what the gateway takes", 500}};
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A gateway slow enough that the journal's commits on a loaded disk still outpace it, so
    // that it is always asked for more than it takes.
    const std::string file = List(120, "busy" + std::to_string(++n) + ".csv");
    Plan plan = PlanFor(file, 8);
    plan.rate = c.cap;
    BusyGateway gateway(20, time);
    ScriptedSender sender([&](const Row& row, int) { return gateway(row); });
    CountingObserver observer;
    const Counts counts = batch::Run(plan, sender, {}, observer);
    EXPECT_EQ(counts.Of(RowState::Sent), 120u);
    EXPECT_EQ(gateway.accepted.size(), 120u);
    for (const auto& [row, times] : gateway.accepted) EXPECT_EQ(times, 1) << row;
    // The rate followed the gateway down, and never above the cap.
    ASSERT_FALSE(observer.rates.empty());
    EXPECT_LT(*std::min_element(observer.rates.begin(), observer.rates.end()), 20.0);
    if (c.cap > 0) {
      EXPECT_LE(*std::max_element(observer.rates.begin(), observer.rates.end()), c.cap);
    }
    // Once it had slowed, few sends were answered "too many".
    EXPECT_LT(gateway.throttled, 120u / 4) << gateway.throttled;
    // The journal kept each of them, with its Retry-After, and the rates the run went through.
    EXPECT_EQ(Events(plan, "kind = 'pause' AND value = 1 AND http_status = 429"),
              static_cast<std::int64_t>(gateway.throttled));
    EXPECT_GT(Events(plan, "kind = 'rate' AND value > 0 AND value < 20"), 0);
  }
}

void SleepDuringARun() {
  testing::VirtualClock clock;
  const ClockThread engine(clock);
  std::this_thread::sleep_for(1ms);
}

TEST(VirtualClockTest, ASleepOnTheRealClockDuringARunFailsTheCase) {
  EXPECT_NONFATAL_FAILURE(SleepDuringARun(), "on the real clock");
}

TEST(VirtualClockTest, TimeMovesOnlyWhenEveryEngineThreadWaits) {
  testing::VirtualClock clock;
  const Clock::TimePoint start = clock.Now();
  std::atomic<bool> busyDone{false};
  std::vector<std::thread> threads;
  {
    ClockThread waiter(clock), busy(clock);
    threads.emplace_back([&, running = std::move(waiter)] { EXPECT_TRUE(clock.WaitFor(10s, {})); });
    threads.emplace_back([&, running = std::move(busy)] {
      // Running (for real time, but no sleep): the other's ten seconds cannot pass meanwhile.
      const auto until = std::chrono::steady_clock::now() + 50ms;
      while (std::chrono::steady_clock::now() < until) EXPECT_EQ(clock.Now(), start);
      busyDone = true;
    });
  }
  for (std::thread& thread : threads) thread.join();
  EXPECT_TRUE(busyDone);
  EXPECT_EQ(clock.Now() - start, 10s);
  StopSource stop;
  stop.RequestStop();
  EXPECT_FALSE(clock.WaitFor(1h, StopToken(stop)));  // a stopped wait moves nothing
  EXPECT_EQ(clock.Now() - start, 10s);
}

TEST(DailyWindow, ReadsHoursAndTellsWhenItOpens) {
  const struct {
    const char* text;
    bool valid;
    int minute;  // of the day, to test
    bool inside;
  } cases[] = {
      {"08:00-20:00", true, 8 * 60, true},       {"08:00-20:00", true, 20 * 60, false},
      {"08:00-20:00", true, 7 * 60 + 59, false}, {"22:00-06:00", true, 23 * 60, true},
      {"22:00-06:00", true, 3 * 60, true},       {"22:00-06:00", true, 12 * 60, false},
      {"00:00-00:00", true, 12 * 60, true},      {"24:00-06:00", false, 0, false},
      {"8:00-20:00", false, 0, false},           {"08:60-20:00", false, 0, false},
      {"08:00 20:00", false, 0, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    const std::optional<DailyWindow> window = ParseDailyWindow(c.text);
    ASSERT_EQ(window.has_value(), c.valid);
    if (!window) continue;
    EXPECT_EQ(window->Contains(c.minute), c.inside);
    EXPECT_EQ(window->Text(), c.text);
  }
}

// A window of local time that holds `clock`'s now (or opens an hour after it), an hour long.
DailyWindow WindowAroundNow(Clock& clock, bool holdsNow) {
  const std::time_t now = std::chrono::system_clock::to_time_t(clock.WallNow());
  std::tm local{};
  localtime_r(&now, &local);
  const int minute = local.tm_hour * 60 + local.tm_min;
  const int start = holdsNow ? minute - 30 : minute + 60;
  return {(start + 1440) % 1440, (start + 60 + 1440) % 1440};
}

TEST_P(Engine, OutsideTheWindowNoWaitLeavesEveryRowPending) {
  const std::string file = List(5);
  Plan plan = PlanFor(file, 2);
  plan.window = WindowAroundNow(time, false);
  plan.noWait = true;
  ScriptedSender sender([](const Row&, int) { return Answer(Accepted()); });
  CountingObserver observer;
  {
    Batch batch(plan, [](const BadRow&) {});
    EXPECT_EQ(batch.Run(sender, {}, observer).Of(RowState::Pending), 5u);
    EXPECT_TRUE(batch.OutsideWindow());
  }
  EXPECT_TRUE(sender.Calls().empty());
  plan.window = WindowAroundNow(time, true);  // the window may change between runs
  Batch batch(plan, [](const BadRow&) {});
  EXPECT_EQ(batch.Run(sender, {}, observer).Of(RowState::Sent), 5u);
  EXPECT_FALSE(batch.OutsideWindow());
}

TEST_P(Engine, AClosedWindowIsWaitedForAndItsRowsStartOnceItOpens) {
  const std::string file = List(5);
  Plan plan = PlanFor(file, 2);
  plan.window = WindowAroundNow(time, false);  // opens within the hour after the next
  const Clock::TimePoint started = time.Now();
  ScriptedSender sender([](const Row&, int) { return Answer(Accepted()); }, &time);
  CountingObserver observer;
  Batch batch(plan, [](const BadRow&) {});
  EXPECT_EQ(batch.Run(sender, {}, observer).Of(RowState::Sent), 5u);
  EXPECT_FALSE(batch.OutsideWindow());
  ASSERT_EQ(sender.Calls().size(), 5u);
  // The window opens 60 minutes after the minute the run started in, at its first second.
  const Clock::Duration waited = sender.Calls().front().at - started;
  EXPECT_GT(waited, 59min);
  EXPECT_LE(waited, 60min);
  const std::time_t sent = std::chrono::system_clock::to_time_t(time.WallNow());
  std::tm local{};
  localtime_r(&sent, &local);
  EXPECT_TRUE(plan.window->Contains(local.tm_hour * 60 + local.tm_min));
}

// The journal keeps the rate and the window as the batch's own: a resume that leaves them to
// it runs at the pace the batch last ran at, and one that gives them keeps the new ones.
TEST_F(SqliteEngine, AResumeKeepsThePaceTheBatchLastRanAt) {
  const DailyWindow closed = WindowAroundNow(time, false);
  const struct Step {
    const char* name;
    std::optional<double> rate;  // empty: left to the journal
    std::optional<std::optional<DailyWindow>> window;
    double rateInForce;
    std::optional<DailyWindow> windowInForce;
  } steps[] = {
      {"made with both", 5, std::optional<DailyWindow>(closed), 5, closed},
      {"a resume without them takes the journal's", std::nullopt, std::nullopt, 5, closed},
      {"a new rate is kept", 0.5, std::nullopt, 0.5, closed},
      {"and taken by the next", std::nullopt, std::nullopt, 0.5, closed},
      {"rate 0 and no window lift them", 0, std::optional<DailyWindow>(), 0, std::nullopt},
      {"and stay lifted", std::nullopt, std::nullopt, 0, std::nullopt},
  };
  const std::string file = List(2);
  for (const Step& step : steps) {
    SCOPED_TRACE(step.name);
    Plan plan = PlanFor(file);
    plan.rate = step.rate.value_or(0);
    plan.rateFromJournal = !step.rate;
    if (step.window) plan.window = *step.window;
    plan.windowFromJournal = !step.window;
    const Batch batch(plan, [](const BadRow&) {});
    EXPECT_EQ(batch.Rate(), step.rateInForce);
    EXPECT_EQ(batch.Window().has_value(), step.windowInForce.has_value());
    if (batch.Window() && step.windowInForce) {
      EXPECT_EQ(batch.Window()->Text(), step.windowInForce->Text());
    }
    EXPECT_EQ(batch.RateFromJournal(), !step.rate);
    EXPECT_EQ(batch.WindowFromJournal(), !step.window);
  }
  // A journal made before it kept either ran at no rate, at any hour.
  Plan plan = PlanFor(file);
  testing::Sql(plan.journal, "DELETE FROM batch WHERE key IN ('rate', 'window')");
  plan.rateFromJournal = plan.windowFromJournal = true;
  const Batch batch(plan, [](const BadRow&) {});
  EXPECT_EQ(batch.Rate(), 0);
  EXPECT_FALSE(batch.Window());
}

TEST_P(Engine, ARowAnsweredTooManyEightTimesInARowIsLeftFailedForTheNextRun) {
  const std::string file = List(1);
  ScriptedSender sender([](const Row&, int) { return Failure(K::HttpStatus, 429); });
  CountingObserver observer;
  const Counts counts = batch::Run(PlanFor(file), sender, {}, observer);
  EXPECT_EQ(counts.Of(RowState::Failed), 1u);
  EXPECT_EQ(sender.Calls().size(), 8u);
  ScriptedSender next([](const Row&, int) { return Answer(Accepted()); });
  EXPECT_EQ(batch::Run(PlanFor(file), next, {}, observer).Of(RowState::Sent), 1u);
}

TEST_F(SqliteEngine, AJournalOfAnotherFileOtherOptionsOrALiveRunIsRefused) {
  const std::string file = List(3);
  const Plan plan = PlanFor(file);
  ScriptedSender sender([](const Row&, int) { return Answer(Accepted()); });
  CountingObserver observer;
  (void)batch::Run(plan, sender, {}, observer);

  Plan otherFile = PlanFor(List(4, "other.csv"));
  otherFile.journal = plan.journal;
  Plan otherSender = plan;
  otherSender.sender = "10009999";
  Plan otherPtp = plan;
  otherPtp.ptp = true;
  const struct {
    const char* name;
    Plan plan;
    const char* says;
  } cases[] = {
      {"another file", otherFile, "belongs to another file"},
      {"another sender", otherSender, "was written with other options"},
      {"point to point", otherPtp, "was written with other options"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    try {
      (void)batch::Run(c.plan, sender, {}, observer);
      ADD_FAILURE() << "not refused";
    } catch (const InputError& error) {
      EXPECT_NE(std::string(error.what()).find(c.says), std::string::npos) << error.what();
    }
  }

  // Another run holds the journal's lock.
  const int lock = ::open((plan.journal + ".lock").c_str(), O_RDWR | O_CLOEXEC);
  ASSERT_GE(lock, 0);
  ASSERT_EQ(::flock(lock, LOCK_EX), 0);
  EXPECT_THROW((void)batch::Run(plan, sender, {}, observer), InputError);
  ::close(lock);
  EXPECT_EQ(sender.Calls().size(), 3u);
}

}  // namespace
}  // namespace zelsms::batch
