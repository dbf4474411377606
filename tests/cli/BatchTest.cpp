// zelsms batch as a script runs it: CSV files of every shape, and the journal's promise
// against the real sandbox and the recording server: a row that was sent is never sent again,
// one that may have been is sent again only when asked, and a crash, Ctrl-C or a gateway
// that stops answering leaves a journal that a second run finishes from.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <poll.h>
#include <pty.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#include <sqlite3.h>

#include <algorithm>
#include <chrono>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <optional>
#include <random>
#include <regex>
#include <sstream>
#include <thread>

#include "ChildProcess.h"
#include "CliFixture.h"
#include "RecordingServer.h"
#include "SandboxProcess.h"
#include "zelsms/FormEncoding.h"

namespace zelsms {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using testing::Environment;
using testing::Finished;
using testing::ScriptedAnswer;

// The sandbox gets this as ZELSMS_SANDBOX_PASSWORD and the client as ZELSMS_PASSWORD, so both
// sides of a run must keep using the same constant.
constexpr const char* kPassword = "S3cret-for-batch-tests";
// The credit the sandbox starts with. Tests subtract one for each part they expect to be charged,
// and it is far above the 3000 rows of the largest list, so running out never disturbs a run.
constexpr int kCredit = 1'000'000;
// The recorder gives this same answer to every request, so rows sent to it share one gateway id.
// Tests that need to tell rows apart look at the request bodies or the journal instead.
constexpr const char* kAccepted = R"({"Status":1,"Id":"1","WarningMessage":"","ZelIds":[700000001]})";

// The journal as another program reads it: state by row id.
std::map<std::string, std::string> JournalStates(const std::string& path) {
  // A journal that is absent, cannot be opened or has no rows table yet gives an empty map, not a
  // failure. WaitForSent depends on this, because it polls while the batch may still be creating
  // the file.
  std::map<std::string, std::string> states;
  sqlite3* db = nullptr;
  // Read-only opening also means that a missing journal is not created by looking at it, which
  // would spoil the tests that expect none or start from a fresh one.
  if (sqlite3_open_v2(path.c_str(), &db, SQLITE_OPEN_READONLY, nullptr) == SQLITE_OK) {
    // The batch may be committing while the test reads. SQLite then waits up to two seconds for
    // the lock; after that the step returns something other than a row and the loop ends with what
    // it has.
    sqlite3_busy_timeout(db, 2000);
    sqlite3_stmt* statement = nullptr;
    if (sqlite3_prepare_v2(db, "SELECT id, state FROM rows", -1, &statement, nullptr) == SQLITE_OK) {
      while (sqlite3_step(statement) == SQLITE_ROW) {
        // The text SQLite returns is valid just until the next step or finalize, so it is copied
        // into strings here. Both columns must be non-null, since a null pointer cannot become a
        // string.
        states[reinterpret_cast<const char*>(sqlite3_column_text(statement, 0))] =
            reinterpret_cast<const char*>(sqlite3_column_text(statement, 1));
      }
    }
    // Finalizing a null statement does nothing, so this line also serves the case where the
    // prepare failed.
    sqlite3_finalize(statement);
  }
  // SQLite may hand back a handle even when the open fails, so the close stands outside the check;
  // on null it does nothing.
  sqlite3_close(db);
  return states;
}

// The gateway's status the journal keeps for row `id`, when it keeps one.
std::optional<int> JournalStatus(const std::string& path, const std::string& id) {
  // Stays empty when the journal cannot be opened, when it has no such row, and when the row's
  // status is NULL. A test that expects an empty status should therefore check the row's state as
  // well.
  std::optional<int> status;
  sqlite3* db = nullptr;
  if (sqlite3_open_v2(path.c_str(), &db, SQLITE_OPEN_READONLY, nullptr) == SQLITE_OK) {
    sqlite3_stmt* statement = nullptr;
    if (sqlite3_prepare_v2(db, "SELECT status FROM rows WHERE id = ?", -1, &statement, nullptr) == SQLITE_OK) {
      // Bound parameters count from 1, while the result columns below count from 0.
      sqlite3_bind_text(statement, 1, id.c_str(), -1, SQLITE_TRANSIENT);
      // The type is checked because sqlite3_column_int turns NULL into 0, and 0 is a status the
      // journal does keep: an answer of {} leaves 0, one that is not JSON leaves NULL.
      if (sqlite3_step(statement) == SQLITE_ROW && sqlite3_column_type(statement, 0) != SQLITE_NULL) {
        status = sqlite3_column_int(statement, 0);
      }
    }
    sqlite3_finalize(statement);
  }
  sqlite3_close(db);
  return status;
}

// A key of the journal's batch table, as another program reads it.
std::optional<std::string> JournalSetting(const std::string& path, const std::string& key) {
  // As with JournalStatus, a missing journal and a missing key both come back empty. Comparing the
  // result with a plain string is then simply false, so a setting that was not recorded fails the
  // expectation.
  std::optional<std::string> value;
  sqlite3* db = nullptr;
  if (sqlite3_open_v2(path.c_str(), &db, SQLITE_OPEN_READONLY, nullptr) == SQLITE_OK) {
    sqlite3_stmt* statement = nullptr;
    if (sqlite3_prepare_v2(db, "SELECT value FROM batch WHERE key = ?", -1, &statement, nullptr) == SQLITE_OK) {
      sqlite3_bind_text(statement, 1, key.c_str(), -1, SQLITE_TRANSIENT);
      if (sqlite3_step(statement) == SQLITE_ROW) value = reinterpret_cast<const char*>(sqlite3_column_text(statement, 0));
    }
    sqlite3_finalize(statement);
  }
  sqlite3_close(db);
  return value;
}

// A window of an hour that opens an hour from now, local time.
std::string ClosedWindow() {
  // The result holds for the hour after the call: a test that uses it must have made its runs
  // before the window opens.
  const std::time_t now = std::time(nullptr);
  std::tm local{};
  localtime_r(&now, &local);
  char window[16];
  // Minutes since midnight, taken modulo a day so that late hours wrap. At 22:30 the start is 1350
  // + 60 = 1410 and the end 1470 % 1440 = 30, which prints as 23:30-00:30, a window that crosses
  // midnight.
  const int start = (local.tm_hour * 60 + local.tm_min + 60) % 1440, end = (start + 60) % 1440;
  std::snprintf(window, sizeof window, "%02d:%02d-%02d:%02d", start / 60, start % 60, end / 60, end % 60);
  return window;
}

// A state that no row is in counts as 0, and so does an empty map from a journal that could not be
// read.
std::size_t CountState(const std::map<std::string, std::string>& states, const std::string& state) {
  return static_cast<std::size_t>(std::count_if(states.begin(), states.end(), [&](const auto& s) { return s.second == state; }));
}

// What the sandbox accepted, from its log: for each caller's id, how many sends took it as
// new and how many as a repeat.
struct Accepted {
  // Both counts start at zero, so an entry that a lookup creates for an id the sandbox never
  // logged reads as never accepted.
  int fresh = 0;
  int repeats = 0;
};
std::map<std::string, Accepted> SandboxAccepted(const std::string& log) {
  std::map<std::string, Accepted> accepted;
  // Just the successful sends of the demo user match. Group 2 is there when the sandbox recognised
  // a repeat, and group 3 is the comma-separated list of the callers' ids in that send.
  static const std::regex line(R"((GroupSms|PtpSms) user=demo tsSuccessful (repeat )?ids=(\S+))");
  for (std::sregex_iterator it(log.begin(), log.end(), line), end; it != end; ++it) {
    std::string ids = (*it)[3];
    // Splits the list at its commas. In "two-1,two-2" the first comma is at 5, giving two-1; the
    // next search finds none and is clamped to the length, 11, giving two-2, and start becomes 12,
    // which ends the loop. Without the clamp, npos + 1 would wrap to 0 and the loop would start
    // over.
    for (std::size_t start = 0, comma = 0; start <= ids.size(); start = comma + 1) {
      comma = std::min(ids.find(',', start), ids.size());
      // The lookup creates the entry the first time an id is seen, so the size of the map is the
      // number of distinct ids accepted.
      Accepted& a = accepted[ids.substr(start, comma - start)];
      ((*it)[2].matched ? a.repeats : a.fresh) += 1;
    }
  }
  return accepted;
}

std::size_t Sends(const std::string& log) {
  // Matches the service's name whatever the outcome, so refused sends are counted too, unlike in
  // SandboxAccepted. A request for several recipients counts once.
  static const std::regex line(R"( (GroupSms|PtpSms) )");
  return static_cast<std::size_t>(std::distance(std::sregex_iterator(log.begin(), log.end(), line), std::sregex_iterator()));
}

// A list of `rows` rows with ids r1, r2, ...
std::string List(std::size_t rows) {
  // Adding r to 1000000 keeps each number at eleven digits: row 1 is 09121000001. Row r stands on
  // line r + 1 of the file, after the header.
  std::string csv = "to,message,id\n";
  for (std::size_t r = 1; r <= rows; ++r) csv += "0912" + std::to_string(1000000 + r) + ",reminder " + std::to_string(r) + ",r" + std::to_string(r) + "\n";
  return csv;
}

class Batch : public testing::CliFixture {
 protected:
  Batch() : CliFixture("batch", kPassword) {}

  Finished Zelsms(const std::vector<std::string>& arguments, const std::string& gateway) const {
    return CliFixture::Zelsms(arguments, Account(gateway), {}, std::chrono::seconds(120));
  }
  Finished Zelsms(const std::vector<std::string>& arguments) const { return Zelsms(arguments, sandbox.BaseUrl()); }

