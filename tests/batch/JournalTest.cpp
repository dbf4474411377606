// The journal as storage: the file read once, journals of the release before resumed from
// their file, a journal changed by hand refused, ids unique over every row, the report's
// read-only opening, and the paths a journal may not take.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sched.h>
#include <sys/file.h>
#include <sys/mount.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <cerrno>
#include <cmath>
#include <cstring>
#include <limits>
#include <mutex>
#include <filesystem>
#include <fstream>
#include <functional>
#include <set>

#include <sqlite3.h>

#include <zelsms/batch/BatchFile.h>
#include <zelsms/batch/Errors.h>
#include <zelsms/batch/Report.h>
#include <zelsms/batch/Run.h>

#include "BatchFixture.h"
#include "ScriptedSender.h"

namespace zelsms::batch {
namespace {

namespace fs = std::filesystem;
using testing::Accepted;
using testing::Answer;
using testing::BatchFixture;
using testing::Read;
using testing::Scalar;
using testing::Sql;
using testing::CountingObserver;
using testing::ScriptedSender;

// Runs SQL on a journal as another program would (a person with the sqlite3 shell).
void Tamper(const std::string& path, const char* sql) { Sql(path, sql); }

int UserVersion(const std::string& path) { return static_cast<int>(Scalar(path, "PRAGMA user_version")); }

class Journals : public BatchFixture {
 protected:
  Journals() : BatchFixture("journal") {}

  Plan PlanFor(const std::string& file) { return SendPlan(file, 2); }

