// What only a journal in PostgreSQL has: its URI, its campaigns side by side in one schema,
// the schema's own version, and runs that join one campaign; and
// that a batch reads the same on both stores.
#include <gtest/gtest.h>

#include <clocale>

#include <zelsms/batch/Errors.h>
#include <zelsms/batch/Report.h>
#include <zelsms/batch/Run.h>

#include "BatchFixture.h"
#include "Pg.h"
#include "PgTestDatabase.h"
#include "ScriptedSender.h"

namespace zelsms::batch {
namespace {

using testing::Accepted;
using testing::Answer;
using testing::CountingObserver;
using testing::PgTestDatabase;
using testing::ScriptedSender;

class PgJournal : public testing::BatchFixture {
 protected:
  PgJournal() : BatchFixture("pg-journal") {}

  [[nodiscard]] Plan PlanFor(const std::string& file, const std::string& campaign = "") {
    Plan plan = SendPlan(file, 2);
    plan.journal = database.Uri();
    plan.campaign = campaign;
    return plan;
  }

  [[nodiscard]] std::string List(const std::string& name, std::size_t rows) const {
    std::string csv = "to,message,id\n";
    for (std::size_t r = 1; r <= rows; ++r) {
      csv += std::to_string(9120000000 + r) + ",\"text " + std::to_string(r) + ", with \"\"quotes\"\" and 'these'\",r" +
             std::to_string(r) + "\n";
    }
    return Write(name, csv);
  }