  // A failed command gives -1, which equals none of the credits the tests expect, so it shows up
  // as a mismatch.
  int Credit() const {
    const Finished credit = Zelsms({"credit"});
    return credit.status == 0 ? std::stoi(credit.out) : -1;
  }

  // Waits (bounded) until the journal holds at least `count` sent rows.
  static bool WaitForSent(const std::string& journal, std::size_t count) {
    // The steady clock keeps the limit right when the system time is changed during the wait.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (std::chrono::steady_clock::now() < deadline) {
      // The run goes on while this polls, so when it returns true more than `count` rows may be
      // sent already. Callers must not take `count` as the exact number at the moment of their
      // signal.
      if (fs::exists(journal) && CountState(JournalStates(journal), "sent") >= count) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    // Callers assert on the result: signalling a run that never got this far would test nothing.
    return false;
  }

  // Starts with exactly kCredit, which is what lets the tests compute the credit left from the
  // number of parts sent.
  testing::SandboxProcess sandbox{{"--keep-alive", "--credit", std::to_string(kCredit), "--deliver-after", "600"},
                                  {{"ZELSMS_SANDBOX_PASSWORD", kPassword}}};
  // Queued answers are used up first and the default serves what follows. Its list of requests
  // grows through the whole test, so a test with several runs compares against the count before
  // each one.
  testing::RecordingServer recorder;
};

// Each shape goes through a whole run, and the text is checked in the request the gateway
// received, so both the reading of the CSV and the encoding of the form are covered. A file with
// just a header is a success that sends nothing.
TEST_F(Batch, ReadsEveryShapeOfCsvAndSendsTheTextsAsWritten) {
  const struct {
    const char* name;
    std::string csv;
    // An empty list means that the run must succeed without a single request.
    std::vector<std::string> messages;  // as the gateway must receive them, in order
  } files[] = {
      {"quotes", "to,message\n09120000001,\"a, b\"\n09120000002,\"say \"\"hi\"\"\"\n", {"a, b", "say \"hi\""}},
      {"line breaks", "to,message\n09120000001,\"one\ntwo\"\n09120000002,\"three\r\nfour\"\n", {"one\ntwo", "three\r\nfour"}},
      {"persian", "to,message\n09120000001,سلام دنیا\n", {"سلام دنیا"}},
      {"spreadsheet: BOM, CRLF, columns in any order, one unknown",
       "\xEF\xBB\xBFmessage,name,to\r\nhello,Ali,09120000001\r\n", {"hello"}},
      {"no line break at the end", "to,message\n09120000001,last", {"last"}},
      {"header only", "to,message\n", {}},
  };
  recorder.SetDefault(ScriptedAnswer::Reply(200, kAccepted));
  // How many requests the earlier files caused, and so the index of this file's first one.
  std::size_t seen = 0;
  for (const auto& file : files) {
    SCOPED_TRACE(file.name);
    const std::string path = Write("list.csv", file.csv);
    // The same path serves every shape, and a journal left by the previous one would make the
    // program refuse the new text as another file.
    fs::remove(path + ".journal");
    // One worker sends the rows in the order of the file, which lets message i be looked for in
    // request seen + i.
    const Finished run = Zelsms({"batch", path, "--sender", "10001234", "--parallel", "1", "--json"}, recorder.BaseUrl());
    EXPECT_EQ(run.status, 0) << run.err;
    EXPECT_EQ(json::parse(run.out)["sent"], file.messages.size()) << run.out;
    const auto requests = recorder.Requests();
    ASSERT_EQ(requests.size(), seen + file.messages.size());
    for (std::size_t i = 0; i < file.messages.size(); ++i) {
      // The search is for the encoded text, so a quote, comma, CRLF or Persian letter changed on
      // the way would not be found.
      EXPECT_NE(requests[seen + i].body.find("message=" + FormEncode(file.messages[i])), std::string::npos)
          << requests[seen + i].body;
    }
    seen = requests.size();
  }
}

TEST_F(Batch, ABadFileIsNamedByLineAndNothingIsSent) {
  const struct {
    const char* name;
    std::string csv;
    std::string error;
  } files[] = {
      {"empty", "", "is empty"},
      {"no message column", "to,text\n09120000001,hi\n", "has no column message"},
      {"bad date, after a record over two lines", "to,message,at\n09120000001,\"two\nlines\",\n09120000002,x,2026-13-01\n",
       "line 4: the at \"2026-13-01\" is not a date"},
      {"no to", "to,message\n09120000001,a\n,b\n", "line 3: no to"},
      {"invalid UTF-8", "to,message\n09120000001,caf\xE9\n", "line 2: the message is not UTF-8"},
      {"a NUL byte", std::string("to,message\n09120000001,nul\0here\n", 32), "line 2: the message holds a NUL character"},
      {"an id twice", "to,message,id\n09120000001,a,x\n09120000002,b,x\n", "line 3: the id \"x\" is on an earlier row too"},
      {"a quote not closed", "to,message\n09120000001,\"open\n", "not CSV"},
  };
  for (const auto& file : files) {
    SCOPED_TRACE(file.name);
    const std::string path = Write("bad.csv", file.csv);
    const Finished run = Zelsms({"batch", path, "--sender", "10001234"}, recorder.BaseUrl());
    EXPECT_EQ(run.status, 2);
    EXPECT_NE(run.err.find(file.error), std::string::npos) << run.err;
  }
  EXPECT_EQ(recorder.Requests().size(), 0u);

  // --skip-bad sends the good rows and names the bad ones.
  recorder.SetDefault(ScriptedAnswer::Reply(200, kAccepted));
  const std::string path = Write("some-bad.csv", "to,message\n09120000001,a\n,b\n09120000003,c\n");
  const Finished run = Zelsms({"batch", path, "--sender", "10001234", "--skip-bad", "--json"}, recorder.BaseUrl());
  EXPECT_EQ(run.status, 0) << run.err;
  EXPECT_NE(run.err.find("line 3: no to"), std::string::npos) << run.err;
  EXPECT_EQ(json::parse(run.out)["sent"], 2);
}

TEST_F(Batch, NotNowAnswersAreDeferredAndSentByTheNextRun) {
  // The first two answers concern the row at hand, so each of the three rows is tried and
  // deferred. Lack of credit would meet the other rows as well: one row is deferred, the run
  // stops, and the two it never started stay pending.
  const struct {
    const char* name;
    const char* answer;
    std::size_t deferred, pending;
    const char* says;
  } cases[] = {
      {"ForbiddenHours", R"({"Status":4,"Id":"","ZelIds":[]})", 3, 0, "3 rows were not sent"},
      {"SiteUpdating", R"({"Status":15,"Id":"","ZelIds":[]})", 3, 0, "3 rows were not sent"},
      {"InsufficientCredit", R"({"Status":3,"Id":"","ZelIds":[]})", 1, 2, "no more rows were started"},
  };
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string path = Write("later" + std::to_string(++n) + ".csv", List(3));
    recorder.SetDefault(ScriptedAnswer::Reply(200, c.answer));
    // Earlier cases have left requests in the recorder, so what this case adds is counted from
    // here.
    const std::size_t before = recorder.Requests().size();
    const Finished first = Zelsms({"batch", path, "--sender", "10001234", "--parallel", "1", "--deferred-wait", "0",
                                   "--json"},
                                  recorder.BaseUrl());
    EXPECT_EQ(first.status, 3) << first.err;
    const json summary = json::parse(first.out);
    EXPECT_EQ(summary["deferred"], c.deferred) << first.out;
    EXPECT_EQ(summary["pending"], c.pending) << first.out;
    EXPECT_EQ(summary["refused"], 0) << first.out;
    EXPECT_NE(first.err.find(c.says), std::string::npos) << first.err;
    // Each deferred row was asked about once and the pending ones not at all, so the requests
    // added equal the deferred rows: 3, 3 and 1.
    EXPECT_EQ(recorder.Requests().size(), before + c.deferred);

    recorder.SetDefault(ScriptedAnswer::Reply(200, kAccepted));
    // No --sender is given here, since the journal has it. Deferred and pending rows are both
    // picked up without any option, in contrast to unknown rows, which wait for --resend-unknown.
    const Finished next = Zelsms({"batch", path, "--json"}, recorder.BaseUrl());
    EXPECT_EQ(next.status, 0) << next.err;
    EXPECT_EQ(json::parse(next.out)["sent"], 3);
    // Three more requests, one for each row: 3 + 3 for the first two answers, 1 + 3 for the lack
    // of credit.
    EXPECT_EQ(recorder.Requests().size(), before + c.deferred + 3);
  }
}