  ScriptedSender accepting{[](const Row&, int) { return Answer(Accepted()); }};
  CountingObserver observer;
};

TEST_F(Journals, TheRunSendsWhatTheFileHeldWhenTheJournalWasMade) {
  const std::string file = Write("list.csv", "to,message\n09120000001,first\n09120000002,second\n");
  const Plan plan = PlanFor(file);
  std::vector<std::string> sent;
  std::mutex mutex;
  ScriptedSender sender([&](const Row& row, int) {
    std::lock_guard lock(mutex);
    sent.push_back(row.to + " " + row.message);
    return Answer(Accepted());
  });
  {
    Batch batch(plan, [](const BadRow&) {});
    EXPECT_EQ(UserVersion(plan.journal), 4);
    // Overwritten once the journal was made, a row inserted at the top.
    Write("list.csv", "to,message\n09120000009,inserted\n09120000001,first edited\n09120000002,second\n");
    EXPECT_EQ(batch.Run(sender, {}, observer).Of(RowState::Sent), 2u);
  }
  std::sort(sent.begin(), sent.end());
  EXPECT_EQ(sent, (std::vector<std::string>{"09120000001 first", "09120000002 second"}));
  // The file no longer matches its journal: a resume refuses it.
  EXPECT_THROW(Batch(plan, [](const BadRow&) {}), InputError);
}

TEST_F(Journals, JournalsOfTheReleaseBeforeResumeWithTheirFilesTexts) {
  const struct {
    const char* name;
    bool resendUnknown;
    std::vector<std::string> sends;  // "id message", in row order
    std::size_t sent, unknown;
  } cases[] = {
      {"finished", false, {}, 4, 0},
      {"stopped", false, {"a846446f-4 stop four", "a846446f-5 stop five", "a846446f-6 stop six"}, 6, 0},
      {"killed", false, {"<job>-4 kill four"}, 3, 1},
      {"killed", true, {"<job>-3 kill three", "<job>-4 kill four"}, 4, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.name) + (c.resendUnknown ? ", resending unknown" : ""));
    const std::string dir = home + "/" + c.name + (c.resendUnknown ? "-resend" : "");
    fs::create_directories(dir);
    const std::string file = dir + "/" + c.name + ".csv";
    fs::copy_file(std::string(ZELSMS_JOURNALS_DIR) + "/" + c.name + ".csv", file);
    fs::copy_file(std::string(ZELSMS_JOURNALS_DIR) + "/" + c.name + "-v0.journal", file + ".journal");
    ASSERT_EQ(UserVersion(file + ".journal"), 0);
    Plan plan = PlanFor(file);
    plan.sender.reset();  // taken from the journal
    plan.resendUnknown = c.resendUnknown;
    std::vector<std::string> sends;
    std::mutex mutex;
    ScriptedSender sender([&](const Row& row, int) {
      std::lock_guard lock(mutex);
      sends.push_back(row.id + " " + row.message);
      EXPECT_EQ(row.sender, "10001234");
      return Answer(Accepted());
    });
    plan.parallel = 1;
    Batch batch(plan, [](const BadRow&) {});
    EXPECT_EQ(batch.Sender(), "10001234");
    const Counts counts = batch.Run(sender, {}, observer);
    EXPECT_EQ(counts.Of(RowState::Sent), c.sent);
    EXPECT_EQ(counts.Of(RowState::Unknown), c.unknown);
    EXPECT_EQ(counts.Of(RowState::Sending), 0u);
    EXPECT_EQ(UserVersion(file + ".journal"), 4);
    const std::string job = Rows(file + ".journal").front().id.substr(0, 8);
    std::vector<std::string> expected = c.sends;
    for (std::string& e : expected) {
      if (e.rfind("<job>", 0) == 0) e.replace(0, 5, job);
    }
    EXPECT_EQ(sends, expected);
  }
}

// A journal of the release before has no row count of its own: it is checked against the
// good rows of its file. A bad row it skipped kept its number, so its rows need not start at 1.
TEST_F(Journals, JournalsOfTheReleaseBeforeMatchTheGoodRowsOfTheirFile) {
  const std::string killed = Read(std::string(ZELSMS_JOURNALS_DIR) + "/killed.csv").substr(11);  // after the header
  const std::string first = killed.substr(0, killed.find('\n') + 1);
  const struct {
    const char* name;
    std::string rows;  // the fixture's file, after its header
    const char* sql;   // run on the fixture
    const char* says;  // empty: resumed, sending the pending row
  } cases[] = {
      {"made skipping a bad first row", ",no recipient\n" + killed,
       "UPDATE rows SET row = -row, line = line + 1; UPDATE rows SET row = 1 - row", ""},
      {"a pending row deleted", ",no recipient\n" + killed,
       "UPDATE rows SET row = -row, line = line + 1; UPDATE rows SET row = 1 - row; DELETE FROM rows WHERE row = 5",
       "does not match its file"},
      // That release named the row after a line of spaces by the spaces' line.
      {"a line of spaces after the first row", first + "   \n" + killed.substr(first.size()),
       "UPDATE rows SET line = line + 1 WHERE row >= 3", ""},
  };
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string file = Write("skipped" + std::to_string(++n) + ".csv", "to,message\n" + c.rows);
    const std::string journal = file + ".journal";
    fs::copy_file(std::string(ZELSMS_JOURNALS_DIR) + "/killed-v0.journal", journal);
    const std::string sha256 = ReadBatchFile(file, "", [](Row&&) {}, [](const BadRow&) {}).sha256;
    Tamper(journal, (std::string(c.sql) + "; UPDATE batch SET value = '" + sha256 + "' WHERE key = 'sha256'").c_str());
    Plan plan = PlanFor(file);
    plan.skipBad = true;
    ScriptedSender sender([](const Row&, int) { return Answer(Accepted()); });
    try {
      Batch batch(plan, [](const BadRow&) {});
      EXPECT_EQ(std::string(c.says), "") << "resumed";
      EXPECT_EQ(batch.Run(sender, {}, observer).Of(RowState::Sent), 3u);
      ASSERT_EQ(sender.Calls().size(), 1u);
      EXPECT_EQ(sender.Calls()[0].ids, "a9ba669b-4");
    } catch (const InputError& error) {
      EXPECT_NE(std::string(c.says), "") << error.what();
      EXPECT_NE(std::string(error.what()).find(c.says), std::string::npos) << error.what();
    }
  }
}

