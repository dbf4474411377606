// The outbox service in-process, against a real SQLite file and a real PostgreSQL database:
// claiming order, due times, what each exchange writes back, bad rows, the unique app_key,
// fencing after a lapsed lease, unknown rows resent by hand, delivery written back, and a
// running service woken by a plain INSERT. The gateway is a scripted Sender on a virtual clock.
#include <gtest/gtest.h>
#include <sqlite3.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <filesystem>
#include <functional>
#include <future>
#include <map>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include <zelsms/batch/Errors.h>
#include <zelsms/batch/Outbox.h>

#include "JournalStore.h"
#include "PgTestDatabase.h"
#include "RateBudget.h"
#include "ScriptedSender.h"
#include "VirtualClock.h"

namespace zelsms::batch {
namespace {

using testing::Accepted;
using testing::Answer;
using testing::Failure;
using testing::PgTestDatabase;
using testing::ScriptedSender;
using testing::Store;
using testing::VirtualClock;
using K = TransportFailureKind;
using Table = std::vector<std::vector<std::string>>;

// SQL run on a SQLite file from outside the service, as an application would.
class SqliteFile {
 public:
  explicit SqliteFile(const std::string& path) {
    sqlite3* db = nullptr;
    const int opened = sqlite3_open(path.c_str(), &db);
    _db.reset(db);
    if (opened != SQLITE_OK) ADD_FAILURE() << "cannot open " << path;
    sqlite3_busy_timeout(db, 5000);
  }
  // Every row, each column as text ("" for NULL); nullopt when the statement fails.
  std::optional<Table> Query(const std::string& sql) const {
    Table rows;
    char* error = nullptr;
    const auto collect = [](void* out, int columns, char** values, char**) {
      auto& table = *static_cast<Table*>(out);
      table.emplace_back();
      for (int k = 0; k < columns; ++k) table.back().emplace_back(values[k] ? values[k] : "");
      return 0;
    };
    if (sqlite3_exec(_db.get(), sql.c_str(), collect, &rows, &error) != SQLITE_OK) {
      sqlite3_free(error);
      return std::nullopt;
    }
    return rows;
  }

 private:
  struct Close {
    void operator()(sqlite3* db) const { sqlite3_close(db); }
  };
  std::unique_ptr<sqlite3, Close> _db;
};

// Counts what the service reports.
class Recorder : public OutboxObserver {
 public:
  void Claimed(std::size_t rows) override { claimed += rows; }
  void Finished(RowState state, double queued, double) override {
    std::lock_guard lock(_mutex);
    ++finished[state];
    EXPECT_GE(queued, 0);
  }
  void DeliveryChanged(std::size_t count) override { changed += count; }
  std::atomic<std::size_t> claimed{0}, changed{0};
  std::map<RowState, std::size_t> finished;

 private:
  std::mutex _mutex;
};

class OutboxOn : public ::testing::TestWithParam<Store> {
 protected:
  OutboxOn() {
    if (Pg()) {
      _pg = std::make_unique<PgTestDatabase>();
      queue = _pg->Uri();
    } else {
      char folder[] = "/tmp/zelsms-outbox-test-XXXXXX";
      if (::mkdtemp(folder) == nullptr) ADD_FAILURE() << "no folder";
      _folder = folder;
      queue = _folder + "/queue.db";
    }
    CreateOutbox(queue, "public");
    if (!Pg()) _file = std::make_unique<SqliteFile>(queue);
  }
  ~OutboxOn() override {
    _file.reset();
    if (!_folder.empty()) std::filesystem::remove_all(_folder);
  }

  [[nodiscard]] bool Pg() const { return GetParam() == Store::Postgresql; }

  std::optional<Table> Query(const std::string& sql) const {
    if (!Pg()) return _file->Query(sql);
    // PgTestDatabase gives no rows for a statement that fails: a RETURNING tells them apart.
    return _pg->Query(sql);
  }
  Table Rows(const std::string& sql) const {
    std::optional<Table> rows = Query(sql);
    EXPECT_TRUE(rows) << sql;
    return rows.value_or(Table{});
  }
  std::string Value(const std::string& sql) const {
    const Table rows = Rows(sql);
    return rows.empty() || rows[0].empty() ? "<none>" : rows[0][0];
  }
  // The new row's id, or 0 when the database refused it.
  std::int64_t Insert(const std::string& columns, const std::string& values) const {
    const std::optional<Table> id =
        Query("INSERT INTO zelsms_outbox (" + columns + ") VALUES (" + values + ") RETURNING id");
    return id && !id->empty() ? std::stoll(id->at(0).at(0)) : 0;
  }
  // Rows 1 to `rows`, each to 0912 and its number in seven digits, in one statement.
  void InsertNumbered(int rows) const {
    const std::string n = std::to_string(rows);
    Rows(Pg() ? "INSERT INTO zelsms_outbox (recipients, message) SELECT '0912' || lpad(n::text, 7, '0'), 'm' "
                "FROM generate_series(1, " + n + ") AS n RETURNING id"
              : "WITH RECURSIVE n(k) AS (SELECT 1 UNION ALL SELECT k + 1 FROM n WHERE k < " + n +
                    ") INSERT INTO zelsms_outbox (recipients, message) SELECT printf('0912%07d', k), 'm' FROM n");
  }
  std::string State(std::int64_t id) const {
    return Value("SELECT state || '|' || coalesce(reason, '') || '|' || attempts FROM zelsms_outbox WHERE id = " +
                 std::to_string(id));
  }
  // A time an hour ahead, as each store writes it.
  [[nodiscard]] std::string InAnHour() const {
    return Pg() ? "now() + interval '1 hour'" : "strftime('%Y-%m-%d %H:%M:%f', 'now', '+1 hour')";
  }

  OutboxPlan Plan() {
    OutboxPlan plan;
    plan.queue = queue;
    plan.sender = "10001234";
    plan.parallel = 1;
    plan.claimAtOnce = 1;
    plan.clock = &time;
    plan.deferredWait = std::chrono::minutes(5);
    return plan;
  }

  std::size_t Drain(Outbox& outbox, Sender& sender, Recorder& recorder) {
    return outbox.Pass({sender, sender}, StopToken(), recorder);
  }

  std::string queue;
  VirtualClock time;