// The gateway answers a wrong password in place of every send: it took nothing, and every
// other row would be answered the same, so the run stops there and leaves all of them to a
// run with the right one.
TEST_F(Batch, AWrongPasswordStopsTheRunAndLeavesEveryRowPending) {
  const struct {
    const char* name;
    std::vector<std::string> extra;
  } cases[] = {{"sending", {}}, {"sending, then tracking", {"--track"}}};
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string path = Write("wrong-password" + std::to_string(++n) + ".csv", List(8));
    Environment wrong = Account(sandbox.BaseUrl());
    wrong.back().second = "not the password";
    std::vector<std::string> arguments{"batch", path, "--sender", "10001234", "--parallel", "2", "--json"};
    arguments.insert(arguments.end(), c.extra.begin(), c.extra.end());
    const std::size_t before = Sends(sandbox.Log());
    const Finished first = CliFixture::Zelsms(arguments, wrong, {}, std::chrono::seconds(120));
    EXPECT_EQ(first.status, 4) << first.err;
    EXPECT_NE(first.err.find("zelsms: Invalid username or password: the gateway refused the user name or password"),
              std::string::npos)
        << first.err;
    EXPECT_EQ(first.err.find("unknown:"), std::string::npos) << first.err;
    EXPECT_EQ(first.err.find("asked about"), std::string::npos) << first.err;  // no tracking
    const json summary = json::parse(first.out);
    EXPECT_EQ(summary["pending"], 8) << first.out;
    EXPECT_EQ(summary["unknown"], 0) << first.out;
    EXPECT_EQ(CountState(JournalStates(path + ".journal"), "pending"), 8u);
    // No row started after the first refusal: at most the two already in flight were asked.
    EXPECT_LE(Sends(sandbox.Log()) - before, 2u) << sandbox.Log();

    const Finished next = Zelsms({"batch", path, "--json"});
    EXPECT_EQ(next.status, 0) << next.err;
    EXPECT_EQ(json::parse(next.out)["sent"], 8) << next.out;
  }
}

// A pause the gateway asks for is said, with its length, once; one longer than a run waits is
// said to be so.
TEST_F(Batch, APauseTheGatewayAsksForIsToldWithItsLength) {
  const std::string path = Write("paused.csv", List(2));
  recorder.Enqueue(ScriptedAnswer::Reply(429, "Too many requests", "Retry-After: 1\r\n"));
  recorder.SetDefault(ScriptedAnswer::Reply(200, kAccepted));
  const Finished run = Zelsms({"batch", path, "--sender", "10001234", "--parallel", "1"}, recorder.BaseUrl());
  EXPECT_EQ(run.status, 0) << run.err;
  const std::string told = "zelsms: the gateway asked to wait 1s (HTTP 429, Retry-After): every worker pauses for 1s\n";
  const std::size_t at = run.err.find(told);
  EXPECT_NE(at, std::string::npos) << run.err;
  EXPECT_EQ(run.err.find(told, at + 1), std::string::npos) << run.err;

  // The run waits a minute, not the day asked for: stopped during it.
  const std::string longer = Write("paused-long.csv", List(3));
  recorder.Enqueue(ScriptedAnswer::Reply(503, "Service Unavailable", "Retry-After: 100000\r\n"));
  testing::BackgroundProgram batch(ZELSMS_CLI_PATH, {"batch", longer, "--sender", "10001234", "--parallel", "1"},
                                   Account(recorder.BaseUrl()));
  const std::string beyond = "zelsms: the gateway asked to wait 1d 3h 47m (HTTP 503, Retry-After), longer than a run "
                             "pauses: every worker pauses for 1m\n";
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  while (batch.ErrorSoFar().find(beyond) == std::string::npos && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  EXPECT_NE(batch.ErrorSoFar().find(beyond), std::string::npos) << batch.ErrorSoFar();
  batch.Signal(SIGTERM);
  const Finished stopped = batch.Wait(std::chrono::seconds(30));
  EXPECT_EQ(stopped.status, 130) << stopped.err;
}

TEST_F(Batch, ExcludedNumbersAreNeverSentToAndCountAsDone) {
  const std::string path = Write("campaign.csv",
                                 "to,message,id\n09120000001,a,a\n\"09120000002,+989120000003\",b,b\n09120000004,c,c\n");
  const std::string stop = Write("stop.txt", "+989120000001\n0912 000 0003\n");
  recorder.SetDefault(ScriptedAnswer::Reply(200, kAccepted));
  const Finished run = Zelsms({"batch", path, "--sender", "10001234", "--exclude", stop, "--region", "IR", "--numbers",
                               "national", "--parallel", "1", "--json"},
                              recorder.BaseUrl());
  EXPECT_EQ(run.status, 0) << run.err;
  const json summary = json::parse(run.out);
  EXPECT_EQ(summary["sent"], 2) << run.out;
  EXPECT_EQ(summary["excluded"], 1) << run.out;
  const auto requests = recorder.Requests();
  ASSERT_EQ(requests.size(), 2u);
  EXPECT_NE(requests[0].body.find("numbers=09120000002&"), std::string::npos) << requests[0].body;
  EXPECT_NE(requests[0].body.find("yourMessageIds=b-1&"), std::string::npos) << requests[0].body;
  const Finished report = Zelsms({"batch-report", path + ".journal", "--csv"});
  // A number an exclusion list dropped is listed as dropped, and not as a recipient too.
  EXPECT_NE(report.out.find(R"(3,"b","09120000002",sent,tsSuccessful,)"), std::string::npos) << report.out;
  EXPECT_NE(report.out.find(R"(,"09120000003")"), std::string::npos) << report.out;
  EXPECT_NE(report.out.find(R"(2,"a","",excluded,)"), std::string::npos) << report.out;
  EXPECT_NE(report.out.find(R"(,"09120000001")"), std::string::npos) << report.out;

  // Outside --window with --no-wait: nothing is started, and the rows stay pending.
  const std::time_t now = std::time(nullptr);
  std::tm local{};
  localtime_r(&now, &local);
  char window[16];
  const int start = (local.tm_hour * 60 + local.tm_min + 60) % 1440, end = (start + 60) % 1440;
  std::snprintf(window, sizeof window, "%02d:%02d-%02d:%02d", start / 60, start % 60, end / 60, end % 60);
  const Finished closed = Zelsms({"batch", Write("later.csv", List(2)), "--sender", "10001234", "--window", window,
                                  "--no-wait", "--json"},
                                 recorder.BaseUrl());
  EXPECT_EQ(closed.status, 3) << closed.err;
  EXPECT_EQ(json::parse(closed.out)["pending"], 2) << closed.out;
  EXPECT_NE(closed.err.find("outside --window"), std::string::npos) << closed.err;
  EXPECT_EQ(recorder.Requests().size(), 2u);
}

TEST_F(Batch, DryRunCountsPartsAndCreditAndSendsNothing) {
  const std::string long70 = std::string(70, 'x') + "س";  // UCS-2, 71 characters: two parts
  // The second row has two recipients, so its parts count double in the totals below.
  const std::string path = Write("list.csv", "to,message\n09120000001,hi\n\"09120000002,09120000003\"," + long70 + "\n");
  const Finished run = Zelsms({"batch", path, "--sender", "10001234", "--dry-run", "--json"});
  ASSERT_EQ(run.status, 0) << run.err;
  // The first row is one part; the second is two segments for each of two recipients, 4, so the
  // total is 5. The whole object is compared, so adding or renaming a key of the summary has to be
  // matched here.
  EXPECT_EQ(json::parse(run.out), json::parse(R"({"dryRun":true,"rows":2,"bad":0,"parts":5,"credit":5,
      "costliest":{"line":3,"parts":4,"segments":2,"encoding":"UCS-2"},"excluded":0,"dropped":0,"repeated":0,
      "notDigitsOnly":{"recipients":0,"line":0},
      "first":[{"line":2,"to":"09120000001","parts":1,"message":"hi"},
               {"line":3,"to":"09120000002,09120000003","parts":4,"message":")" + long70 + R"("}]})"));
  EXPECT_EQ(Sends(sandbox.Log()), 0u);
  // A journal left by a dry run would bind the real run that follows to its options.
  EXPECT_FALSE(fs::exists(path + ".journal"));
}

TEST_F(Batch, ATemplateMakesEachRowsMessage) {
  const std::string path = Write("people.csv", "to,name,time\n09120000001,Ali,10:00\n09120000002,رضا,11:30\n");
  // Doubled braces stand for literal ones: {{{{ok}} must come out as {{ok}}, while {{name}} and
  // {{time}} are filled from the columns.
  const std::string text = Write("reminder.txt", "Dear {{name}}, your visit is at {{time}} {{{{ok}}\n");
  const Finished dry = Zelsms({"batch", path, "--sender", "10001234", "--template", text, "--dry-run"});
  ASSERT_EQ(dry.status, 0) << dry.err;
  EXPECT_NE(dry.out.find("costliest line 2: 1 part a recipient, 1 in all (GSM-7)"), std::string::npos) << dry.out;
  EXPECT_NE(dry.out.find("UCS-2   1 row whose values turned the GSM-7 template into UCS-2 (line 3)"), std::string::npos)
      << dry.out;

  recorder.SetDefault(ScriptedAnswer::Reply(200, kAccepted));
  const Finished run = Zelsms({"batch", path, "--sender", "10001234", "--template", text, "--parallel", "1", "--json"},
                              recorder.BaseUrl());
  ASSERT_EQ(run.status, 0) << run.err;
  const auto requests = recorder.Requests();
  ASSERT_EQ(requests.size(), 2u);
  // The template file's last line break is no part of the text.
  const std::string last = "message=" + FormEncode("Dear Ali, your visit is at 10:00 {{ok}}");
  // The subtraction below is unsigned, so a body shorter than the expected text has to stop the
  // test here.
  ASSERT_GE(requests[0].body.size(), last.size());
  // The message is the last field of the body, so comparing the end also catches a line break sent
  // after the text. A plain search would find the text and miss it.
  EXPECT_EQ(requests[0].body.substr(requests[0].body.size() - last.size()), last) << requests[0].body;
  EXPECT_NE(requests[1].body.find("message=" + FormEncode("Dear رضا, your visit is at 11:30 {{ok}}")), std::string::npos);

  // A journal of its own keeps the one from the run above out of play, so that the refusal can be
  // traced to the unknown placeholder.
  const Finished unknown = Zelsms({"batch", path, "--sender", "10001234", "--template", Write("t.txt", "Hi {{nick}}"),
                                   "--journal", home + "/other.journal"},
                                  recorder.BaseUrl());
  EXPECT_EQ(unknown.status, 2);
  EXPECT_NE(unknown.err.find("line 2: the template's {{nick}} names no column of the file"), std::string::npos)
      << unknown.err;
  EXPECT_EQ(recorder.Requests().size(), 2u);
}

TEST_F(Batch, ATemplateWithAByteOrderMarkSendsItsTextWithout) {
  // 118 characters of GSM-7: one part, where U+FEFF before them would make two of UCS-2.
  const std::string body = "Dear {{name}}, " + std::string(103, 'x');
  const std::string path = Write("people.csv", "to,name\n09120000001,Ali\n");
  // The text has an end to lose as well as a start: neither the mark nor the closing CRLF may
  // appear in the message checked below.
  const std::string text = Write("bom.txt", "\xEF\xBB\xBF" + body + "\r\n");
  const Finished dry = Zelsms({"--json", "batch", path, "--sender", "10001234", "--template", text, "--dry-run"});
  ASSERT_EQ(dry.status, 0) << dry.err;
  const json checked = json::parse(dry.out);
  // For Ali the text is 10 + 103 = 113 characters, within the 160 of a single GSM-7 part. With the
  // mark it would be 114 characters of UCS-2, beyond the 70 of a single part.
  EXPECT_EQ(checked["parts"], 1) << dry.out;
  EXPECT_EQ(checked["costliest"]["encoding"], "GSM-7") << dry.out;
  EXPECT_EQ(checked["first"][0]["message"], "Dear Ali, " + std::string(103, 'x')) << dry.out;
  // A placeholder's byte is counted from 1, the mark not among them.
  const Finished open = Zelsms({"batch", path, "--sender", "10001234", "--template", Write("open.txt", "\xEF\xBB\xBF" "ab{{c"),
                                "--dry-run"});
  EXPECT_EQ(open.status, 2);
  // Without the mark the text is ab{{c: a is byte 1, b is byte 2 and the braces that are never
  // closed start at byte 3. Counting the mark's three bytes would give 6.
  EXPECT_NE(open.err.find("(at byte 3)"), std::string::npos) << open.err;
}

TEST_F(Batch, ADryRunShowsItsFirstRowsAsTheyWillBeSent) {
  const std::string path = Write("people.csv",
                                 "to,name\n\"09120000001,+989120000001,0912 000 0002\",Ali\n09120000009,Sara\n"
                                 "0912 000 0003,\"Reza\nJr\"\n09120000004,Mina\n");
  const std::string text = Write("t.txt", "Hi {{name}}");
  const std::string stop = Write("stop.txt", "09120000002\n09120000009\n");
  const struct {
    const char* name;
    std::vector<std::string> arguments;
    std::vector<std::string> says;     // on standard output
    std::vector<std::string> saysNot;  // on standard output
    bool warns;                        // of numbers with more than digits, on standard error
  } cases[] = {
      {"as written", {}, {"line 2 to 09120000001,+989120000001,0912 000 0002, 3 parts:\n  Hi Ali\n",
                          "line 4 to 0912 000 0003, 1 part:\n  Hi Reza\n  Jr\n"}, {"line 5", "repeats"}, true},
      {"a region: international digits, a repeat apart from the excluded",
       {"--region", "IR", "--exclude", stop},
       {"line 2 to 989120000001, 1 part:\n  Hi Ali\n", "line 3 to nobody (every recipient excluded), 0 parts:",
        "excluded 1 row (every recipient), 2 recipients dropped in all by the exclusion lists",
        "repeats  1 recipient given again in the same row, sent once"},
       {}, false},
      {"a region, national", {"--region", "IR", "--numbers", "national"},
       {"line 2 to 09120000001,09120000002, 2 parts:", "line 4 to 09120000003, 1 part:"}, {}, false},
      {"a region, as written", {"--region", "IR", "--numbers", "as-written"},
       {"line 2 to 09120000001,0912 000 0002, 2 parts:"}, {}, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<std::string> arguments = {"batch", path, "--sender", "10001234", "--template", text, "--dry-run"};
    arguments.insert(arguments.end(), c.arguments.begin(), c.arguments.end());
    const Finished dry = Zelsms(arguments);
    ASSERT_EQ(dry.status, 0) << dry.err;
    for (const std::string& said : c.says) EXPECT_NE(dry.out.find(said), std::string::npos) << said << "\n" << dry.out;
    for (const std::string& said : c.saysNot) EXPECT_EQ(dry.out.find(said), std::string::npos) << said << "\n" << dry.out;
    // International and national forms are digits alone, so there is nothing to warn about.
    // As-written keeps spaces and plus signs, with a region or without.
    EXPECT_EQ(dry.err.find("warning: ") != std::string::npos, c.warns) << dry.err;
    if (c.warns) {
      // In the as-written case with a region the single plus is on the repeat that gets dropped,
      // and the warning names it all the same.
      EXPECT_NE(dry.err.find("(a space, a +; the first on line 2)"), std::string::npos) << dry.err;
    }
  }
  const Finished counted = Zelsms({"--json", "batch", path, "--sender", "10001234", "--template", text, "--region", "IR",
                                   "--exclude", stop, "--dry-run"});
  ASSERT_EQ(counted.status, 0) << counted.err;
  const json checked = json::parse(counted.out);
  EXPECT_EQ(checked["dropped"], 2) << counted.out;
  EXPECT_EQ(checked["repeated"], 1) << counted.out;
  EXPECT_EQ(checked["excluded"], 1) << counted.out;
  EXPECT_EQ(checked["first"].size(), 3u) << counted.out;
  EXPECT_EQ(Sends(sandbox.Log()), 0u);
}

TEST_F(Batch, RepeatsAreReportedApartFromExclusions) {
  const std::string path = Write("people.csv", "to,message,id\n\"09125000080,+989125000080,09120000009\",a,a\n");
  const std::string stop = Write("stop.txt", "09120000009\n");
  const struct {
    const char* numbers;
    const char* to;  // the row's places as kept: the last is excluded
  } cases[] = {
      {"international", "989125000080,989125000080,989120000009"},
      {"national", "09125000080,09125000080,09120000009"},
      {"as-written", "09125000080,09125000080,09120000009"},  // a repeat in its number's first form
  };
  recorder.SetDefault(ScriptedAnswer::Reply(200, kAccepted));
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.numbers);
    const std::string journal = home + "/repeats" + std::to_string(++n) + ".journal";
    const Finished run = Zelsms({"batch", path, "--sender", "10001234", "--region", "IR", "--numbers", c.numbers,
                                 "--exclude", stop, "--journal", journal},
                                recorder.BaseUrl());
    EXPECT_EQ(run.status, 0) << run.err;
    const Finished report = Zelsms({"batch-report", journal, "--csv"});
    const std::string excluded = std::string(c.to).substr(std::string(c.to).rfind(',') + 1);
    const std::string repeated = std::string(c.to).substr(0, std::string(c.to).find(','));
    // Its recipients without the excluded one, a repeat in its place.
    const std::string to = std::string(c.to).substr(0, std::string(c.to).rfind(','));
    EXPECT_NE(report.out.find(std::string("2,\"a\",\"") + to + "\",sent,"), std::string::npos) << report.out;
    EXPECT_NE(report.out.find(",\"" + excluded + "\",\"" + repeated + "\","), std::string::npos) << report.out;
  }
  EXPECT_EQ(recorder.Requests().size(), 3u);
}