// Journals written by the releases before, each with its file: one stopped half way, and one
// killed with rows in flight.
TEST_F(Journals, OlderJournalsAreReadAsTheyAreAndBroughtUpInPlaceByARun) {
  for (const int version : {0, 1, 2}) {
    for (const char* name : {"stopped", "killed"}) {
      SCOPED_TRACE(std::string(name) + " at version " + std::to_string(version));
      const std::string dir = home + "/" + name + "-v" + std::to_string(version);
      fs::create_directories(dir);
      const std::string file = dir + "/list.csv";
      const std::string journal = file + ".journal";
      fs::copy_file(std::string(ZELSMS_JOURNALS_DIR) + "/" + name + ".csv", file);
      fs::copy_file(std::string(ZELSMS_JOURNALS_DIR) + "/" + name + "-v" + std::to_string(version) + ".journal",
                    journal);
      ASSERT_EQ(UserVersion(journal), version);
      const std::string before = Read(journal);
      std::vector<ReportRow> reported = Rows(journal);
      EXPECT_EQ(Read(journal), before);  // read without a byte written
      EXPECT_EQ(UserVersion(journal), version);
      ASSERT_FALSE(reported.empty());

      Plan plan = PlanFor(file);
      plan.sender.reset();
      plan.parallel = 1;
      plan.resendUnknown = true;  // a killed run may have left no row pending
      Batch batch(plan, [](const BadRow&) {});
      EXPECT_EQ(UserVersion(journal), 4);
      // Every row kept, each in its state (a row left sending is now unknown, as reported).
      const std::vector<ReportRow> upgraded = Rows(journal);
      ASSERT_EQ(upgraded.size(), reported.size());
      for (std::size_t r = 0; r < upgraded.size(); ++r) {
        EXPECT_EQ(upgraded[r].id, reported[r].id);
        EXPECT_EQ(upgraded[r].state, reported[r].state);
        EXPECT_EQ(upgraded[r].status, reported[r].status);
      }
      // The new states can be recorded.
      ScriptedSender deferring([](const Row&, int) { return Answer(R"({"Status":3})"); });
      const Counts counts = batch.Run(deferring, {}, observer);
      EXPECT_GE(counts.Of(RowState::Deferred), 1u);
    }
  }
}

// Whatever version a journal comes from, its steps leave the tables a new journal has (as
// SQLite keeps their statements, spaces aside: a release before laid them out otherwise).
TEST_F(Journals, AJournalBroughtUpHasTheSchemaOfANewOne) {
  const auto schema = [](const std::string& journal) {
    std::string text;
    sqlite3* db = nullptr;
    EXPECT_EQ(sqlite3_open_v2(journal.c_str(), &db, SQLITE_OPEN_READONLY, nullptr), SQLITE_OK);
    sqlite3_stmt* statement = nullptr;
    EXPECT_EQ(sqlite3_prepare_v2(db, "SELECT type, name, tbl_name, sql FROM sqlite_master ORDER BY name", -1,
                                 &statement, nullptr),
              SQLITE_OK);
    while (sqlite3_step(statement) == SQLITE_ROW) {
      for (int c = 0; c < 4; ++c) {
        const unsigned char* value = sqlite3_column_text(statement, c);
        for (const char* v = value ? reinterpret_cast<const char*>(value) : "NULL"; *v; ++v) {
          if (!std::isspace(static_cast<unsigned char>(*v))) text += *v;
        }
        text += c < 3 ? " | " : "\n";
      }
    }
    sqlite3_finalize(statement);
    sqlite3_close(db);
    return text;
  };
  const std::string made = Write("new.csv", "to,message\n09120000001,a\n");
  { Batch batch(PlanFor(made), [](const BadRow&) {}); }
  const std::string expected = schema(DefaultJournalPath(made));
  EXPECT_NE(expected.find("'deferred','excluded'"), std::string::npos) << expected;
  for (const int version : {0, 1, 2}) {
    SCOPED_TRACE("version " + std::to_string(version));
    const std::string dir = home + "/v" + std::to_string(version);
    fs::create_directories(dir);
    const std::string file = dir + "/list.csv";
    fs::copy_file(std::string(ZELSMS_JOURNALS_DIR) + "/stopped.csv", file);
    fs::copy_file(std::string(ZELSMS_JOURNALS_DIR) + "/stopped-v" + std::to_string(version) + ".journal",
                  file + ".journal");
    Plan plan = PlanFor(file);
    plan.sender.reset();
    { Batch batch(plan, [](const BadRow&) {}); }
    EXPECT_EQ(schema(file + ".journal"), expected);
  }
}