  PgTestDatabase database;
};

TEST_F(PgJournal, AUriHoldingAPasswordIsRefusedAndNeverShown) {
  const std::string file = List("list.csv", 2);
  for (const std::string& uri : {std::string("postgresql://zelsms:s3cret-word@localhost/db"),
                                 database.Uri() + "&password=s3cret-word"}) {
    SCOPED_TRACE(uri);
    Plan plan = PlanFor(file);
    plan.journal = uri;
    try {
      Batch batch(plan, [](const BadRow&) {});
      ADD_FAILURE() << "taken";
    } catch (const InputError& error) {
      EXPECT_NE(std::string(error.what()).find("holds a password"), std::string::npos) << error.what();
      EXPECT_EQ(std::string(error.what()).find("s3cret"), std::string::npos) << error.what();
    }
  }
}

TEST_F(PgJournal, RunsJoinACampaignAndCampaignsSideBySide) {
  const std::string file = List("list.csv", 5);
  const Plan plan = PlanFor(file, "spring's \"sale\"; DROP TABLE rows");
  Batch making(plan, [](const BadRow&) {});
  // A second run of the same campaign joins it rather than being refused; neither is live
  // before it sends (a sender holds a lease only while it runs).
  Batch joining(plan, [](const BadRow&) {});
  EXPECT_FALSE(JournalReport(plan.journal, plan.campaign).Live());

  // Another campaign in the same schema runs meanwhile, and each keeps its own rows.
  const Plan other = PlanFor(List("other.csv", 3));
  ScriptedSender sender([](const Row&, int) { return Answer(Accepted()); });
  CountingObserver observer;
  EXPECT_EQ(batch::Run(other, sender, {}, observer).Of(RowState::Sent), 3u);
  EXPECT_FALSE(JournalReport(other.journal, "other.csv").Live());
  EXPECT_EQ(making.Run(sender, {}, observer).Of(RowState::Sent), 5u);
  EXPECT_EQ(joining.Run(sender, {}, observer).Of(RowState::Sent), 5u);
  EXPECT_EQ(sender.Calls().size(), 8u);
  EXPECT_EQ(database.Scalar("SELECT count(*) FROM zelsms.campaigns"), 2);
  EXPECT_EQ(database.Scalar("SELECT count(*) FROM zelsms.rows"), 8);
}

// A schema an earlier release made (step 2, no events) is read as it is, and the next run
// brings it up to date, after which its runs' events are kept.
TEST_F(PgJournal, ASchemaWithoutEventsIsReadAsItIsAndARunAddsThem) {
  ScriptedSender sender([](const Row&, int) { return Answer(Accepted()); });
  CountingObserver observer;
  const Plan first = PlanFor(List("first.csv", 2));
  EXPECT_EQ(batch::Run(first, sender, {}, observer).Of(RowState::Sent), 2u);
  EXPECT_GT(database.Scalar("SELECT count(*) FROM zelsms.events"), 0);
  // As the release before the events left it: no events, nor what came after them.
  database.Sql("DROP TABLE zelsms.events");
  database.Sql("DROP TABLE zelsms.senders, zelsms.rate_budgets, zelsms.trackers");
  database.Sql("ALTER TABLE zelsms.rows DROP COLUMN claimed_by, DROP COLUMN not_before");
  database.Sql("DELETE FROM zelsms.steps WHERE step >= 3");
  {
    JournalReport report(first.journal, "first.csv");
    EXPECT_FALSE(report.KeepsEvents());
    std::size_t events = 0;
    report.ForEachEvent([&](const JournalEvent&) { ++events; });
    EXPECT_EQ(events, 0u);
    EXPECT_EQ(report.Totals().Of(RowState::Sent), 2u);
  }
  const Plan second = PlanFor(List("second.csv", 2));
  EXPECT_EQ(batch::Run(second, sender, {}, observer).Of(RowState::Sent), 2u);
  // Every step again, up to this release's last.
  EXPECT_GE(database.Scalar("SELECT max(step) FROM zelsms.steps"), 3);
  EXPECT_EQ(database.Scalar("SELECT max(step) FROM zelsms.steps"), database.Scalar("SELECT count(*) FROM zelsms.steps"));
  JournalReport report(second.journal, "second.csv");
  EXPECT_TRUE(report.KeepsEvents());
  std::size_t rates = 0;
  report.ForEachEvent([&](const JournalEvent& event) { rates += event.kind == JournalEvent::Kind::Rate; });
  EXPECT_GT(rates, 0u);
  // The first campaign's events are its own: none, as its runs kept none.
  std::size_t firstEvents = 0;
  JournalReport(first.journal, "first.csv").ForEachEvent([&](const JournalEvent&) { ++firstEvents; });
  EXPECT_EQ(firstEvents, 0u);
}

TEST_F(PgJournal, ASchemaOfANewerReleaseIsRefusedAndASchemaIsAPlainName) {
  const std::string file = List("list.csv", 1);
  Plan plan = PlanFor(file);
  plan.pgSchema = "campaigns_2";
  { Batch batch(plan, [](const BadRow&) {}); }
  database.Sql("INSERT INTO campaigns_2.steps (step) VALUES (99)");
  try {
    Batch batch(plan, [](const BadRow&) {});
    ADD_FAILURE() << "taken";
  } catch (const InputError& error) {
    EXPECT_NE(std::string(error.what()).find("newer zelsms"), std::string::npos) << error.what();
  }
  EXPECT_THROW(JournalReport(plan.journal, "list.csv", "campaigns_2"), InputError);
  for (const char* schema : {"Zelsms", "a\"; DROP SCHEMA public; --", "", "1st"}) {
    SCOPED_TRACE(schema);
    plan.pgSchema = schema;
    EXPECT_THROW(Batch(plan, [](const BadRow&) {}), InputError);
  }
  EXPECT_EQ(database.Scalar("SELECT count(*) FROM pg_namespace WHERE nspname = 'public'"), 1);
}

TEST_F(PgJournal, AReportNeedsACampaignThatIsThere) {
  const std::string file = List("list.csv", 1);
  { Batch batch(PlanFor(file), [](const BadRow&) {}); }
  EXPECT_THROW(JournalReport(database.Uri(), ""), InputError);
  EXPECT_THROW(JournalReport(database.Uri(), "no-such-campaign"), InputError);
  EXPECT_EQ(JournalReport(database.Uri(), "list.csv").Totals().Total(), 1u);
}

TEST_F(PgJournal, BadRowsNotSkippedLeaveNoCampaign) {
  const std::string file = Write("bad.csv", "to,message\n09120000001,fine\n,no recipient\n");
  Batch batch(PlanFor(file), [](const BadRow&) {});
  EXPECT_FALSE(batch.Usable());
  EXPECT_EQ(database.Scalar("SELECT count(*) FROM zelsms.campaigns"), 0);
}

// An id an earlier row has makes a bad row on both stores alike, naming that row's line,
// whether it came in the same statement's rows or an earlier one's (5,000 a statement).
TEST_F(PgJournal, AnIdGivenTwiceIsABadRowNamingTheEarlierLine) {
  std::string csv = "to,message,id\n";
  for (int r = 1; r <= 6000; ++r) csv += std::to_string(9120000000 + r) + ",hi,r" + std::to_string(r) + "\n";
  csv += "09120000001,again,r2\n09120000002,again,r5999\n09120000003,again,r5000\n";
  const std::string file = Write("twice.csv", csv);
  std::vector<std::string> reasons[2];
  Plan onSqlite = SendPlan(file, 1), onPg = PlanFor(file);
  onSqlite.skipBad = onPg.skipBad = true;
  const Batch a(onSqlite, [&](const BadRow& bad) { reasons[0].push_back(std::to_string(bad.line) + " " + bad.reason); });
  const Batch b(onPg, [&](const BadRow& bad) { reasons[1].push_back(std::to_string(bad.line) + " " + bad.reason); });
  ASSERT_EQ(reasons[0].size(), 3u);
  EXPECT_EQ(reasons[0], reasons[1]);
  EXPECT_NE(reasons[1][0].find("line 3"), std::string::npos) << reasons[1][0];
  EXPECT_EQ(a.File().good, b.File().good);
}

// The same file, run the same way on both stores, reads the same row for row.
TEST_F(PgJournal, ABatchReadsTheSameOnBothStores) {
  const std::string file = List("list.csv", 30);
  Plan onSqlite = SendPlan(file, 3);
  Plan onPg = PlanFor(file);
  onPg.parallel = 3;
  const auto script = [](const Row& row, int) {
    if (row.row % 5 == 0) return Answer(R"({"Status":10,"Id":"","ZelIds":[]})");
    if (row.row % 7 == 0) return Answer("<html>busy</html>");
    return Answer(Accepted());
  };
  CountingObserver observer;
  ScriptedSender first(script), second(script);
  const Counts a = batch::Run(onSqlite, first, {}, observer);
  const Counts b = batch::Run(onPg, second, {}, observer);
  for (std::size_t k = 0; k < kRowStates; ++k) EXPECT_EQ(a.byState[k], b.byState[k]) << k;
  EXPECT_EQ(a.sentParts, b.sentParts);
  std::vector<ReportRow> rowsA, rowsB;
  JournalReport(onSqlite.journal).ForEachRow([&](const ReportRow& row) { rowsA.push_back(row); });
  JournalReport(onPg.journal, "list.csv").ForEachRow([&](const ReportRow& row) { rowsB.push_back(row); });
  ASSERT_EQ(rowsA.size(), rowsB.size());
  for (std::size_t k = 0; k < rowsA.size(); ++k) {
    SCOPED_TRACE(k);
    EXPECT_EQ(rowsA[k].line, rowsB[k].line);
    EXPECT_EQ(rowsA[k].id, rowsB[k].id);
    EXPECT_EQ(rowsA[k].to, rowsB[k].to);
    EXPECT_EQ(rowsA[k].state, rowsB[k].state);
    EXPECT_EQ(rowsA[k].status, rowsB[k].status);
    EXPECT_EQ(rowsA[k].zelIds, rowsB[k].zelIds);
    EXPECT_EQ(rowsA[k].reason, rowsB[k].reason);
    EXPECT_EQ(rowsA[k].delivery, rowsB[k].delivery);
  }
  // Resumed, neither sends a row again.
  ScriptedSender again(script);
  EXPECT_EQ(batch::Run(onPg, again, {}, observer).Of(RowState::Sent), a.Of(RowState::Sent));
  EXPECT_TRUE(again.Calls().empty());
}

TEST_F(PgJournal, ACampaignKeepsTheZoneItsWindowIsReadInAndAFileDoesNot) {
  const std::string file = List("list.csv", 2);
  Plan onPg = PlanFor(file);
  Plan onSqlite = SendPlan(file, 1);
  for (Plan* plan : {&onPg, &onSqlite}) {
    plan->zone = "Asia/Tehran";
    const Batch made(*plan, [](const BadRow&) {});
    EXPECT_EQ(made.WindowZone(), "Asia/Tehran");
    plan->zone = "UTC";
  }
  EXPECT_EQ(Batch(onPg, [](const BadRow&) {}).WindowZone(), "Asia/Tehran");
  EXPECT_EQ(Batch(onSqlite, [](const BadRow&) {}).WindowZone(), "UTC");
  // A run that gives a window anew still reads it in the campaign's zone.
  onPg.window = ParseDailyWindow("09:00-17:00");
  onPg.windowFromJournal = false;
  EXPECT_EQ(Batch(onPg, [](const BadRow&) {}).WindowZone(), "Asia/Tehran");
  // A campaign made by a run that could not tell its zone keeps the first a later run tells.
  Plan unknown = PlanFor(file, "unknown zone");
  unknown.zone.clear();
  EXPECT_EQ(Batch(unknown, [](const BadRow&) {}).WindowZone(), "");
  unknown.zone = "Europe/Berlin";
  (void)Batch(unknown, [](const BadRow&) {});
  unknown.zone = "UTC";
  EXPECT_EQ(Batch(unknown, [](const BadRow&) {}).WindowZone(), "Europe/Berlin");
}

// A number the server sends (a rate, a slot's delay) is read the same under a locale whose
// decimal mark is a comma, as the command line's regional settings may make the program's.
TEST(PgConnection, ANumberIsReadWithThePointTheServerWritesWhateverTheLocale) {
  PgTestDatabase database;
  const std::string before = std::setlocale(LC_NUMERIC, nullptr);
  if (std::setlocale(LC_NUMERIC, "de_DE.UTF-8") == nullptr) GTEST_SKIP() << "no de_DE.UTF-8 locale here";
  pg::Connection connection(database.Uri());
  const double read = connection.Execute("SELECT 0.25::float8").Real(0, 0);
  std::setlocale(LC_NUMERIC, before.c_str());
  EXPECT_EQ(read, 0.25);
}

}  // namespace
}  // namespace zelsms::batch