// The campaign of docs/campaigns.md (the README links to it), its files and its commands as
// the page writes them, against the sandbox: every number goes in a form the gateway takes.
TEST_F(Batch, TheReadmesCampaignRunsAsWritten) {
  std::ifstream in(ZELSMS_CAMPAIGNS_PAGE);
  std::string readme((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  const std::size_t section = readme.find("# Campaigns");
  // Should the page lose its heading, the test stops here and does not go on to parse nothing.
  ASSERT_NE(section, std::string::npos);
  std::map<std::string, std::string> files;  // name: text, from "    name:" to a blank line
  std::vector<std::string> commands;
  // The section ends at its first list item. If the page has none, the length becomes huge and
  // substr takes the rest of the text.
  std::istringstream lines(readme.substr(section, readme.find("\n- ", section) - section));
  std::string line, file;
  while (std::getline(lines, line)) {
    // Lines indented by four spaces are the page's code blocks. Anything else, a blank line
    // included, ends the file being collected, so a later block is not appended to it.
    if (line.rfind("    ", 0) != 0) {
      file.clear();
      continue;
    }
    line.erase(0, 4);
    // The order of the checks matters: a command is recognised first, then a "name:" line without
    // spaces, and just what is left counts as a file's content. A content line that looks like
    // either would be taken for it.
    if (line.rfind("zelsms ", 0) == 0) {
      commands.push_back(line);
    } else if (!line.empty() && line.back() == ':' && line.find(' ') == std::string::npos) {
      file = line.substr(0, line.size() - 1);
      // Creates the entry at once, so that a file shown with no lines is still written, as an
      // empty one.
      files[file];
    } else if (!file.empty()) {
      files[file] += line + "\n";
    }
  }
  // These counts guard the parser: if the page changes its layout so that a file or command is no
  // longer recognised, the test fails here and not by quietly running less.
  ASSERT_EQ(files.size(), 3u);
  ASSERT_EQ(commands.size(), 2u);
  for (const auto& [name, text] : files) Write(name, text);
  std::vector<Finished> runs;
  for (const std::string& command : commands) {
    SCOPED_TRACE(command);
    std::istringstream words(command.substr(std::string("zelsms ").size()));
    std::vector<std::string> arguments;
    // Words are split at white space with no shell quoting, so the page's commands must not need
    // any. A word that is the name of one of the files becomes its path in the test's directory,
    // since the page runs the commands beside them.
    for (std::string word; words >> word;) arguments.push_back(files.count(word) ? home + "/" + word : word);
    runs.push_back(Zelsms(arguments));
    EXPECT_EQ(runs.back().status, 0) << runs.back().err;
    // A warning would mean that the page teaches numbers in a form that is not digits alone, even
    // if the sandbox took them.
    EXPECT_EQ(runs.back().err.find("warning"), std::string::npos) << runs.back().err;
  }
  EXPECT_NE(runs[0].out.find("repeats  1 recipient"), std::string::npos) << runs[0].out;
  EXPECT_NE(runs[1].out.find("sent     3"), std::string::npos) << runs[1].out;
  const std::map<std::string, Accepted> accepted = SandboxAccepted(sandbox.Log());
  // Three ids for three messages, to match the summary's count: the repeated recipient got no
  // second message.
  EXPECT_EQ(accepted.size(), 3u) << sandbox.Log();
  EXPECT_EQ(sandbox.Log().find("ReceptionNumberIsIncorrect"), std::string::npos) << sandbox.Log();
}

TEST_F(Batch, NumbersGoInTheFormTheJournalRecorded) {
  const std::string path = Write("people.csv", "to,message\n09120000001,a\n0912 000 0002,b\n");
  // Made as-written, as journals were before numbers went international by default.
  const Finished first = Zelsms({"batch", path, "--sender", "10001234", "--region", "IR", "--numbers", "as-written",
                                 "--journal", home + "/old.journal"},
                                testing::ClosedPortUrl());
  // No gateway listens there, so both rows fail and stay to be sent, while the journal is made
  // with the form given. That is how the cases below get a journal of as-written numbers with rows
  // left in it.
  EXPECT_EQ(first.status, 3) << first.err;
  // The order matters: the refused case must leave the rows unsent, so that the next one can send
  // both.
  const struct {
    const char* name;
    std::vector<std::string> arguments;
    int status;
    const char* says;
  } cases[] = {
      {"another form is refused", {"--numbers", "national"}, 2, "with --region IR and --numbers as-written"},
      {"the same, given", {"--numbers", "as-written"}, 0, "sent     2"},
  };
  recorder.SetDefault(ScriptedAnswer::Reply(200, kAccepted));
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Neither --sender nor --region is repeated, as both come from the journal.
    std::vector<std::string> arguments = {"batch", path, "--journal", home + "/old.journal", "--parallel", "1"};
    arguments.insert(arguments.end(), c.arguments.begin(), c.arguments.end());
    const Finished run = Zelsms(arguments, recorder.BaseUrl());
    EXPECT_EQ(run.status, c.status) << run.err;
    EXPECT_NE((run.out + run.err).find(c.says), std::string::npos) << run.out << run.err;
  }
  const auto requests = recorder.Requests();
  // Both belong to the second case; the refused one added none.
  ASSERT_EQ(requests.size(), 2u);
  // The spaces go out as they stand in the list, encoded, because that is the form the journal
  // recorded.
  EXPECT_NE(requests[1].body.find("numbers=" + FormEncode("0912 000 0002") + "&"), std::string::npos) << requests[1].body;
  EXPECT_EQ(JournalSetting(home + "/old.journal", "numbers"), "as-written");
  // A new journal with a region records the form its numbers went in.
  const Finished fresh = Zelsms({"batch", path, "--region", "IR", "--sender", "10001234", "--parallel", "1"},
                                recorder.BaseUrl());
  EXPECT_EQ(fresh.status, 0) << fresh.err;
  // No --numbers was given, so this is the default when there is a region. The run uses the
  // journal beside the list, apart from old.journal.
  EXPECT_EQ(JournalSetting(path + ".journal", "numbers"), "international");
  ASSERT_EQ(recorder.Requests().size(), 4u);
  // Index 3 is the second row of this run, after two requests from the old journal. Its 0912 000
  // 0002 now goes as 989120000002.
  EXPECT_NE(recorder.Requests()[3].body.find("numbers=989120000002&"), std::string::npos) << recorder.Requests()[3].body;
}

// The hint to run the batch again needs no options: the journal keeps the window and the
// rate the batch ran with, until a run gives others.
TEST_F(Batch, AResumeRunsAtThePaceTheJournalKeeps) {
  const std::string path = Write("list.csv", List(2));
  const std::string journal = path + ".journal";
  // Worked out once, so that every step compares with the same text even if the minute changes in
  // between.
  const std::string closed = ClosedWindow();
  recorder.SetDefault(ScriptedAnswer::Reply(200, kAccepted));
  // Each step runs on the journal the step before left, so the order cannot be changed. Both rows
  // go out in the third step, when the window is lifted; the last two have nothing to send and
  // show that the rate is still recorded and kept.
  const struct {
    const char* name;
    std::vector<std::string> arguments;
    int status;
    std::size_t requests;  // so far
    const char* rate;      // as the journal keeps it
    std::string window;
    std::string says;  // on standard error; empty: nothing of the journal's pace
  } steps[] = {
      {"the first run", {"--sender", "10001234", "--rate", "5", "--window", closed, "--no-wait"}, 3, 0, "5", closed, ""},
      // The hint's command itself would wait for the window, as the first run would have.
      {"the hint's command", {"--no-wait"}, 3, 0, "5", closed, "--rate 5 and --window " + closed + " from the journal"},
      {"a window given is kept", {"--window", "always"}, 0, 2, "5", "always", "--rate 5 from the journal"},
      {"rate 0 lifts the rate", {"--rate", "0"}, 0, 2, "0", "always", ""},
      {"and it stays lifted", {}, 0, 2, "0", "always", ""},
  };
  for (const auto& step : steps) {
    SCOPED_TRACE(step.name);
    std::vector<std::string> arguments = {"batch", path};
    arguments.insert(arguments.end(), step.arguments.begin(), step.arguments.end());
    const Finished run = Zelsms(arguments, recorder.BaseUrl());
    EXPECT_EQ(run.status, step.status) << run.err;
    EXPECT_EQ(recorder.Requests().size(), step.requests);
    EXPECT_EQ(JournalSetting(journal, "rate"), step.rate);
    EXPECT_EQ(JournalSetting(journal, "window"), step.window);
    // A setting given on the command line is not announced as the journal's. In the third step the
    // window was given, so just the rate is named.
    if (step.says.empty()) {
      EXPECT_EQ(run.err.find("from the journal"), std::string::npos) << run.err;
    } else {
      EXPECT_NE(run.err.find(step.says), std::string::npos) << run.err;
    }
    // Status 3 means that rows are left, and then the message has to give both the reason and the
    // command that finishes them.
    if (step.status == 3) {
      EXPECT_NE(run.err.find("outside --window " + closed), std::string::npos) << run.err;
      EXPECT_NE(run.err.find("run `zelsms batch " + path + "` again"), std::string::npos) << run.err;
    }
  }
}

// The rows were sent whatever the tracking met: the summary says so, and what the gateway
// answered is never taken for a usage error.
TEST_F(Batch, TrackingThatFailsStillPrintsWhatWasSent) {
  const struct {
    const char* name;
    const char* sendAnswer;
    ScriptedAnswer deliveryAnswer;
    const char* secondSendAnswer = nullptr;  // the second row's, when not the first's
  } cases[] = {
      {"a delivery answer that cannot be read", kAccepted, ScriptedAnswer::Reply(200, "not a delivery answer")},
      {"no delivery answer", kAccepted, ScriptedAnswer::Raw("", ScriptedAnswer::Then::Close)},
      {"a gateway id that cannot be one", R"({"Status":1,"Id":"1","WarningMessage":"","ZelIds":[-700000003]})",
       ScriptedAnswer::Reply(200, "[]")},
      {"a delivery answer that would retitle the terminal, one row refused", kAccepted,
       ScriptedAnswer::Reply(200, "\x1b]0;pwned\x07"), R"({"Status":10,"Id":"","ZelIds":[]})"},
  };
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    testing::RecordingServer gateway;
    gateway.Enqueue(ScriptedAnswer::Reply(200, c.sendAnswer));
    gateway.Enqueue(ScriptedAnswer::Reply(200, c.secondSendAnswer ? c.secondSendAnswer : c.sendAnswer));
    gateway.SetDefault(c.deliveryAnswer);
    const Finished run = Zelsms({"--json", "batch", Write("track" + std::to_string(++n) + ".csv", List(2)), "--sender",
                                 "10001234", "--parallel", "1", "--track"},
                                gateway.BaseUrl());
    EXPECT_NE(run.status, 0) << run.err;
    EXPECT_NE(run.status, 2) << run.err;
    const json summary = json::parse(run.out, nullptr, false);
    ASSERT_TRUE(summary.is_object()) << run.out << run.err;
    EXPECT_EQ(summary["total"], 2) << run.out;
    EXPECT_GE(gateway.Requests().size(), 2u);
    EXPECT_EQ(run.err.find('\x1b'), std::string::npos) << run.err;
  }
}