TEST_F(Journals, AJournalChangedByHandIsRefused) {
  const struct {
    const char* name;
    const char* sql;
    const char* says;
  } cases[] = {
      {"a sent row deleted", "DELETE FROM rows WHERE row = 1", "changed by hand"},
      {"a pending row deleted", "DELETE FROM rows WHERE row = 3", "changed by hand"},
      {"rows renumbered", "UPDATE rows SET row = row + 10", "changed by hand"},
      {"the rows dropped", "DROP TABLE rows", "not a batch journal"},
      {"the settings dropped", "DROP TABLE batch", "not a batch journal"},
  };
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string file = Write("list" + std::to_string(++n) + ".csv", "to,message\n1,a\n2,b\n3,c\n");
    Plan plan = PlanFor(file);
    StopSource stop;
    ScriptedSender sender([&](const Row&, int) {
      stop.RequestStop();
      return Answer(Accepted());
    });
    plan.parallel = 1;
    (void)batch::Run(plan, sender, StopToken(stop), observer);
    Tamper(plan.journal, c.sql);
    for (const bool report : {false, true}) {
      try {
        if (report) {
          JournalReport reading(plan.journal);
        } else {
          Batch batch(plan, [](const BadRow&) {});
        }
        ADD_FAILURE() << (report ? "reported" : "resumed");
      } catch (const InputError& error) {
        EXPECT_NE(std::string(error.what()).find(c.says), std::string::npos) << error.what();
      }
    }
  }
}

TEST_F(Journals, EveryIdARowIsSentUnderIsItsAlone) {
  const std::string file = Write("ids.csv",
                                 "to,message,id\n"
                                 "09120000001,one,a-1\n"
                                 "09120000002,two,a-2\n"
                                 "\"09120000003,09120000004\",three,a\n"
                                 "09120000005,four,b\n"
                                 "09120000006,five,b\n");
  std::vector<BadRow> bad;
  const auto onBad = [&](const BadRow& row) { bad.push_back(row); };
  const Checked dry = DryRun(file, "10001234", onBad);
  EXPECT_EQ(dry.good, 3u);
  ASSERT_EQ(bad.size(), 2u);
  EXPECT_EQ(bad[0].line, 4u);
  EXPECT_EQ(bad[0].reason, "the id \"a\" (with -1 to -2 for its recipients) is on an earlier row too (line 2)");
  EXPECT_EQ(bad[1].reason, "the id \"b\" is on an earlier row too (line 5)");

  // Not skipped: no journal is left behind.
  bad.clear();
  Plan plan = PlanFor(file);
  {
    Batch refused(plan, onBad);
    EXPECT_FALSE(refused.Usable());
  }
  EXPECT_EQ(bad.size(), 2u);
  EXPECT_FALSE(fs::exists(plan.journal));
  plan.skipBad = true;
  Batch batch(plan, [](const BadRow&) {});
  EXPECT_EQ(batch.File().file.bad, 2u);
  EXPECT_EQ(batch.Run(accepting, {}, observer).Total(), 3u);
  std::multiset<std::string> ids;
  for (const auto& call : accepting.Calls()) ids.insert(call.ids);
  EXPECT_EQ(ids, (std::multiset<std::string>{"a-1", "a-2", "b"}));
}