 private:
  std::unique_ptr<PgTestDatabase> _pg;
  std::string _folder;
  std::unique_ptr<SqliteFile> _file;
};

INSTANTIATE_TEST_SUITE_P(Stores, OutboxOn, ::testing::Values(Store::Sqlite, Store::Postgresql),
                         [](const ::testing::TestParamInfo<Store>& info) {
                           return info.param == Store::Sqlite ? "Sqlite" : "Postgresql";
                         });

std::string Status(int status) {
  return R"({"Status":)" + std::to_string(status) + R"(,"Id":"","WarningMessage":"","ZelIds":[]})";
}

// What each exchange, or each row that cannot be sent, leaves in the row.
TEST_P(OutboxOn, EachOutcomeIsWrittenBackIntoItsRow) {
  const struct Case {
    const char* name;
    std::string recipients, message;
    std::vector<Exchange> script;  // one a call; the last repeats
    std::string expected;          // state|reason (a part of it)|attempts
    int calls;
  } cases[] = {
      {"accepted", "09120000001", "hi", {Answer(Accepted())}, "sent||1", 1},
      {"accepted for two", "09120000001,09120000002", "hi", {Answer(Accepted(2))}, "sent||1", 1},
      {"refused by the gateway", "09120000001", "hi", {Answer(Status(11))}, "refused|recipient|1", 1},
      {"not now", "09120000001", "hi", {Answer(Status(4))}, "deferred|at this hour|0", 1},
      {"never reached, three times", "09120000001", "hi", {Failure(K::CouldNotConnect)}, "failed|CouldNotConnect|3", 3},
      {"reached on the second try", "09120000001", "hi", {Failure(K::CouldNotConnect), Answer(Accepted())}, "sent||2", 2},
      {"may have reached", "09120000001", "hi", {Failure(K::TimedOut)}, "unknown|TimedOut|1", 1},
      {"too many, then taken", "09120000001", "hi",
       {Failure(K::HttpStatus, 429, std::chrono::seconds(1)), Failure(K::HttpStatus, 503), Answer(Accepted())},
       "sent||1", 3},
      {"no recipient", " ", "hi", {Answer(Accepted())}, "refused|no recipient|0", 0},
      {"over 255 parts", "09120000001", std::string(153 * 256, 'a'), {Answer(Accepted())}, "refused|255 parts|0", 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Outbox outbox(Plan());
    const std::int64_t id = Insert("recipients, message", "'" + c.recipients + "', '" + c.message + "'");
    ASSERT_GT(id, 0);
    ScriptedSender sender([&](const Row&, int attempt) {
      return c.script[std::min<std::size_t>(static_cast<std::size_t>(attempt), c.script.size() - 1)];
    });
    Recorder recorder;
    EXPECT_EQ(Drain(outbox, sender, recorder), 1u);
    const std::string state = State(id);
    const std::string expected = c.expected;
    const std::string head = expected.substr(0, expected.find('|'));
    EXPECT_EQ(state.substr(0, state.find('|')), head) << state;
    const std::string reason = expected.substr(head.size() + 1, expected.rfind('|') - head.size() - 1);
    EXPECT_NE(state.find(reason), std::string::npos) << state;
    EXPECT_EQ(state.substr(state.rfind('|') + 1), expected.substr(expected.rfind('|') + 1)) << state;
    EXPECT_EQ(sender.Calls().size(), static_cast<std::size_t>(c.calls));
    const bool sent = head == "sent";
    EXPECT_EQ(Value("SELECT count(*) FROM zelsms_outbox WHERE sent_at IS NOT NULL AND id = " + std::to_string(id)),
              sent ? "1" : "0");
    if (sent) {
      EXPECT_EQ(Value("SELECT zel_ids FROM zelsms_outbox WHERE id = " + std::to_string(id)),
                c.recipients.find(',') == std::string::npos ? "700000001" : "700000001,700000002");
    }
    // A row done is held by nobody, and one that is not due (deferred) is not taken again now.
    EXPECT_EQ(Value("SELECT count(*) FROM zelsms_outbox WHERE claimed_by IS NOT NULL"), "0");
    EXPECT_EQ(Drain(outbox, sender, recorder), 0u);
    Rows("DELETE FROM zelsms_outbox_deliveries");
    Rows("DELETE FROM zelsms_outbox");
  }
}

// A gateway that refuses the account stops the drain: the row it answered waits, pending and
// held by nobody, and no other row is started.
TEST_P(OutboxOn, ARefusedAccountStopsTheDrainWithTheRowsPending) {
  const std::int64_t first = Insert("recipients, message", "'09120000001', 'a'");
  const std::int64_t second = Insert("recipients, message", "'09120000002', 'b'");
  Outbox outbox(Plan());
  ScriptedSender sender([](const Row&, int) { return Answer(std::string(kAccountRefusedAnswer)); });
  Recorder recorder;
  EXPECT_EQ(Drain(outbox, sender, recorder), 0u);
  EXPECT_TRUE(outbox.AccountRefused());
  EXPECT_EQ(sender.Calls().size(), 1u);
  EXPECT_EQ(State(first).substr(0, 8), "pending|");
  EXPECT_EQ(State(second), "pending||0");
  EXPECT_EQ(Value("SELECT count(*) FROM zelsms_outbox WHERE claimed_by IS NOT NULL"), "0");
}

// Out of credit, every send would be answered the same: the row is deferred and no other
// row starts until the deferred wait is over.
TEST_P(OutboxOn, OutOfCreditNoRowStartsUntilTheWaitIsOver) {
  const std::int64_t first = Insert("recipients, message", "'09120000001', 'a'");
  const std::int64_t second = Insert("recipients, message", "'09120000002', 'b'");
  Outbox outbox(Plan());
  ScriptedSender sender([](const Row&, int) { return Answer(Status(3)); });
  Recorder recorder;
  EXPECT_EQ(Drain(outbox, sender, recorder), 1u);
  EXPECT_EQ(sender.Calls().size(), 1u);
  EXPECT_EQ(State(first).substr(0, 9), "deferred|");
  EXPECT_EQ(State(second), "pending||0");
  EXPECT_EQ(Value("SELECT count(*) FROM zelsms_outbox WHERE claimed_by IS NOT NULL"), "0");
  time.Advance(std::chrono::minutes(6));
  ScriptedSender again([](const Row&, int) { return Answer(Accepted()); });
  EXPECT_EQ(Drain(outbox, again, recorder), 1u);
  EXPECT_EQ(State(second), "sent||1");
}

// Rows go by priority (higher first), then in the order they were inserted; a row whose
// send_at is ahead waits.
TEST_P(OutboxOn, ClaimsDueRowsInPriorityThenInsertionOrder) {
  // One row a claim, and several: the rows of one claim go in that order too.
  for (const std::size_t atOnce : {std::size_t{1}, std::size_t{8}}) {
    SCOPED_TRACE("claimed " + std::to_string(atOnce) + " at once");
    const std::int64_t a = Insert("recipients, message", "'09120000001', 'a'");
    const std::int64_t later = Insert("recipients, message, send_at", "'09120000002', 'later', " + InAnHour());
    const std::int64_t b = Insert("recipients, message, priority", "'09120000003', 'b', 5");
    const std::int64_t c = Insert("recipients, message", "'09120000004', 'c'");
    const std::int64_t d = Insert("recipients, message, priority", "'09120000005', 'd', 5");
    const std::int64_t e = Insert("recipients, message, priority", "'09120000006', 'e', -3");
    OutboxPlan plan = Plan();
    plan.claimAtOnce = atOnce;
    Outbox outbox(plan);
    ScriptedSender sender([](const Row&, int) { return Answer(Accepted()); });
    Recorder recorder;
    EXPECT_EQ(Drain(outbox, sender, recorder), 5u);
    std::vector<std::size_t> order;
    for (const testing::Call& call : sender.Calls()) order.push_back(call.row);
    EXPECT_EQ(order, (std::vector<std::size_t>{static_cast<std::size_t>(b), static_cast<std::size_t>(d),
                                               static_cast<std::size_t>(a), static_cast<std::size_t>(c),
                                               static_cast<std::size_t>(e)}));
    EXPECT_EQ(State(later), "pending||0");
    EXPECT_EQ(recorder.claimed, 5u);
    Rows("DELETE FROM zelsms_outbox");
  }
}

// The application's key is the row's yourMessageIds (one per recipient), and the database
// itself refuses a second row of one key; a row without a key is sent under an id of its queue.
TEST_P(OutboxOn, AnAppKeyIsTheRowsIdsAndTheDatabaseRefusesItTwice) {
  ASSERT_GT(Insert("recipients, message, app_key", "'09120000001', 'one', 'order-7'"), 0);
  EXPECT_EQ(Insert("recipients, message, app_key", "'09120000009', 'again', 'order-7'"), 0);
  ASSERT_GT(Insert("recipients, message, app_key", "'09120000001,09120000002', 'two', 'order-8'"), 0);
  ASSERT_GT(Insert("recipients, message", "'09120000003', 'none'"), 0);
  Outbox outbox(Plan());
  ScriptedSender sender([](const Row& row, int) { return Answer(Accepted(row.to.find(',') == std::string::npos ? 1 : 2)); });
  Recorder recorder;
  EXPECT_EQ(Drain(outbox, sender, recorder), 3u);
  const std::vector<testing::Call> calls = sender.Calls();
  ASSERT_EQ(calls.size(), 3u);
  EXPECT_EQ(calls[0].ids, "order-7");
  EXPECT_EQ(calls[1].ids, "order-8-1,order-8-2");
  const std::string token = Value("SELECT value FROM zelsms_outbox_meta WHERE key = 'queue_token'");
  EXPECT_EQ(token.size(), 12u);
  EXPECT_EQ(calls[2].ids, "zo" + token + "-" + std::to_string(calls[2].row));
  // Each recipient of the row of two, in its place, with its gateway id.
  EXPECT_EQ(Rows("SELECT recipient, phone, zel_id FROM zelsms_outbox_deliveries ORDER BY recipient"),
            (Table{{"1", "09120000001", "700000001"}, {"2", "09120000002", "700000002"}}));
}

// Rows an application wrote that cannot go as written are refused with their reason, and
// nothing of them reaches the gateway: a key with a comma would be two ids there, a NUL would
// cut or change the text, a send_at no time can be read from would keep the row pending
// forever, and a priority or ptp that is no number of theirs would be read as 0. PostgreSQL's
// types keep all but the first out; SQLite takes whatever it is given.
TEST_P(OutboxOn, RowsThatCannotGoAsWrittenAreRefused) {
  const struct Case {
    const char* name;
    std::string columns, values;
    std::string reason;  // a part of it
    bool sqliteOnly;
  } cases[] = {
      {"a key with a comma", "recipients, message, app_key", "'09120000001', 'hi', 'order-1,order-2'", "comma", false},
      {"a key with a comma, two recipients", "recipients, message, app_key",
       "'09120000001,09120000002', 'hi', 'a,b'", "comma", false},
      {"a NUL in the message", "recipients, message", "'09120000001', 'hi' || char(0) || 'there'", "NUL", true},
      {"a NUL in the key", "recipients, message, app_key", "'09120000001', 'hi', 'k' || char(0) || 'x'", "NUL", true},
      {"a NUL in the sender", "recipients, message, sender", "'09120000001', 'hi', '1000' || char(0) || '1'", "NUL",
       true},
      {"a send_at that is no time", "recipients, message, send_at", "'09120000001', 'hi', 'tomorrow'", "send_at",
       true},
      {"a send_at as seconds since 1970", "recipients, message, send_at", "'09120000001', 'hi', 1767528000",
       "send_at", true},
      {"a priority that is a word", "recipients, message, priority", "'09120000001', 'hi', 'high'", "priority",
       true},
      {"a priority with a fraction", "recipients, message, priority", "'09120000001', 'hi', 2.5", "priority", true},
      {"a ptp that is a word", "recipients, message, ptp", "'09120000001', 'hi', 'yes'", "ptp", true},
      {"a ptp of 2", "recipients, message, ptp", "'09120000001', 'hi', 2", "ptp", true},
      {"a message that is not UTF-8", "recipients, message", "'09120000001', CAST(X'61FF62' AS TEXT)",
       "message is not UTF-8 (byte 2)", true},
      {"a key that is not UTF-8", "recipients, message, app_key", "'09120000001', 'hi', CAST(X'6BC3' AS TEXT)",
       "app_key is not UTF-8", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    if (c.sqliteOnly && Pg()) continue;
    const std::int64_t id = Insert(c.columns, c.values);
    ASSERT_GT(id, 0);
    Outbox outbox(Plan());
    ScriptedSender sender([](const Row&, int) { return Answer(Accepted()); });
    Recorder recorder;
    EXPECT_EQ(Drain(outbox, sender, recorder), 1u);
    const std::string state = State(id);
    EXPECT_EQ(state.substr(0, 8), "refused|") << state;
    EXPECT_NE(state.find(c.reason), std::string::npos) << state;
    EXPECT_TRUE(sender.Calls().empty());
    Rows("DELETE FROM zelsms_outbox");
  }
}

// A row of several recipients goes under key-1, key-2, ...: another row whose key is one of
// them would be taken by the gateway as a repeat, and its recipients would get nothing. Both
// rows are refused, whichever is claimed first; keys that only look alike go.
TEST_P(OutboxOn, KeysThatAreAnotherRowsIdsAreRefused) {
  const struct Case {
    const char* name;
    std::vector<std::pair<std::string, std::string>> rows;  // recipients, app_key, in insert order
    std::vector<std::string> states;                       // each row's state
  } cases[] = {
      {"the row of two first", {{"09120000001,09120000002", "k"}, {"09120000003", "k-1"}}, {"refused", "refused"}},
      {"the row of one first", {{"09120000003", "k-2"}, {"09120000001,09120000002", "k"}}, {"refused", "refused"}},
      {"beyond its recipients", {{"09120000001,09120000002", "k"}, {"09120000003", "k-3"}}, {"sent", "sent"}},
      {"a key of one recipient", {{"09120000001", "k"}, {"09120000003", "k-1"}}, {"sent", "sent"}},
      {"not a number after it", {{"09120000001,09120000002", "k"}, {"09120000003", "k-1x"}}, {"sent", "sent"}},
      {"order numbers", {{"09120000001", "order-1001"}, {"09120000003", "order-1002"}}, {"sent", "sent"}},
      {"a key as the service makes them", {{"09120000001", "zo<token>-1"}}, {"refused"}},
  };
  const std::string token = Value("SELECT value FROM zelsms_outbox_meta WHERE key = 'queue_token'");
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<std::int64_t> ids;
    for (auto [to, key] : c.rows) {
      if (const std::size_t at = key.find("<token>"); at != std::string::npos) key.replace(at, 7, token);
      ids.push_back(Insert("recipients, message, app_key", "'" + to + "', 'm', '" + key + "'"));
    }
    Outbox outbox(Plan());
    ScriptedSender sender([](const Row& row, int) { return Answer(Accepted(row.to.find(',') == std::string::npos ? 1 : 2)); });
    Recorder recorder;
    EXPECT_EQ(Drain(outbox, sender, recorder), c.rows.size());
    for (std::size_t k = 0; k < ids.size(); ++k) {
      const std::string state = State(ids[k]);
      EXPECT_EQ(state.substr(0, state.find('|')), c.states[k]) << state;
    }
    Rows("DELETE FROM zelsms_outbox_deliveries");
    Rows("DELETE FROM zelsms_outbox");
  }
}

// Invalid numbers under a region, and rows whose every recipient is excluded, are refused
// with their reason; an excluded recipient among others is dropped, the others keep their
// ids; lists read again take in what was added to them.
TEST_P(OutboxOn, RegionAndExclusionsRefuseOrDropAsABatchDoes) {
  char name[] = "/tmp/zelsms-outbox-exclude-XXXXXX";
  const int fd = ::mkstemp(name);
  ASSERT_GE(fd, 0);
  const std::string list = "09120000002\n";
  ASSERT_EQ(::write(fd, list.data(), list.size()), static_cast<ssize_t>(list.size()));
  ::close(fd);
  const std::int64_t invalid = Insert("recipients, message", "'12', 'x'");
  const std::int64_t excluded = Insert("recipients, message", "'09120000002', 'x'");
  const std::int64_t partly = Insert("recipients, message, app_key", "'09120000001,09120000002', 'x', 'p'");
  OutboxPlan plan = Plan();
  plan.region = "IR";
  plan.exclude = {name};
  Outbox outbox(plan);
  ScriptedSender sender([](const Row&, int) { return Answer(Accepted()); });
  Recorder recorder;
  EXPECT_EQ(Drain(outbox, sender, recorder), 3u);
  EXPECT_EQ(State(invalid).substr(0, 8), "refused|");
  EXPECT_NE(State(excluded).find("exclusion list"), std::string::npos);
  EXPECT_EQ(State(partly), "sent||1");
  ASSERT_EQ(sender.Calls().size(), 1u);
  EXPECT_EQ(sender.Calls()[0].ids, "p-1");
  // A number added to the list counts once the lists are read again.
  std::FILE* more = std::fopen(name, "w");
  ASSERT_NE(more, nullptr);
  std::fputs("09120000002\n09120000003\n", more);
  std::fclose(more);
  const std::int64_t optedOut = Insert("recipients, message", "'09120000003', 'x'");
  outbox.ReloadExclusions();
  EXPECT_EQ(Drain(outbox, sender, recorder), 1u);
  ::unlink(name);
  EXPECT_NE(State(optedOut).find("exclusion list"), std::string::npos);
}

// A service whose lease lapsed marks nothing more; another frees its claims, makes its
// marked rows unknown and sends the rest once. On SQLite the lock keeps a second service out,
// and the next one settles what a dead one left.
TEST_P(OutboxOn, ALapsedServiceSendsNothingMoreAndItsRowsAreSettled) {
  const std::int64_t first = Insert("recipients, message", "'09120000001', 'a'");
  const std::int64_t second = Insert("recipients, message", "'09120000002', 'b'");
  ScriptedSender sender([](const Row&, int) { return Answer(Accepted()); });
  Recorder recorder;
  {
    auto dead = std::make_unique<Outbox>(Plan());
    if (!Pg()) {
      EXPECT_THROW(Outbox{Plan()}, InputError);
    }
    // As a service that stopped after its mark and its claim would leave them.
    const std::string me = Pg() ? "(SELECT max(id) FROM zelsms_outbox_services)" : "1";
    Rows("UPDATE zelsms_outbox SET state = 'sending', claimed_by = " + me + " WHERE id = " + std::to_string(first));
    Rows("UPDATE zelsms_outbox SET claimed_by = " + me + " WHERE id = " + std::to_string(second));
    if (Pg()) {
      Rows("UPDATE zelsms_outbox_services SET lease_until = now() - interval '1 second'");
      // Its lease has lapsed in the server's clock: it claims nothing and marks nothing.
      Insert("recipients, message", "'09120000003', 'c'");
      EXPECT_EQ(Drain(*dead, sender, recorder), 0u);
      Rows("DELETE FROM zelsms_outbox WHERE message = 'c'");
    }
    // On SQLite the next service is the one that takes the lock once the dead one lets go.
    if (!Pg()) dead.reset();
    Outbox next(Plan());
    EXPECT_EQ(Drain(next, sender, recorder), 1u);
    if (Pg()) {
      // Its heartbeat finds the lease gone and registers anew: it holds a lease again.
      dead->Heartbeat();
      EXPECT_TRUE(dead->HoldsLease());
      EXPECT_EQ(Value("SELECT count(*) FROM zelsms_outbox_services WHERE lease_until > now()"), "2");
    }
  }
  EXPECT_EQ(State(first).substr(0, 8), "unknown|");
  EXPECT_EQ(State(second), "sent||1");
  ASSERT_EQ(sender.Calls().size(), 1u);
  EXPECT_EQ(sender.Calls()[0].row, static_cast<std::size_t>(second));
}

// A service frozen past its lease, whose answer comes after another service settled its rows,
// writes that answer over the row; a row it would try again is then no one's claim, and
// another service sends it. Three late answers that keep the claim: nothing reached, too
// many, and not sent for the rate.
TEST_P(OutboxOn, ARowALapsedServiceWouldTryAgainGoesToAnotherService) {
  if (!Pg()) GTEST_SKIP() << "one service drains a file: none lapses while another runs";
  const std::int64_t id = Insert("recipients, message", "'09120000001', 'a'");
  std::unique_ptr<Outbox> next;
  ScriptedSender sender([&](const Row&, int attempt) {
    if (attempt > 0) return Answer(Accepted());
    // Frozen here past its lease: the next service to start finds it lapsed, and the row it
    // marked unknown.
    Rows("UPDATE zelsms_outbox_services SET lease_until = now() - interval '1 second'");
    next = std::make_unique<Outbox>(Plan());
    return Failure(K::CouldNotConnect);
  });
  Recorder recorder;
  Outbox lapsed(Plan());
  EXPECT_EQ(Drain(lapsed, sender, recorder), 0u);
  ASSERT_NE(next, nullptr);
  next->Heartbeat();
  EXPECT_EQ(Drain(*next, sender, recorder), 1u);
  EXPECT_EQ(State(id), "sent||2");
  EXPECT_EQ(sender.Calls().size(), 2u);
  EXPECT_EQ(Value("SELECT count(*) FROM zelsms_outbox WHERE claimed_by IS NOT NULL"), "0");
}

// Workers claim apart, and on PostgreSQL two services on one queue do (SKIP LOCKED): every
// row is sent once, none twice, none left.
TEST_P(OutboxOn, ServicesAndWorkersSendEachRowOnce) {
  constexpr int kRows = 300;
  InsertNumbered(kRows);
  OutboxPlan plan = Plan();
  plan.parallel = 3;
  plan.claimAtOnce = 4;
  std::vector<std::unique_ptr<Outbox>> services;
  services.push_back(std::make_unique<Outbox>(plan));
  if (Pg()) services.push_back(std::make_unique<Outbox>(plan));
  ScriptedSender sender([](const Row&, int) { return Answer(Accepted()); });
  std::vector<Recorder> recorders(services.size());
  std::vector<std::thread> passes;
  std::atomic<std::size_t> finished{0};
  for (std::size_t k = 0; k < services.size(); ++k) {
    passes.emplace_back([&, k] { finished += Drain(*services[k], sender, recorders[k]); });
  }
  for (std::thread& pass : passes) pass.join();
  EXPECT_EQ(finished, static_cast<std::size_t>(kRows));
  std::map<std::size_t, int> sends;
  for (const testing::Call& call : sender.Calls()) ++sends[call.row];
  EXPECT_EQ(sends.size(), static_cast<std::size_t>(kRows));
  EXPECT_TRUE(std::all_of(sends.begin(), sends.end(), [](const auto& each) { return each.second == 1; }));
  EXPECT_EQ(Value("SELECT count(*) FROM zelsms_outbox WHERE state = 'sent' AND claimed_by IS NULL"),
            std::to_string(kRows));
}

// A gateway's sender, which names the account it sends for: the services' budget is the
// account's, kept in the queue's database for all its senders.
class AccountSender : public ScriptedSender {
 public:
  using ScriptedSender::ScriptedSender;
  [[nodiscard]] Account Whose() const override { return {"http://127.0.0.1:8080", "shop"}; }
};

// The most of `at` (seconds, sorted) in any second [t, t + 1).
std::size_t MostInASecond(const std::vector<double>& at) {
  std::size_t most = 0;
  for (std::size_t first = 0, last = 0; first < at.size(); ++first) {
    while (last < at.size() && at[last] < at[first] + 1) ++last;
    most = std::max(most, last - first);
  }
  return most;
}

// When each request left, as the budget that paced it counts time: a file's service on the
// test's clock; services on PostgreSQL, whose slots are the server's, on the server's clock
// (they wait in real time), read as each request leaves.
class SendTimes {
 public:
  SendTimes(const std::function<std::optional<Table>(const std::string&)>& query, VirtualClock* clock)
      : _query(query), _clock(clock) {}
  void Now() {
    double at = 0;
    if (_clock != nullptr) {
      at = std::chrono::duration<double>(_clock->Now().time_since_epoch()).count();
    } else {
      const std::optional<Table> now = _query("SELECT extract(epoch FROM clock_timestamp())::float8");
      ASSERT_TRUE(now && !now->empty());
      at = std::stod(now->at(0).at(0));
    }
    std::lock_guard lock(_mutex);
    _at.push_back(at);
  }
  [[nodiscard]] std::vector<double> Sorted() {
    std::lock_guard lock(_mutex);
    std::vector<double> at = _at;
    std::sort(at.begin(), at.end());
    return at;
  }

 private:
  std::function<std::optional<Table>(const std::string&)> _query;
  VirtualClock* _clock;
  std::mutex _mutex;
  std::vector<double> _at;
};

// What a lost connection to a PostgreSQL queue costs. The answer in hand is written before
// the shared rate (a database write too) hears of it; and a service whose heartbeat cannot
// reach the queue for a whole lease ends with the error, for its supervisor to start it
// afresh, rather than sit on without a lease, claiming nothing and saying nothing.
TEST_P(OutboxOn, ALostConnectionLosesNoAnswerAndEndsTheService) {
  if (!Pg()) GTEST_SKIP() << "a file's service keeps its rate and its lock in the process";
  // Of this case's database alone: the server is every case's, and others run beside it.
  const auto cut = [&](const std::string& lastStatement) {
    Rows("SELECT pg_terminate_backend(pid) FROM pg_stat_activity WHERE datname = current_database() AND query LIKE '" +
         lastStatement + "%' AND pid <> pg_backend_pid()");
  };
  const std::int64_t id = Insert("recipients, message", "'09120000001', 'a'");
  AccountSender sender([&](const Row&, int) {
    cut("UPDATE rate_budgets");
    return Answer(Accepted());
  });
  OutboxPlan plan = Plan();
  plan.rate = 10;
  Recorder recorder;
  {
    Outbox outbox(plan);
    EXPECT_THROW(Drain(outbox, sender, recorder), StorageError);
  }
  EXPECT_EQ(State(id), "sent||1");

  plan.clock = nullptr;
  plan.lease = std::chrono::milliseconds(600);
  Outbox outbox(plan);
  ScriptedSender idle([](const Row&, int) { return Answer(Accepted()); });
  std::promise<std::exception_ptr> ended;
  std::thread serving([&] {
    try {
      outbox.Serve({idle, idle}, nullptr, StopToken(), recorder);
      ended.set_value(nullptr);
    } catch (...) {
      ended.set_value(std::current_exception());
    }
  });
  cut("WITH settled");  // the heartbeat's connection: its reap is the last thing it ran
  std::future<std::exception_ptr> outcome = ended.get_future();
  ASSERT_EQ(outcome.wait_for(std::chrono::seconds(30)), std::future_status::ready);
  serving.join();
  EXPECT_THROW(std::rethrow_exception(outcome.get()), StorageError);
}

// The account's rate holds for the queue, not for each service: two services on one
// PostgreSQL queue at --rate 10 take their slots from the account's one budget and send 20
// rows between them at most the rate and one each in any second, both taking part (one
// service on SQLite, from its own budget, the same, in about two seconds).
TEST_P(OutboxOn, ServicesOnOneQueueShareTheRate) {
  InsertNumbered(20);
  OutboxPlan plan = Plan();
  plan.rate = 10;
  plan.parallel = 2;
  if (Pg()) plan.clock = nullptr;
  SendTimes sent([this](const std::string& sql) { return Query(sql); }, Pg() ? nullptr : &time);
  std::vector<std::unique_ptr<Outbox>> services;
  services.push_back(std::make_unique<Outbox>(plan));
  if (Pg()) services.push_back(std::make_unique<Outbox>(plan));
  AccountSender sender([&](const Row&, int) {
    sent.Now();
    return Answer(Accepted());
  });
  std::vector<Recorder> recorders(services.size());
  std::vector<std::thread> passes;
  for (std::size_t k = 0; k < services.size(); ++k) {
    passes.emplace_back([&, k] { (void)Drain(*services[k], sender, recorders[k]); });
  }
  for (std::thread& pass : passes) pass.join();
  const std::vector<double> at = sent.Sorted();
  ASSERT_EQ(at.size(), 20u);
  EXPECT_LE(MostInASecond(at), 10 + services.size());
  const double spread = at.back() - at.front();
  EXPECT_GE(spread, 1.7);
  if (Pg()) {
    EXPECT_EQ(Value("SELECT count(*) FROM zelsms.rate_budgets WHERE username = 'shop'"), "1");
    for (const Recorder& recorder : recorders) EXPECT_EQ(recorder.finished.count(RowState::Sent), 1u);
  } else {
    EXPECT_LE(spread, 2.5);
  }
}

// A "too many" that one service hears slows every service of the account: the other, which
// took its budget at 50 a second before, then sends three rows over seconds of the server's
// clock instead of in a twenty-fifth of one; a batch campaign of the account finds it lowered as well.
TEST_P(OutboxOn, ATooManyHeardByOneServiceSlowsTheOthers) {
  if (!Pg()) GTEST_SKIP() << "one service drains a file";
  OutboxPlan plan = Plan();
  plan.rate = 50;
  plan.clock = nullptr;  // the budget's slots are the server's, waited for in real time
  Outbox hearing(plan), other(plan);
  SendTimes sent([this](const std::string& sql) { return Query(sql); }, nullptr);
  AccountSender quiet([&](const Row&, int) {
    sent.Now();
    return Answer(Accepted());
  });
  Recorder recorder;
  EXPECT_EQ(Drain(other, quiet, recorder), 0u);  // its budget taken, at the account's 50
  (void)Insert("recipients, message", "'09120000001', 'm'");
  AccountSender throttled([](const Row&, int attempt) {
    return attempt == 0 ? testing::Failure(TransportFailureKind::HttpStatus, 429) : Answer(Accepted());
  });
  EXPECT_EQ(Drain(hearing, throttled, recorder), 1u);
  const double lowered = std::stod(Value("SELECT rate FROM zelsms.rate_budgets WHERE username = 'shop'"));
  EXPECT_LT(lowered, 50);
  // A batch campaign in the same database that sends for the account finds it lowered too.
  AccountSender campaigns([](const Row&, int) { return Answer(Accepted()); });
  const std::unique_ptr<RateBudget> campaign =
      OpenForRun({queue, "reminders"})->SharedRate(campaigns.Whose(), 50, RealClock());
  ASSERT_TRUE(campaign);
  EXPECT_DOUBLE_EQ(campaign->InForce(), lowered);
  Rows("INSERT INTO zelsms_outbox (recipients, message) SELECT '0912' || lpad(n::text, 7, '0'), 'm' "
       "FROM generate_series(2, 4) AS n RETURNING id");
  EXPECT_EQ(Drain(other, quiet, recorder), 3u);
  const std::vector<double> at = sent.Sorted();
  ASSERT_EQ(at.size(), 3u);
  EXPECT_GE(at.back() - at.front(), 2 / lowered * 0.8);
}

// Whatever each exchange brings, a row is never sent again once a request of it may have
// reached the gateway, never more than its attempts, and ends in a state that says so: rows
// of mixed outcomes (by their number), drained by workers and, on PostgreSQL, two services.
TEST_P(OutboxOn, NoRowGoesAgainOnceItMayHaveReachedTheGateway) {
  constexpr int kRows = 120;
  InsertNumbered(kRows);
  // By the row's number and the try: taken, refused, not now, never reached, may have reached,
  // too many.
  const auto script = [](const Row& row, int attempt) {
    switch ((row.row * 7 + static_cast<std::size_t>(attempt) * 3) % 6) {
      case 0: return Answer(Accepted());
      case 1: return Answer(Status(11));
      case 2: return Answer(Status(15));
      case 3: return Failure(K::CouldNotConnect);
      case 4: return Failure(K::TimedOut);
      default: return Failure(K::HttpStatus, 503);
    }
  };
  OutboxPlan plan = Plan();
  plan.parallel = 3;
  plan.claimAtOnce = 4;
  std::vector<std::unique_ptr<Outbox>> services;
  services.push_back(std::make_unique<Outbox>(plan));
  if (Pg()) services.push_back(std::make_unique<Outbox>(plan));
  ScriptedSender sender(script, &time);
  std::vector<Recorder> recorders(services.size());
  std::vector<std::thread> passes;
  for (std::size_t k = 0; k < services.size(); ++k) {
    passes.emplace_back([&, k] { (void)Drain(*services[k], sender, recorders[k]); });
  }
  for (std::thread& pass : passes) pass.join();
  std::map<std::size_t, std::vector<Exchange>> byRow;
  for (const testing::Call& call : sender.Calls()) {
    Row row;
    row.row = call.row;
    byRow[call.row].push_back(script(row, static_cast<int>(byRow[call.row].size())));
  }
  ASSERT_EQ(byRow.size(), static_cast<std::size_t>(kRows));
  for (const auto& [row, exchanges] : byRow) {
    SCOPED_TRACE("row " + std::to_string(row));
    int counted = 0;
    for (std::size_t k = 0; k < exchanges.size(); ++k) {
      const Exchange& e = exchanges[k];
      const bool throttled = e.failure.kind == K::HttpStatus;
      const bool reachedNothing = e.failure.kind == K::CouldNotConnect;
      if (!throttled) ++counted;
      // Only a try that reached nothing (or a "too many") is followed by another.
      if (k + 1 < exchanges.size()) {
        EXPECT_TRUE(throttled || reachedNothing) << "try " << k;
      }
    }
    EXPECT_LE(counted, 3);
    const std::string state = State(static_cast<std::int64_t>(row));
    const std::string head = state.substr(0, state.find('|'));
    const Exchange& last = exchanges.back();
    const std::string expected = !last.answer.empty()
                                     ? (last.answer == Accepted() ? "sent" : last.answer == Status(11) ? "refused" : "deferred")
                                 : last.failure.kind == K::TimedOut ? "unknown"
                                 : last.failure.kind == K::CouldNotConnect ? "failed"
                                                                           : "deferred";
    EXPECT_EQ(head, expected) << state;
  }
  EXPECT_EQ(Value("SELECT count(*) FROM zelsms_outbox WHERE claimed_by IS NOT NULL OR state IN ('pending', 'sending')"),
            "0");
}

// An unknown row is never sent again by the service; resent by its key, it is pending again.
TEST_P(OutboxOn, UnknownRowsWaitForTheOperator) {
  const std::int64_t id = Insert("recipients, message, app_key", "'09120000001', 'a', 'k-1'");
  Outbox outbox(Plan());
  ScriptedSender sender([](const Row&, int attempt) {
    return attempt == 0 ? Failure(K::TimedOut) : Answer(Accepted());
  });
  Recorder recorder;
  EXPECT_EQ(Drain(outbox, sender, recorder), 1u);
  EXPECT_EQ(State(id).substr(0, 8), "unknown|");
  EXPECT_EQ(Drain(outbox, sender, recorder), 0u);
  // A key named twice is one row made pending once, not a key that named nothing.
  EXPECT_EQ(ResendUnknown(queue, "public", {"k-1", "k-none", "k-1"}), std::vector<std::string>{"k-none"});
  EXPECT_EQ(State(id), "pending||0");
  EXPECT_EQ(Drain(outbox, sender, recorder), 1u);
  EXPECT_EQ(State(id), "sent||1");
  EXPECT_EQ(sender.Calls().size(), 2u);
}

// The depth by state, every state named.
TEST_P(OutboxOn, DepthCountsEveryState) {
  Insert("recipients, message", "'09120000001', 'a'");
  Insert("recipients, message", "'', 'b'");
  Outbox outbox(Plan());
  ScriptedSender sender([](const Row&, int) { return Answer(Accepted()); });
  Recorder recorder;
  EXPECT_EQ(Drain(outbox, sender, recorder), 2u);
  Insert("recipients, message", "'09120000003', 'c'");
  const std::vector<std::pair<RowState, std::size_t>> depth = outbox.Depth();
  EXPECT_EQ(depth.size(), 7u);
  std::map<RowState, std::size_t> byState(depth.begin(), depth.end());
  EXPECT_EQ(byState[RowState::Pending], 1u);
  EXPECT_EQ(byState[RowState::Sent], 1u);
  EXPECT_EQ(byState[RowState::Refused], 1u);
  EXPECT_EQ(byState[RowState::Unknown], 0u);
  EXPECT_TRUE(outbox.HoldsLease());
  EXPECT_TRUE(outbox.Writable());
}

// Each gateway id's state, asked once; a row of one keeps it in its columns, a row of
// several in the child table, rolled up into its own.
class ScriptedDelivery : public DeliverySource {
 public:
  explicit ScriptedDelivery(std::function<int(std::int64_t)> state) : _state(std::move(state)) {}
  Exchange Ask(const std::string& zelIds) override {
    std::string answer;
    for (std::size_t start = 0; start <= zelIds.size();) {
      const std::size_t comma = std::min(zelIds.find(',', start), zelIds.size());
      answer += (answer.empty() ? "" : ",") + std::to_string(_state(std::stoll(zelIds.substr(start, comma - start))));
      start = comma + 1;
    }
    return Answer("[" + answer + "]");
  }

 private:
  std::function<int(std::int64_t)> _state;
};

TEST_P(OutboxOn, DeliveryIsWrittenBackAndRolledUp) {
  const std::int64_t one = Insert("recipients, message", "'09120000001', 'a'");
  const std::int64_t two = Insert("recipients, message", "'09120000002,09120000003', 'b'");
  Outbox outbox(Plan());
  std::atomic<int> next{0};
  ScriptedSender sender([&](const Row& row, int) {
    // Ids of their own for each row, so that the delivery answers can tell them apart.
    const bool pair = row.to.find(',') != std::string::npos;
    const int base = next.fetch_add(10);
    return Answer(R"({"Status":1,"Id":"5","WarningMessage":"","ZelIds":[)" + std::to_string(100 + base) +
                  (pair ? "," + std::to_string(101 + base) : "") + "]}");
  });
  Recorder recorder;
  EXPECT_EQ(Drain(outbox, sender, recorder), 2u);
  // 100: the row of one, delivered; 110 delivered and 111 still in the queue.
  ScriptedDelivery first([](std::int64_t id) { return id == 111 ? 2 : 3; });
  EXPECT_EQ(outbox.TrackPass(first, StopToken(), recorder), 3u);
  const std::string q = "SELECT coalesce(delivery, '') || '|' || coalesce(delivery_state, '') || '|' || "
                        "(delivered_at IS NOT NULL) FROM zelsms_outbox WHERE id = ";
  const std::string yes = Pg() ? "true" : "1", no = Pg() ? "false" : "0";
  EXPECT_EQ(Value(q + std::to_string(one)), "delivered|Sent|" + yes);
  EXPECT_EQ(Value(q + std::to_string(two)), "pending||" + no);
  ScriptedDelivery second([](std::int64_t) { return 3; });
  EXPECT_EQ(outbox.TrackPass(second, StopToken(), recorder), 1u);  // only the one still open is asked
  EXPECT_EQ(Value(q + std::to_string(two)), "delivered||" + yes);
  EXPECT_EQ(Rows("SELECT delivery, delivery_state FROM zelsms_outbox_deliveries ORDER BY recipient"),
            (Table{{"delivered", "Sent"}, {"delivered", "Sent"}}));
  EXPECT_EQ(recorder.changed, 4u);
}

// A running service is woken by a plain INSERT (NOTIFY from the trigger, inotify on the
// file) long before its poll, and stops when asked. On the real clock: the wake-up comes
// from another process's commit, which no virtual clock can see.
TEST_P(OutboxOn, AnInsertWakesARunningService) {
  OutboxPlan plan = Plan();
  plan.clock = nullptr;
  plan.every = std::chrono::hours(1);
  Outbox outbox(plan);
  ScriptedSender sender([](const Row&, int) { return Answer(Accepted()); });
  Recorder recorder;
  StopSource stop;
  std::thread serving([&] { outbox.Serve({sender, sender}, nullptr, StopToken(stop), recorder); });
  // A bounded poll for a row's state.
  const auto sent = [&](std::int64_t id) {
    for (int k = 0; k < 500 && State(id) != "sent||1"; ++k) std::this_thread::sleep_for(std::chrono::milliseconds(20));
    return State(id);
  };
  // The first row is sent by the first pass; the second only if its insert wakes the service,
  // which waits an hour for its poll.
  const std::int64_t first = Insert("recipients, message", "'09120000001', 'a'");
  EXPECT_EQ(sent(first), "sent||1");
  const std::int64_t second = Insert("recipients, message", "'09120000002', 'b'");
  EXPECT_EQ(sent(second), "sent||1");
  stop.RequestStop();
  serving.join();
  EXPECT_EQ(Value("SELECT count(*) FROM zelsms_outbox WHERE claimed_by IS NOT NULL"), "0");
}

// A stop lets the request in flight finish and be written back, starts no other row, and
// gives back the rows its worker had claimed. On the real clock: the stop comes from this
// thread while the worker is inside its exchange.
TEST_P(OutboxOn, AStopLetsTheRequestInFlightFinishAndStartsNoOther) {
  for (int k = 1; k <= 3; ++k) Insert("recipients, message", "'0912000000" + std::to_string(k) + "', 'm'");
  OutboxPlan plan = Plan();
  plan.clock = nullptr;
  plan.claimAtOnce = 8;
  Outbox outbox(plan);
  std::promise<void> inFlight, released;
  std::shared_future<void> release = released.get_future().share();
  std::atomic<bool> first{true};
  ScriptedSender sender([&](const Row&, int) {
    if (first.exchange(false)) inFlight.set_value();
    release.wait();
    return Answer(Accepted());
  });
  Recorder recorder;
  StopSource stop;
  std::thread serving([&] { outbox.Serve({sender, sender}, nullptr, StopToken(stop), recorder); });
  inFlight.get_future().wait();
  stop.RequestStop();
  released.set_value();
  serving.join();
  EXPECT_EQ(sender.Calls().size(), 1u);
  EXPECT_EQ(Rows("SELECT state, count(*) FROM zelsms_outbox GROUP BY state ORDER BY state"),
            (Table{{"pending", "2"}, {"sent", "1"}}));
  EXPECT_EQ(Value("SELECT count(*) FROM zelsms_outbox WHERE claimed_by IS NOT NULL"), "0");
}

// A backlog is claimed through the partial index zelsms_outbox_due, in its own order: no scan
// of the table, no sort of it, whatever share of the table is waiting.
TEST_P(OutboxOn, TheClaimIsPlannedThroughItsPartialIndex) {
  const std::string series = Pg() ? "SELECT g, CASE WHEN g % 2 = 0 THEN 'sent' ELSE 'pending' END AS s FROM generate_series(1, 4000) g"
                                  : "WITH RECURSIVE n(g) AS (SELECT 1 UNION ALL SELECT g + 1 FROM n WHERE g < 4000) "
                                    "SELECT g, CASE WHEN g % 2 = 0 THEN 'sent' ELSE 'pending' END AS s FROM n";
  Rows("INSERT INTO zelsms_outbox (recipients, message, priority, state) SELECT '09120000001', 'm', g % 3, s FROM (" +
       series + ") AS made");
  Rows("ANALYZE");
  Outbox outbox(Plan());
  std::string plan;
  for (const std::string& line : outbox.ClaimPlan(8)) plan += line + "\n";
  SCOPED_TRACE(plan);
  EXPECT_NE(plan.find("zelsms_outbox_due"), std::string::npos);
  for (const char* unwanted : {"Seq Scan on zelsms_outbox ", "Sort", "TEMP B-TREE", "SCAN zelsms_outbox\n"}) {
    EXPECT_EQ(plan.find(unwanted), std::string::npos) << unwanted;
  }
  EXPECT_EQ(Value("SELECT count(*) FROM zelsms_outbox WHERE claimed_by IS NOT NULL"), "0");
}

// Applications that hold the file's write lock for longer than any time-out only make the
// service wait: it says so, a stop ends the wait with nothing claimed (no queue error), and
// once the lock is given back the row is sent, once.
TEST_P(OutboxOn, AQueueHeldByItsWritersIsWaitedFor) {
  if (Pg()) GTEST_SKIP() << "PostgreSQL's writers lock rows, not the queue";
  const std::int64_t id = Insert("recipients, message", "'09120000001', 'a'");
  OutboxPlan plan = Plan();
  plan.clock = nullptr;  // the wait is for another program, in real time
  Outbox outbox(plan);
  struct Told : Recorder {
    void QueueBusy(double waited) override { longest = std::max(longest.load(), waited); }
    std::atomic<double> longest{0};
  } recorder;
  SqliteFile writer(queue);
  ASSERT_TRUE(writer.Query("BEGIN IMMEDIATE"));
  ScriptedSender sender([](const Row&, int) { return Answer(Accepted()); });
  StopSource stop;
  std::future<std::size_t> drained =
      std::async(std::launch::async, [&] { return outbox.Pass({sender, sender}, StopToken(stop), recorder); });
  // Held until the service has said that it waits (a long wait: past the old 5 s time-out).
  const auto limit = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  while (recorder.longest == 0 && std::chrono::steady_clock::now() < limit &&
         drained.wait_for(std::chrono::milliseconds(20)) == std::future_status::timeout) {
  }
  EXPECT_GE(recorder.longest, 5.0);
  ASSERT_EQ(drained.wait_for(std::chrono::seconds(0)), std::future_status::timeout);
  stop.RequestStop();
  const bool ended = drained.wait_for(std::chrono::seconds(10)) == std::future_status::ready;
  if (!ended) (void)writer.Query("COMMIT");  // so that the drain can end, and the test with it
  ASSERT_TRUE(ended) << "a stop did not end the wait";
  EXPECT_EQ(drained.get(), 0u);
  EXPECT_EQ(Value("SELECT state || '|' || coalesce(claimed_by, '') FROM zelsms_outbox WHERE id = " +
                  std::to_string(id)),
            "pending|");
  ASSERT_TRUE(writer.Query("COMMIT"));
  EXPECT_EQ(Drain(outbox, sender, recorder), 1u);
  EXPECT_EQ(State(id), "sent||1");
  EXPECT_EQ(sender.Calls().size(), 1u);
}

// The service makes its file for a group of writers: 0660 under the unit's umask, its log alike.
TEST(OutboxFile, IsMadeForItsGroupToWrite) {
  char folder[] = "/tmp/zelsms-outbox-mode-XXXXXX";
  ASSERT_NE(::mkdtemp(folder), nullptr);
  const std::string queue = std::string(folder) + "/queue.db";
  const mode_t before = ::umask(0007);
  {
    OutboxPlan plan;
    plan.queue = queue;
    Outbox outbox(plan);  // open: its log is there
    for (const std::string& file : {queue, queue + "-wal"}) {
      SCOPED_TRACE(file);
      EXPECT_EQ(std::filesystem::status(file).permissions() & std::filesystem::perms::all,
                std::filesystem::perms::owner_read | std::filesystem::perms::owner_write |
                    std::filesystem::perms::group_read | std::filesystem::perms::group_write);
    }
  }
  ::umask(before);
  std::filesystem::remove_all(folder);
}

}  // namespace
}  // namespace zelsms::batch