TEST_F(Batch, SentAndRefusedRowsAreNeverSentAgain) {
  // The sender column overrides --sender for its row. Rows one and two leave it empty and use
  // 10001234, while three asks for 999, which the sandbox refuses.
  const std::string path = Write(
      "list.csv", "to,message,id,sender\n09120000001,a,one,\n\"09120000002,09120000003\",b,two,\n09120000004,c,three,999\n");
  const Finished first = Zelsms({"batch", path, "--sender", "10001234", "--json"});
  EXPECT_EQ(first.status, 1) << first.err;  // a row refused, the others sent
  EXPECT_EQ(json::parse(first.out),
            json::parse(R"({"total":3,"sent":2,"refused":1,"failed":0,"unknown":0,"pending":0,"deferred":0,"excluded":0,"parts":3})"));
  // One part for row one and one for each of row two's recipients; the refused row costs nothing.
  EXPECT_EQ(Credit(), kCredit - 3);

  // Even with --resend-unknown a refused row is final. It also keeps the exit status at 1,
  // although this run had nothing to do.
  const Finished again = Zelsms({"batch", path, "--sender", "10001234", "--resend-unknown"});
  EXPECT_EQ(again.status, 1) << again.err;
  EXPECT_EQ(Sends(sandbox.Log()), 3u);  // the first run's three, the refused one among them
  const auto accepted = SandboxAccepted(sandbox.Log());
  // A row with several recipients gives each its own id, hence two-1 and two-2. Using at() makes
  // an id that is missing from the log an error.
  for (const char* id : {"one", "two-1", "two-2"}) EXPECT_EQ(accepted.at(id).fresh, 1) << id;

  const Finished report = Zelsms({"batch-report", path + ".journal", "--csv"});
  EXPECT_EQ(report.status, 0);
  EXPECT_NE(report.out.find("4,\"three\",\"09120000004\",refused,PrivateNumberIsIncorrect,"), std::string::npos)
      << report.out;
  EXPECT_NE(report.out.find("3,\"two\",\"09120000002,09120000003\",sent,tsSuccessful,"), std::string::npos);

  // Another file under the same journal is refused, and nothing is sent.
  Write("list.csv", "to,message\n09120000009,other\n");
  const Finished other = Zelsms({"batch", path, "--sender", "10001234"});
  EXPECT_EQ(other.status, 2);
  EXPECT_NE(other.err.find("belongs to another file"), std::string::npos) << other.err;
  EXPECT_EQ(Sends(sandbox.Log()), 3u);
}