TEST_F(Journals, TheFileIsReadAsASpreadsheetWritesIt) {
  const struct {
    const char* name;
    std::string csv;
    std::size_t good;
    const char* bad;  // the reason of its one bad row
  } cases[] = {
      {"a byte-order mark before a quoted header", "\xEF\xBB\xBF\"to\",\"message\"\n09120000001,hi\n", 1, nullptr},
      {"an unquoted comma in a message", "to,message\n09120000001,Hello, world\n", 0,
       "the row has 3 fields where the header has 2; quote a field that holds a comma"},
      {"trailing empty fields", "to,message\n09120000001,hi,,\n", 1, nullptr},
      {"a message too long for one SMS", "to,message\n09120000001," + std::string(100'000, 'x') + "\n", 0,
       "the message is 654 parts; a message can be at most 255 parts"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<std::string> bad;
    const Checked checked = DryRun(Write("shape.csv", c.csv), "10001234", [&](const BadRow& row) { bad.push_back(row.reason); });
    EXPECT_EQ(checked.good, c.good);
    EXPECT_EQ(bad, c.bad ? std::vector<std::string>{c.bad} : std::vector<std::string>{});
  }
}

// A bad row is named by the line it starts on, whatever came before it.
TEST_F(Journals, ARowIsNamedByTheLineItStartsOn) {
  const struct {
    const char* name;
    const char* before;  // between the header and the bad row
    std::size_t line;
  } cases[] = {
      {"nothing", "", 2},
      {"empty lines", "\n\r\n", 4},
      {"a line of spaces and tabs", " \t \r\n", 3},
      {"a quoted line break", "09120000001,\"two\r\nlines\"\r\n", 4},
      {"lines ending in CR alone", "09120000001,a\r09120000003,b\r", 4},
      {"empty lines ending in CR alone", "\r\r", 4},
      {"a quoted CR alone", "09120000001,\"two\rlines\"\r", 4},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<std::size_t> lines;
    (void)DryRun(Write("lines.csv", std::string("to,message\r\n") + c.before + "09120000002,\r\n"), "10001234",
                 [&](const BadRow& row) { lines.push_back(row.line); });
    EXPECT_EQ(lines, std::vector<std::size_t>{c.line});
  }
}

TEST_F(Journals, TheReportOnlyReads) {
  const std::string file = Write("list.csv", "to,message\n1,a\n2,b\n");
  const Plan plan = PlanFor(file);
  (void)batch::Run(plan, accepting, {}, observer);
  fs::remove(plan.journal + ".lock");
  const std::string before = Read(plan.journal);
  EXPECT_EQ(JournalReport(plan.journal).Totals().Of(RowState::Sent), 2u);
  EXPECT_EQ(Read(plan.journal), before);
  for (const char* suffix : {"-wal", "-shm", ".lock"}) EXPECT_FALSE(fs::exists(plan.journal + suffix)) << suffix;

  const struct {
    const char* name;
    std::string bytes;
  } others[] = {{"an empty file", ""}, {"a text", "to,message\n1,a\n"}, {"an SQLite database of another kind", ""}};
  for (const auto& other : others) {
    SCOPED_TRACE(other.name);
    const std::string path = Write("other", other.bytes);
    if (std::string(other.name).find("SQLite") != std::string::npos) Tamper(path, "CREATE TABLE notes (text TEXT)");
    const std::string was = Read(path);
    EXPECT_THROW(JournalReport report(path), InputError);
    EXPECT_EQ(Read(path), was);
    for (const char* suffix : {"-wal", "-shm", "-journal", ".lock"}) EXPECT_FALSE(fs::exists(path + suffix)) << suffix;
  }
}

// Runs `sql` on the journal in a child process that then dies without closing it, as
// kill -9 leaves a run: the change is in the -wal (and its -shm), not yet in the file.
void LeaveInLog(const std::string& journal, const char* sql) {
  const pid_t pid = ::fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    sqlite3* db = nullptr;
    if (sqlite3_open(journal.c_str(), &db) != SQLITE_OK) ::_exit(1);
    const std::string all = std::string("PRAGMA wal_autocheckpoint = 0; ") + sql;
    ::_exit(sqlite3_exec(db, all.c_str(), nullptr, nullptr, nullptr) == SQLITE_OK ? 0 : 2);
  }
  int status = 0;
  ::waitpid(pid, &status, 0);
  ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
  ASSERT_TRUE(fs::exists(journal + "-wal"));
}

// On a read-only mount (as a journal kept on a backup or a read-only share): a child process
// in a mount namespace of its own binds the folder read-only over itself and reports. What a
// killed run left in the -wal is read, never the file's older counts; a -wal that SQLite
// cannot read there is refused, saying why.
TEST_F(Journals, TheReportReadsAJournalOnAReadOnlyMount) {
  const struct {
    const char* name;
    std::function<void(const std::string& file, const std::string& journal)> leave;
    // What the report shows (-1: what the journal holds, read where it was written), or the
    // reason it refuses.
    int sent, unknown;
    const char* says;
  } cases[] = {
      {"closed by its run", [](const std::string&, const std::string&) {}, 3, 0, ""},
      {"a killed run's changes in the -wal",
       [](const std::string&, const std::string& journal) {
         LeaveInLog(journal, "UPDATE rows SET state = 'sending' WHERE row = 3");
       },
       2, 1, ""},
      {"the whole journal in the -wal",
       [&](const std::string& file, const std::string& journal) {
         fs::remove(journal);
         const pid_t pid = ::fork();
         ASSERT_GE(pid, 0);
         if (pid == 0) {
           Plan plan = PlanFor(file);
           plan.parallel = 1;
           ScriptedSender sender([](const Row& row, int) {
             if (row.row == 3) ::_exit(0);
             return Answer(Accepted());
           });
           try {
             (void)batch::Run(plan, sender, {}, observer);
           } catch (...) {
           }
           ::_exit(1);
         }
         int status = 0;
         ::waitpid(pid, &status, 0);
         ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
         // Never checkpointed: the file is its first page alone, with no table's root in it.
         ASSERT_LE(fs::file_size(journal), 4096u);
       },
       -1, -1, ""},
      {"a -wal without its -shm",
       [](const std::string&, const std::string& journal) {
         LeaveInLog(journal, "UPDATE rows SET state = 'sending' WHERE row = 3");
         fs::remove(journal + "-shm");
       },
       0, 0, "without its index (-shm)"},
  };
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string dir = home + "/mount" + std::to_string(++n);
    fs::create_directories(dir);
    const std::string file = dir + "/list.csv";
    std::ofstream(file, std::ios::binary) << "to,message\n1,a\n2,b\n3,c\n";
    const Plan plan = PlanFor(file);
    (void)batch::Run(plan, accepting, {}, observer);
    c.leave(file, plan.journal);
    const std::int64_t sent =
        c.sent >= 0 ? c.sent : Scalar(plan.journal, "SELECT count(*) FROM rows WHERE state = 'sent'");
    const std::int64_t unknown =
        c.unknown >= 0 ? c.unknown
                       : Scalar(plan.journal, "SELECT count(*) FROM rows WHERE state IN ('sending', 'unknown')");
    int said[2];
    ASSERT_EQ(::pipe(said), 0);
    const pid_t pid = ::fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
      ::close(said[0]);
      if (::unshare(CLONE_NEWNS) != 0 || ::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0 ||
          ::mount(dir.c_str(), dir.c_str(), nullptr, MS_BIND, nullptr) != 0 ||
          ::mount(nullptr, dir.c_str(), nullptr, MS_BIND | MS_REMOUNT | MS_RDONLY, nullptr) != 0) {
        ::_exit(77);  // no mount namespace here
      }
      std::string text;
      try {
        JournalReport report(plan.journal);
        const Counts counts = report.Totals();
        text = std::to_string(counts.Of(RowState::Sent)) + " sent, " + std::to_string(counts.Of(RowState::Unknown)) +
               " unknown";
      } catch (const std::exception& error) {
        text = error.what();
      }
      const bool readOnly = ::access(dir.c_str(), W_OK) != 0;
      ::_exit(::write(said[1], text.data(), text.size()) == static_cast<ssize_t>(text.size()) && readOnly ? 0 : 1);
    }
    ::close(said[1]);
    std::string text;
    char buffer[512];
    for (ssize_t got; (got = ::read(said[0], buffer, sizeof buffer)) > 0;) text.append(buffer, static_cast<std::size_t>(got));
    ::close(said[0]);
    int status = 0;
    ::waitpid(pid, &status, 0);
    ASSERT_TRUE(WIFEXITED(status));
    if (WEXITSTATUS(status) == 77) {
      // Root in a container may still be refused; "needs root" would mislead it.
      GTEST_SKIP() << "no read-only mount in a mount namespace here: "
                   << (::geteuid() == 0 ? "this container does not allow it even to root" : "it needs root");
    }
    EXPECT_EQ(WEXITSTATUS(status), 0);
    if (*c.says == '\0') {
      EXPECT_EQ(text, std::to_string(sent) + " sent, " + std::to_string(unknown) + " unknown");
    } else {
      EXPECT_NE(text.find(c.says), std::string::npos) << text;
    }
  }
}