TEST_F(Batch, EachAnswerOfTheGatewayLeavesItsRowInTheStateItProves) {
  const struct {
    const char* name;
    ScriptedAnswer answer;
    const char* state;
    std::optional<int> status;  // kept in the journal
  } cases[] = {
      {"accepted", ScriptedAnswer::Reply(200, kAccepted), "sent", 1},
      {"refused", ScriptedAnswer::Reply(200, R"({"Status":10,"Id":"","ZelIds":[]})"), "refused", 10},
      {"a status that names no code", ScriptedAnswer::Reply(200, R"({"Status":99})"), "refused", 99},
      {"accepted under an id that cannot be the gateway's",
       ScriptedAnswer::Reply(200, R"({"Status":1,"Id":"5","ZelIds":[-700000003]})"), "unknown", 1},
      {"accepted under more ids than recipients",
       ScriptedAnswer::Reply(200, R"({"Status":1,"Id":"5","ZelIds":[700000001,700000002]})"), "unknown", 1},
      {"accepted under no id", ScriptedAnswer::Reply(200, R"({"Status":1,"Id":"5","ZelIds":[]})"), "unknown", 1},
      {"no status at all", ScriptedAnswer::Reply(200, "{}"), "refused", 0},
      {"not JSON", ScriptedAnswer::Reply(200, "<html>busy</html>"), "unknown", std::nullopt},
      {"unavailable", ScriptedAnswer::Reply(503, "busy"), "failed", std::nullopt},
      {"a server error", ScriptedAnswer::Reply(500, "oops"), "unknown", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    recorder.SetDefault(c.answer);
    const std::string path = Write("one.csv", "to,message,id\n09120000001,hello,only\n");
    fs::remove(path + ".journal");
    const Finished run = Zelsms({"batch", path, "--sender", "10001234", "--parallel", "1"}, recorder.BaseUrl());
    EXPECT_TRUE(run.status == 0 || run.status == 1 || run.status == 3) << run.status << run.err;
    EXPECT_EQ(JournalStates(path + ".journal")["only"], c.state);
    EXPECT_EQ(JournalStatus(path + ".journal", "only"), c.status);
  }
}

TEST_F(Batch, TheHintIsTrueAndTheMessagesSayWhatHappened) {
  // Run again exactly as the hint says, without --sender: the journal has it.
  const std::string path = Write("list.csv", List(3));
  const Finished down = Zelsms({"batch", path, "--sender", "10001234"}, testing::ClosedPortUrl());
  EXPECT_EQ(down.status, 3);
  EXPECT_NE(down.err.find("run `zelsms batch " + path + "` again"), std::string::npos) << down.err;
  const Finished hinted = Zelsms({"batch", path, "--json"});
  EXPECT_EQ(hinted.status, 0) << hinted.err;
  EXPECT_EQ(json::parse(hinted.out)["sent"], 3);
  const Finished other = Zelsms({"batch", path, "--sender", "10009999"});
  EXPECT_EQ(other.status, 2);
  EXPECT_NE(other.err.find("other options"), std::string::npos) << other.err;
  const Finished nothing = Zelsms({"batch", path});
  EXPECT_EQ(nothing.status, 0) << nothing.err;
  EXPECT_NE(nothing.err.find("nothing to send: 3 rows already sent, 0 refused"), std::string::npos) << nothing.err;
  EXPECT_EQ(Sends(sandbox.Log()), 3u);

  const struct {
    const char* name;
    std::string csv;
    std::vector<std::string> arguments;
    int status;
    std::vector<std::string> says;  // on standard error, or standard output for the summary
  } cases[] = {
      {"not CSV, with --skip-bad", "to,message\n09120000001,\"open\n", {"--skip-bad"}, 2,
       {"not CSV", "--skip-bad skips bad rows, not a file that is not CSV; nothing was sent"}},
      {"not CSV", "to,message\n09120000001,\"open\n", {}, 2, {"not CSV", "; nothing was sent"}},
      {"a bad row skipped", "to,message\n09120000001,a\n,b\n09120000003,c\n", {"--skip-bad"}, 0,
       {"line 3: no to", "2/2 rows", "total    2", "skipped  1 bad row of the file"}},
      {"a rate that cannot space sends", "to,message\n09120000001,a\n", {"--rate", "1e-12"}, 2,
       {"zelsms: --rate: a number of sends a second from 0.001 to 1000000, or 0\n"}},
      {"a rate that is not a number", "to,message\n09120000001,a\n", {"--rate", "nan"}, 2,
       {"zelsms: --rate: a number of sends a second from 0.001 to 1000000, or 0\n"}},
      {"a window that is not one", "to,message\n09120000001,a\n", {"--window", "8-20"}, 2,
       {"zelsms: --window: HH:MM-HH:MM, as 08:00-20:00, or always\n"}},
      {"a bad row's own bytes, shown as escapes", "to,message,id\n09120000001,a,\"x\x1b]0;t\x07,y\"\n", {}, 2,
       {"line 2: the id \"x\\x1b]0;t\\x07,y\" has a comma"}},
      // Read whole, /dev/zero would fill the memory: no device is taken for a file.
      {"a device for an exclusion list", "to,message\n09120000001,a\n", {"--exclude", "/dev/null", "--dry-run"}, 2,
       {"zelsms: --exclude: /dev/null is a device, not a file\n"}},
      {"a device for a template", "to,message\n09120000001,a\n", {"--template", "/dev/null", "--dry-run"}, 2,
       {"zelsms: --template: /dev/null is a device, not a file\n"}},
  };
  // A pipe has no path to keep its journal beside.
  const std::string fifo = home + "/pipe.csv";
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  const Finished piped = Zelsms({"batch", fifo, "--sender", "10001234"});
  EXPECT_EQ(piped.status, 2);
  EXPECT_NE(piped.err.find("is not a regular file (a pipe?): give --journal PATH"), std::string::npos) << piped.err;

  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<std::string> arguments = {"batch", Write("case" + std::to_string(++n) + ".csv", c.csv), "--sender",
                                          "10001234"};
    arguments.insert(arguments.end(), c.arguments.begin(), c.arguments.end());
    const Finished run = Zelsms(arguments);
    EXPECT_EQ(run.status, c.status) << run.err;
    for (const std::string& said : c.says) {
      EXPECT_TRUE(run.err.find(said) != std::string::npos || run.out.find(said) != std::string::npos)
          << said << "\n" << run.err << run.out;
    }
  }
}

// Failed rows are the counterpart of unknown ones: the connection was never made, so nothing can
// have been sent, and the next run takes them without --resend-unknown.
TEST_F(Batch, RowsThatReachedNoGatewayAreSentOnTheNextRun) {
  const std::string path = Write("list.csv", List(5));
  const Finished down = Zelsms({"batch", path, "--sender", "10001234", "--json"}, testing::ClosedPortUrl());
  EXPECT_EQ(down.status, 3);
  EXPECT_EQ(json::parse(down.out)["failed"], 5) << down.out;
  EXPECT_EQ(CountState(JournalStates(path + ".journal"), "failed"), 5u);

  const Finished up = Zelsms({"batch", path, "--sender", "10001234", "--json"});
  EXPECT_EQ(up.status, 0) << up.err;
  EXPECT_EQ(json::parse(up.out)["sent"], 5);
}

TEST_F(Batch, AGatewayThatStopsAnsweringLeavesRowsUnknownUntilAskedToResend) {
  for (int i = 0; i < 3; ++i) recorder.Enqueue(ScriptedAnswer::Reply(200, kAccepted));
  // Then it reads each request and closes without a word: it may have taken the message.
  recorder.SetDefault(ScriptedAnswer::Raw(""));
  const std::string path = Write("list.csv", List(6));
  // One worker makes the split exact: rows r1 to r3 take the three queued answers, and r4 to r6
  // meet the silent default.
  const Finished stopped = Zelsms({"batch", path, "--sender", "10001234", "--parallel", "1", "--json"}, recorder.BaseUrl());
  EXPECT_EQ(stopped.status, 3);
  EXPECT_EQ(json::parse(stopped.out)["sent"], 3) << stopped.out;
  EXPECT_EQ(json::parse(stopped.out)["unknown"], 3);
  EXPECT_NE(stopped.err.find("--resend-unknown"), std::string::npos) << stopped.err;
  EXPECT_EQ(recorder.Requests().size(), 6u);  // unknown rows are not retried

  const Finished again = Zelsms({"batch", path, "--sender", "10001234"}, recorder.BaseUrl());
  EXPECT_EQ(again.status, 3);
  // A plain second run leaves the unknown rows alone and reports them by its status, because
  // sending them could deliver a message twice.
  EXPECT_EQ(recorder.Requests().size(), 6u);

  recorder.SetDefault(ScriptedAnswer::Reply(200, kAccepted));
  const Finished resent = Zelsms({"batch", path, "--sender", "10001234", "--resend-unknown", "--json"}, recorder.BaseUrl());
  EXPECT_EQ(resent.status, 0) << resent.err;
  // The summary counts the whole journal and not this run alone: three rows from the first run and
  // three sent now.
  EXPECT_EQ(json::parse(resent.out)["sent"], 6);
  const auto requests = recorder.Requests();
  ASSERT_EQ(requests.size(), 9u);
  // Requests 6 to 8 are the resent rows, still under their own ids, which is what lets a gateway
  // recognise a message it already took.
  for (std::size_t i = 6; i < 9; ++i) EXPECT_NE(requests[i].body.find("yourMessageIds=r"), std::string::npos);
}

TEST_F(Batch, AKilledBatchResumesWithoutSendingAnyRowTwice) {
  constexpr std::size_t kRows = 3000;
  const std::string path = Write("list.csv", List(kRows));
  const std::string journal = path + ".journal";
  std::mt19937 random(std::random_device{}());
  // A different moment in each run of the test, from 100 to 2500 sent rows, so that at least 500
  // are left around the kill and over many runs it falls at many points of the journal's work.
  const std::size_t killAfter = std::uniform_int_distribution<std::size_t>(100, kRows - 500)(random);
  {
    testing::BackgroundProgram batch(ZELSMS_CLI_PATH, {"batch", path, "--sender", "10001234", "--parallel", "8"},
                                     Account(sandbox.BaseUrl()));
    ASSERT_TRUE(WaitForSent(journal, killAfter));
    // SIGKILL cannot be caught, so the program has no chance to tidy up and the journal is just
    // what had been committed.
    batch.Signal(SIGKILL);
    EXPECT_EQ(batch.Wait().status, -1);
  }
  // Read before the resume, because the resume turns the rows marked as sending into unknown ones.
  const auto atKill = JournalStates(journal);
  const std::size_t inFlight = CountState(atKill, "sending");
  // At most three marked rows a worker: one on its way, one marked behind it, and the one
  // before, whose outcome may not have been committed yet.
  EXPECT_LE(inFlight, 8u * 3u);
  std::cout << "killed after " << CountState(atKill, "sent") << " sent rows, with " << inFlight
            << " in flight; pending " << CountState(atKill, "pending") << "\n";

  const Finished resumed = Zelsms({"batch", path, "--sender", "10001234", "--parallel", "8", "--json"});
  const json counts = json::parse(resumed.out);
  std::cout << "resumed: " << counts.dump() << "\n";
  // Rows caught in flight become unknown and are left for the user, which gives 3; had the kill
  // hit none, the resume would finish everything and give 0.
  EXPECT_EQ(resumed.status, inFlight > 0 ? 3 : 0) << resumed.err;
  EXPECT_EQ(counts["sent"], kRows - inFlight);
  EXPECT_EQ(counts["unknown"], inFlight);
  // Not const, because the lookups below add an empty entry for an id the sandbox never saw. The
  // size is therefore checked later, on a map read afresh.
  auto accepted = SandboxAccepted(sandbox.Log());
  std::size_t neverReached = 0;
  for (const auto& [id, state] : JournalStates(journal)) {
    if (state == "sent") {
      // The promise in numbers: a row the journal calls sent reached the sandbox once, and not
      // even a repeat of it was tried.
      EXPECT_EQ(accepted[id].fresh, 1) << id;
      EXPECT_EQ(accepted[id].repeats, 0) << id;
    } else {
      // In flight when the run was killed: the resume recorded it as unknown.
      EXPECT_EQ(state, "unknown") << id;
      EXPECT_LE(accepted[id].fresh, 1) << id;
      // An unknown row may or may not have arrived. Those that did not are counted, as they show
      // how far ahead of the requests the rows were marked.
      if (accepted[id].fresh == 0) ++neverReached;
    }
  }
  // Of those, the gateway never had at most two a worker: the one marked behind its request,
  // and its request, when it had not arrived yet.
  EXPECT_LE(neverReached, 8u * 2u);

  const Finished resent = Zelsms({"batch", path, "--sender", "10001234", "--resend-unknown", "--json"});
  EXPECT_EQ(resent.status, 0) << resent.err;
  EXPECT_EQ(json::parse(resent.out)["sent"], kRows);
  accepted = SandboxAccepted(sandbox.Log());
  EXPECT_EQ(accepted.size(), kRows);
  // Repeats are allowed here: resending a row that had arrived is logged as a repeat under its id,
  // and the credit below shows that it costs nothing.
  for (const auto& [id, a] : accepted) EXPECT_EQ(a.fresh, 1) << id;
  EXPECT_EQ(Credit(), kCredit - static_cast<int>(kRows));  // each row charged once
}

TEST_F(Batch, WhenRowsTakeLongACrashLeavesNoMoreUnknownThanWereInFlight) {
  // Four rows a second over two workers: a row takes half a second, far longer than a
  // commit even when sanitizers and a loaded disk slow the syncs, so that no worker marks a
  // row before it sends it.
  const std::string path = Write("list.csv", List(100));
  const std::string journal = path + ".journal";
  {
    testing::BackgroundProgram batch(ZELSMS_CLI_PATH,
                                     {"batch", path, "--sender", "10001234", "--parallel", "2", "--rate", "4"},
                                     Account(sandbox.BaseUrl()));
    ASSERT_TRUE(WaitForSent(journal, 4));
    batch.Signal(SIGKILL);
    batch.Wait();
  }
  // Two workers with one row each. The killed run of 3000 rows allows three a worker, because
  // there rows go faster than their commits.
  EXPECT_LE(CountState(JournalStates(journal), "sending"), 2u);
}

TEST_F(Batch, CtrlCFinishesTheRowsInFlightAndExits130) {
  constexpr std::size_t kRows = 400;
  const std::string path = Write("list.csv", List(kRows));
  const std::string journal = path + ".journal";
  Finished interrupted;
  {
    // 400 rows at 100 a second take about four seconds, so the signal after 50 sent rows falls
    // well inside the run.
    testing::BackgroundProgram batch(ZELSMS_CLI_PATH, {"batch", path, "--sender", "10001234", "--rate", "100"},
                                     Account(sandbox.BaseUrl()));
    ASSERT_TRUE(WaitForSent(journal, 50));
    batch.Signal(SIGINT);
    interrupted = batch.Wait(std::chrono::seconds(30));
  }
  EXPECT_EQ(interrupted.status, 130) << interrupted.err;
  const auto states = JournalStates(journal);
  // Unlike SIGKILL, SIGINT lets each request in flight finish and be recorded, so no row is left
  // in doubt.
  EXPECT_EQ(CountState(states, "sending") + CountState(states, "unknown"), 0u);
  EXPECT_EQ(CountState(states, "sent") + CountState(states, "pending"), kRows);
  // Makes sure that the signal really cut the run short; otherwise the checks above would pass on
  // a finished batch.
  EXPECT_GT(CountState(states, "pending"), 0u);

  const Finished resumed = Zelsms({"batch", path, "--sender", "10001234", "--json"});
  EXPECT_EQ(resumed.status, 0) << resumed.err;
  EXPECT_EQ(json::parse(resumed.out)["sent"], kRows);
  const auto accepted = SandboxAccepted(sandbox.Log());
  EXPECT_EQ(accepted.size(), kRows);
  // Not even a repeat: no row was in doubt, so the second run had no reason to send one again.
  for (const auto& [id, a] : accepted) EXPECT_EQ(a.fresh + a.repeats, 1) << id;
}