// A run makes its journal in one transaction, holding the lock: a report meanwhile sees no
// table, and says that a run is making it.
TEST_F(Journals, TheReportOfAJournalBeingMadeSaysSo) {
  const std::string journal = Write("list.csv.journal", "");
  const int lock = ::open((journal + ".lock").c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
  ASSERT_GE(lock, 0);
  ASSERT_EQ(::flock(lock, LOCK_EX), 0);
  sqlite3* db = nullptr;
  ASSERT_EQ(sqlite3_open(journal.c_str(), &db), SQLITE_OK);
  ASSERT_EQ(sqlite3_exec(db, "PRAGMA journal_mode=WAL; BEGIN; CREATE TABLE batch (key TEXT PRIMARY KEY, value TEXT);",
                         nullptr, nullptr, nullptr),
            SQLITE_OK);
  try {
    JournalReport report(journal);
    ADD_FAILURE() << "reported";
  } catch (const InputError& error) {
    EXPECT_NE(std::string(error.what()).find("is being made by a run"), std::string::npos) << error.what();
  }
  sqlite3_close(db);
  ::close(lock);
  // With no run holding it, the same empty journal was left by one that stopped.
  try {
    JournalReport report(journal);
    ADD_FAILURE() << "reported";
  } catch (const InputError& error) {
    EXPECT_NE(std::string(error.what()).find("holds no batch"), std::string::npos) << error.what();
  }
}

TEST_F(Journals, TheReportTellsALiveRunFromADeadOne) {
  const std::string file = Write("list.csv", "to,message\n1,a\n2,b\n");
  const Plan plan = PlanFor(file);
  (void)batch::Run(plan, accepting, {}, observer);
  Tamper(plan.journal, "UPDATE rows SET state = 'sending' WHERE row = 2");
  {
    JournalReport dead(plan.journal);
    EXPECT_FALSE(dead.Live());
    EXPECT_EQ(dead.Totals().Of(RowState::Unknown), 1u);
  }
  const int lock = ::open((plan.journal + ".lock").c_str(), O_RDWR | O_CLOEXEC);
  ASSERT_GE(lock, 0);
  ASSERT_EQ(::flock(lock, LOCK_EX), 0);
  JournalReport live(plan.journal);
  EXPECT_TRUE(live.Live());
  EXPECT_EQ(live.Totals().Of(RowState::Sending), 1u);
  ::close(lock);
}

TEST_F(Journals, AJournalTakesOnlyAPathOfItsOwn) {
  const std::string file = Write("list.csv", "to,message\n1,a\n");
  const std::string target = Write("target", "");
  fs::create_symlink(target, home + "/link.journal");
  fs::create_symlink(home + "/nowhere", home + "/dangling.journal");
  const struct {
    const char* name;
    std::string journal;
    const char* says;
  } cases[] = {
      {"a symbolic link", home + "/link.journal", "symbolic link"},
      {"a dangling symbolic link", home + "/dangling.journal", "symbolic link"},
      {"a folder that is not there", home + "/missing/list.journal", "No such file or directory"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Plan plan = PlanFor(file);
    plan.journal = c.journal;
    try {
      Batch batch(plan, [](const BadRow&) {});
      ADD_FAILURE() << "taken";
    } catch (const StorageError& error) {
      EXPECT_NE(std::string(error.what()).find(c.says), std::string::npos) << error.what();
    }
  }
  EXPECT_EQ(fs::file_size(target), 0u);
  EXPECT_FALSE(fs::exists(home + "/nowhere"));

  // One file under two names is one batch.
  fs::create_symlink(file, home + "/alias.csv");
  EXPECT_EQ(DefaultJournalPath(home + "/alias.csv"), DefaultJournalPath(file));
  EXPECT_EQ(DefaultJournalPath(file), fs::canonical(file).string() + ".journal");
}

// A hard link is the same file under another name: a run through it finds the journal made
// under the first name (in the same folder) and sends nothing again.
TEST_F(Journals, AHardLinkInTheSameFolderFindsTheJournal) {
  const std::string file = Write("list.csv", "to,message\n09120000001,a\n09120000002,b\n");
  const std::string link = home + "/again.csv";
  const std::string other = home + "/other";
  fs::create_directories(other);
  fs::create_hard_link(file, link);
  fs::create_hard_link(file, other + "/list.csv");
  EXPECT_EQ(DefaultJournalPath(link), link + ".journal");  // no journal yet: its own
  EXPECT_EQ(batch::Run(PlanFor(file), accepting, {}, observer).Of(RowState::Sent), 2u);
  EXPECT_EQ(DefaultJournalPath(link), DefaultJournalPath(file));
  Plan plan = PlanFor(link);
  plan.journal = DefaultJournalPath(link);
  ScriptedSender again([](const Row&, int) { return Answer(Accepted()); });
  EXPECT_EQ(batch::Run(plan, again, {}, observer).Of(RowState::Sent), 2u);
  EXPECT_TRUE(again.Calls().empty());
  EXPECT_FALSE(fs::exists(link + ".journal"));
  // A copy is another file, and a link in another folder is not looked for.
  fs::copy_file(file, home + "/copy.csv");
  EXPECT_EQ(DefaultJournalPath(home + "/copy.csv"), home + "/copy.csv.journal");
  EXPECT_EQ(DefaultJournalPath(other + "/list.csv"), other + "/list.csv.journal");
}

TEST_F(Journals, NothingAJournalOpensIsLeftToAProgramItStarts) {
  const std::string file = Write("list.csv", "to,message\n1,a\n");
  Batch batch(PlanFor(file), [](const BadRow&) {});
  std::size_t seen = 0;
  for (const auto& entry : fs::directory_iterator("/proc/self/fd")) {
    std::error_code error;
    const fs::path target = fs::read_symlink(entry.path(), error);
    if (error || target.string().rfind(home, 0) != 0) continue;
    ++seen;
    const int fd = std::stoi(entry.path().filename().string());
    EXPECT_TRUE(::fcntl(fd, F_GETFD) & FD_CLOEXEC) << target;
  }
  EXPECT_GE(seen, 2u);  // the journal and its lock
}

TEST_F(Journals, ARateThatCannotSpaceSendsIsRefused) {
  const std::string file = Write("list.csv", "to,message\n1,a\n");
  for (const double rate : {1e-12, -1.0, std::nan(""), std::numeric_limits<double>::infinity(), 1e7}) {
    SCOPED_TRACE(rate);
    Plan plan = PlanFor(file);
    plan.rate = rate;
    EXPECT_THROW(Batch(plan, [](const BadRow&) {}), InputError);
  }
}

}  // namespace
}  // namespace zelsms::batch