TEST_F(Batch, AStoppedRunGivesNoTimeLeftForTheRowsItLeaves) {
  const std::string path = Write("list.csv", List(100));
  Finished interrupted;
  {
    // 100 rows at 20 a second last about five seconds, which leaves most of them unsent when the
    // signal comes after three.
    testing::BackgroundProgram batch(ZELSMS_CLI_PATH, {"batch", path, "--sender", "10001234", "--rate", "20"},
                                     Account(sandbox.BaseUrl()));
    ASSERT_TRUE(WaitForSent(path + ".journal", 3));
    batch.Signal(SIGINT);
    interrupted = batch.Wait(std::chrono::seconds(30));
  }
  EXPECT_EQ(interrupted.status, 130) << interrupted.err;
  EXPECT_NE(interrupted.err.find("/100 rows"), std::string::npos) << interrupted.err;
  // The last progress line shows a dash for the time left, as the rows that remain will not be
  // sent by this run. Zero seconds would claim that the batch was finished.
  EXPECT_NE(interrupted.err.find(", left -\n"), std::string::npos) << interrupted.err;
  EXPECT_EQ(interrupted.err.find("left 0 s"), std::string::npos) << interrupted.err;
}

// On a terminal the progress is one line drawn over itself; in a log, plain lines.
TEST_F(Batch, ProgressIsRedrawnOnATerminalAndPlainOtherwise) {
  const std::string path = Write("list.csv", List(100));
  int master = -1;
  // The child's standard streams are a new terminal and the parent reads its other end, so the
  // program finds a real terminal on standard error.
  const pid_t pid = ::forkpty(&master, nullptr, nullptr, nullptr);
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    const std::string gateway = "ZELSMS_GATEWAY_URL=" + sandbox.BaseUrl();
    const std::string password = std::string("ZELSMS_PASSWORD=") + kPassword;
    const std::string homeVariable = "HOME=" + home;
    char* argv[] = {const_cast<char*>(ZELSMS_CLI_PATH), const_cast<char*>("batch"), const_cast<char*>(path.c_str()),
                    const_cast<char*>("--sender"), const_cast<char*>("10001234"), const_cast<char*>("--rate"),
                    const_cast<char*>("100"), nullptr};
    // The child gets these four variables and nothing of the test's own environment. The strings
    // they point into are locals that live until execve has copied them.
    char* envp[] = {const_cast<char*>(gateway.c_str()), const_cast<char*>("ZELSMS_USERNAME=demo"),
                    const_cast<char*>(password.c_str()), const_cast<char*>(homeVariable.c_str()), nullptr};
    ::execve(argv[0], argv, envp);
    ::_exit(127);
  }
  std::string screen;
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  while (std::chrono::steady_clock::now() < deadline) {
    pollfd readable{master, POLLIN, 0};
    // Waking ten times a second lets the loop notice the deadline even when the program prints
    // nothing.
    if (::poll(&readable, 1, 100) <= 0) continue;
    char buffer[512];
    const ssize_t n = ::read(master, buffer, sizeof buffer);
    // On Linux, reading the master after the last user of the terminal has gone fails with an
    // error and does not give end of file, so both results end the loop.
    if (n <= 0) break;  // the program ended and closed the terminal
    screen.append(buffer, static_cast<std::size_t>(n));
  }
  int status = 0;
  ::waitpid(pid, &status, 0);
  ::close(master);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << screen;
  std::size_t redraws = 0;
  // Counts carriage return, erase to the end of the line and the program's prefix, which together
  // draw one update over the last.
  for (std::size_t at = 0; (at = screen.find("\r\x1b[Kzelsms: ", at)) != std::string::npos; ++at) ++redraws;
  EXPECT_GE(redraws, 3u) << screen;  // a second of sending, redrawn four times a second
  EXPECT_NE(screen.find("100/100 rows, sent 100"), std::string::npos) << screen;
  EXPECT_NE(screen.find("sent     100"), std::string::npos) << screen;

  fs::remove(path + ".journal");
  // Here standard error is captured and is no terminal, so no escape character may appear. The
  // separate journal makes the rows count as new for this run.
  const Finished logged = Zelsms({"batch", path, "--sender", "10001234", "--journal", home + "/other.journal"});
  EXPECT_EQ(logged.status, 0) << logged.err;
  EXPECT_EQ(logged.err.find('\x1b'), std::string::npos) << logged.err;
  EXPECT_NE(logged.err.find("zelsms: 100/100 rows, sent 100, refused 0, failed 0, unknown 0"), std::string::npos)
      << logged.err;
}

// A reader of the progress that went away leaves the run to finish and record every row.
TEST_F(Batch, AProgressReaderThatWentAwayDoesNotKillTheRun) {
  const std::string path = Write("list.csv", List(20));
  const pid_t pid = ::fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    int ends[2];
    // With the reading end closed and the writing end as standard error, the first progress line
    // meets a broken pipe. Status 126 marks a failed setup and 127 a program that could not be
    // started.
    if (::pipe(ends) != 0 || ::close(ends[0]) != 0 || ::dup2(ends[1], STDERR_FILENO) < 0) ::_exit(126);
    const std::string gateway = "ZELSMS_GATEWAY_URL=" + sandbox.BaseUrl();
    const std::string password = std::string("ZELSMS_PASSWORD=") + kPassword;
    const std::string homeVariable = "HOME=" + home;
    char* argv[] = {const_cast<char*>(ZELSMS_CLI_PATH), const_cast<char*>("batch"), const_cast<char*>(path.c_str()),
                    const_cast<char*>("--sender"), const_cast<char*>("10001234"), nullptr};
    char* envp[] = {const_cast<char*>(gateway.c_str()), const_cast<char*>("ZELSMS_USERNAME=demo"),
                    const_cast<char*>(password.c_str()), const_cast<char*>(homeVariable.c_str()), nullptr};
    ::execve(argv[0], argv, envp);
    ::_exit(127);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(pid, &status, 0), pid);
  // By default a write to a broken pipe kills the process with SIGPIPE, which would show here as
  // an ending by signal.
  EXPECT_FALSE(WIFSIGNALED(status)) << "signal " << WTERMSIG(status);
  const auto states = JournalStates(path + ".journal");
  // This also covers a child that never got as far as the batch: it would have left no journal,
  // and the count would be 0.
  EXPECT_EQ(CountState(states, "sent"), 20u);
}

TEST_F(Batch, TheRateHoldsOverAllWorkers) {
  const std::string path = Write("list.csv", List(500));
  const auto start = std::chrono::steady_clock::now();
  // 500 rows at 50 a second need about ten seconds. If each of the eight workers kept the rate for
  // itself, they would be done in little more than one.
  const Finished run = Zelsms({"batch", path, "--sender", "10001234", "--rate", "50", "--parallel", "8"});
  const auto took = std::chrono::steady_clock::now() - start;
  EXPECT_EQ(run.status, 0) << run.err;
  EXPECT_GE(took, std::chrono::seconds(10));
  // The sandbox's log stamps each send to the millisecond.
  std::vector<double> at;
  const std::string log = sandbox.Log();
  static const std::regex line(R"(T(\d\d):(\d\d):(\d\d\.\d\d\d)Z POST GroupSms )");
  for (std::sregex_iterator it(log.begin(), log.end(), line), end; it != end; ++it) {
    // Turns the time of day into seconds, so that stamps can be subtracted.
    at.push_back(std::stoi((*it)[1]) * 3600.0 + std::stoi((*it)[2]) * 60.0 + std::stod((*it)[3]));
  }
  ASSERT_EQ(at.size(), 500u);
  // Eight workers share the log, so its lines need not be in the order of their stamps, and the
  // window below needs them ascending.
  std::sort(at.begin(), at.end());
  std::size_t most = 0;
  // Slides a window of one second over the stamps: j moves up until at[j] is less than a second
  // before at[i], and i - j + 1 sends are inside. For 0.0, 0.5 and 1.0 the last step moves j to 1
  // and counts 2, as the send exactly one second earlier is out.
  for (std::size_t i = 0, j = 0; i < at.size(); ++i) {
    while (at[i] - at[j] >= 1.0) ++j;
    most = std::max(most, i - j + 1);
  }
  // Ten percent above the rate, as the stamps are taken where the requests arrive and not where
  // they are paced.
  EXPECT_LE(most, 55u);
}

TEST_F(Batch, VerboseLinesOfWorkersSendingAtOnceStayWhole) {
  const std::string file = Write("verbose.csv", List(40));
  // Four workers write to one standard error at the same time, which is what could mix their
  // lines.
  const Finished run = Zelsms({"--verbose", "batch", "--sender", "10001234", "--parallel", "4", file});
  ASSERT_EQ(run.status, 0) << run.err;
  std::size_t requests = 0, outcomes = 0;
  std::istringstream lines(run.err);
  for (std::string line; std::getline(lines, line);) {
    SCOPED_TRACE(line);
    // Another worker's line begun within this one would put its prefix inside it.
    EXPECT_EQ(line.find("zelsms: ", 1), std::string::npos);
    if (line.rfind("zelsms: POST ", 0) == 0) ++requests;
    if (line.rfind("zelsms: -> HTTP 200 (", 0) == 0) ++outcomes;
  }
  // At least one request for each of the 40 rows. Each must also have its outcome line, and a line
  // broken by another worker would upset one of the two counts.
  EXPECT_GE(requests, 40u);
  EXPECT_EQ(outcomes, requests);
}

}  // namespace
}  // namespace zelsms
