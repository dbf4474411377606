// Many senders on one campaign in PostgreSQL, in one process: they share its rows and none
// is sent twice; a sender whose lease lapsed in the server's clock marks no more rows, its
// marked rows become unknown when another settles them, and a late answer is kept only for
// a row no one has claimed since; a run that joins gives the campaign's file and rate or
// none; and the report names each sender.
#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <functional>
#include <map>
#include <set>
#include <thread>

#include <zelsms/batch/Errors.h>
#include <zelsms/batch/Report.h>
#include <zelsms/batch/Run.h>

#include "BatchFixture.h"
#include "PgTestDatabase.h"
#include "ScriptedSender.h"

namespace zelsms::batch {
namespace {

using testing::Accepted;
using testing::Answer;
using testing::CountingObserver;
using testing::PgTestDatabase;
using testing::ScriptedSender;

class PgSenders : public testing::BatchFixture {
 protected:
  PgSenders() : BatchFixture("pg-senders") {}

  [[nodiscard]] Plan Making(std::size_t rows) {
    std::string csv = "to,message,id\n";
    for (std::size_t r = 1; r <= rows; ++r) {
      csv += std::to_string(9120000000 + r) + ",text " + std::to_string(r) + ",r" + std::to_string(r) + "\n";
    }
    Plan plan = SendPlan(Write("list.csv", csv), 2);
    plan.journal = database.Uri();
    plan.campaign = "spring";
    return plan;
  }
  // A run that joins the campaign without its file.
  [[nodiscard]] static Plan Joining(const Plan& making) {
    Plan plan = making;
    plan.file.clear();
    return plan;
  }
  [[nodiscard]] std::map<std::string, RowState> States() const {
    std::map<std::string, RowState> states;
    JournalReport(database.Uri(), "spring").ForEachRow([&](const ReportRow& row) { states[row.id] = row.state; });
    return states;
  }
  [[nodiscard]] static std::multiset<std::string> IdsSent(const ScriptedSender& sender) {
    std::multiset<std::string> ids;
    for (const testing::Call& call : sender.Calls()) ids.insert(call.ids);
    return ids;
  }

  PgTestDatabase database;
};

TEST_F(PgSenders, TwoSendersShareTheRowsAndSendNoneTwice) {
  const Plan making = Making(400);
  Batch first(making, [](const BadRow&) {});
  Batch second(Joining(making), [](const BadRow&) {});
  ScriptedSender sender([](const Row&, int) { return Answer(Accepted()); }, &time);
  CountingObserver one, two;
  std::thread other([&] { (void)second.Run(sender, {}, two); });
  (void)first.Run(sender, {}, one);
  other.join();

  const std::multiset<std::string> ids = IdsSent(sender);
  EXPECT_EQ(ids.size(), 400u);
  EXPECT_EQ(std::set<std::string>(ids.begin(), ids.end()).size(), ids.size()) << "a row was sent twice";
  EXPECT_EQ(JournalReport(making.journal, making.campaign).Totals().Of(RowState::Sent), 400u);
  // Each sender recorded its own share, and together they sent every row.
  const std::vector<CampaignSender> senders = JournalReport(making.journal, making.campaign).CampaignSenders();
  ASSERT_EQ(senders.size(), 2u);
  EXPECT_EQ(senders[0].sent + senders[1].sent, 400u);
  for (const CampaignSender& s : senders) {
    EXPECT_GT(s.sent, 0u) << s.id;
    EXPECT_FALSE(s.alive) << s.id;  // both ended
    EXPECT_EQ(s.pid, static_cast<std::int64_t>(::getpid()));
    EXPECT_EQ(s.id.rfind(s.host + ":" + std::to_string(s.pid) + ":", 0), 0u) << s.id;
  }
  EXPECT_EQ(database.Scalar("SELECT count(*) FROM zelsms.rows WHERE claimed_by IS NOT NULL"), 0);
}

// While row 3 is in flight its sender's lease lapses in the server's clock. What the others
// do meanwhile decides whether its late answer is kept; either way no row is marked by the
// lapsed sender again, and a later run sends the rest, none twice.
// ... and then registers anew and sends what is left itself, as a sender that joins afresh:
// no row twice, and an unknown one not at all.
TEST_F(PgSenders, ALapsedSenderMarksNoMoreRowsAndItsLateAnswerIsKeptOnlyWhereNoOneClaimedTheRow) {
  struct Case {
    const char* name;
    bool settled;     // another sender settled the lapsed one's rows meanwhile
    bool reclaimed;   // and then claimed row 3 again (as --resend-unknown does)
    RowState third;   // row 3 after the run
  };
  for (const Case& c : {Case{"lapsed only: the claim is still its own", false, false, RowState::Sent},
                        Case{"settled: row 3 unknown and unclaimed takes the answer", true, false, RowState::Sent},
                        Case{"claimed again: the answer is not kept", true, true, RowState::Unknown}}) {
    SCOPED_TRACE(c.name);
    database.Sql("DROP SCHEMA IF EXISTS zelsms CASCADE");
    Plan making = Making(10);
    making.parallel = 1;
    Batch lapsing(making, [](const BadRow&) {});
    std::unique_ptr<Batch> settling;
    ScriptedSender sender(
        [&](const Row& row, int) {
          if (row.id == "r3") {
            database.Sql("UPDATE zelsms.senders SET lease_until = now() - interval '1 second'");
            // A run that joins settles the lapsed sender's rows as it opens.
            if (c.settled) settling = std::make_unique<Batch>(Joining(making), [](const BadRow&) {});
            if (c.settled) {
              EXPECT_EQ(database.Scalar("SELECT count(*) FROM zelsms.rows WHERE id = 'r3' AND state = 'unknown' "
                                        "AND reason = 'in flight when its sender stopped' AND claimed_by IS NULL"),
                        1);
            }
            if (c.reclaimed) database.Sql("UPDATE zelsms.rows SET claimed_by = 'elsewhere:1:1' WHERE id = 'r3'");
          }
          return Answer(Accepted());
        },
        &time);
    CountingObserver observer;
    (void)lapsing.Run(sender, {}, observer);
    EXPECT_EQ(observer.registeredAnew, 1);
    EXPECT_FALSE(lapsing.LeaseLapsed());
    // Under its first lease: row 3, and at most the row marked while it was in flight.
    const auto sent = database.Query("SELECT sent, stopped FROM zelsms.senders ORDER BY started, id");
    ASSERT_EQ(sent.size(), 2u);
    EXPECT_GE(std::stoi(sent[0][0]), 3);
    EXPECT_LE(std::stoi(sent[0][0]), 4);
    // The first lapsed, and stays so; the second gave its lease up as it ended.
    EXPECT_EQ(sent[0][1], "f");
    EXPECT_EQ(sent[1][1], "t");
    const std::multiset<std::string> all = IdsSent(sender);
    EXPECT_EQ(std::set<std::string>(all.begin(), all.end()).size(), all.size()) << "a row was sent twice";
    EXPECT_EQ(all.size(), 10u);
    std::map<std::string, RowState> states = States();
    EXPECT_EQ(states["r3"], c.third);
    for (const auto& [id, state] : states) {
      if (id != "r3") {
        EXPECT_EQ(state, RowState::Sent) << id;
      }
    }
    EXPECT_EQ(database.Scalar("SELECT count(*) FROM zelsms.rows WHERE state = 'sending' OR claimed_by IS NOT NULL"), 0);
    settling.reset();
  }
}

// A mark is fenced in the server's clock: once a sender's lease is over there, its claim on
// a row does not let it mark the row, whatever its own clock says.
TEST_F(PgSenders, AMarkAfterTheLeaseLapsedIsRefusedAndTheRowIsNotSent) {
  Plan making = Making(4);
  making.parallel = 1;
  Batch batch(making, [](const BadRow&) {});
  ScriptedSender sender([](const Row&, int) { return Answer(Accepted()); }, &time);
  CountingObserver observer;
  // Lapsed before the first row is marked: the claim succeeds (it is made while the lease
  // is alive), the mark does not.
  database.Sql("CREATE FUNCTION zelsms.lapse() RETURNS trigger LANGUAGE plpgsql AS $$ BEGIN "
               "UPDATE zelsms.senders SET lease_until = now() - interval '1 second' WHERE id = NEW.claimed_by; "
               "RETURN NEW; END $$");
  // The moment the first claim lands, the lease is over: as a stopped process would find it.
  database.Sql("CREATE TRIGGER lapse AFTER UPDATE OF claimed_by ON zelsms.rows FOR EACH ROW "
               "WHEN (NEW.claimed_by IS NOT NULL) EXECUTE FUNCTION zelsms.lapse()");
  (void)batch.Run(sender, {}, observer);
  EXPECT_TRUE(sender.Calls().empty());
  // Each registration anew lapses the same way: it gives up after ten.
  EXPECT_EQ(observer.registeredAnew, 10);
  EXPECT_TRUE(batch.LeaseLapsed());
  EXPECT_EQ(JournalReport(making.journal, making.campaign).Totals().Of(RowState::Pending), 4u);
  EXPECT_EQ(database.Scalar("SELECT sum(attempts) FROM zelsms.rows"), 0);
  EXPECT_EQ(database.Scalar("SELECT count(*) FROM zelsms.rows WHERE claimed_by IS NOT NULL"), 0);
}

// A crashed sender's rows: those it had claimed and not marked go back to the campaign, the
// one it had marked becomes unknown, as any live sender finds them.
TEST_F(PgSenders, ALapsedSendersClaimedRowsGoBackAndItsMarkedOnesBecomeUnknown) {
  const Plan making = Making(6);
  { Batch made(making, [](const BadRow&) {}); }
  database.Sql("INSERT INTO zelsms.senders (campaign, id, host, pid, lease_until) "
               "SELECT id, 'gone:1:1', 'gone', 1, now() + interval '1 hour' FROM zelsms.campaigns");
  database.Sql("UPDATE zelsms.rows SET claimed_by = 'gone:1:1' WHERE num <= 3");
  database.Sql("UPDATE zelsms.rows SET state = 'sending', attempts = 1 WHERE num = 2");
  // While it is alive, a run that joins leaves its rows alone and sends the others; once the
  // last of those is sent, the crashed sender's lease runs out, and the run takes its rows.
  ScriptedSender sender(
      [&](const Row& row, int) {
        if (row.id == "r6") {
          EXPECT_EQ(database.Scalar("SELECT count(*) FROM zelsms.rows WHERE claimed_by = 'gone:1:1'"), 3);
          database.Sql("UPDATE zelsms.senders SET lease_until = now() - interval '1 second' WHERE id = 'gone:1:1'");
        }
        return Answer(Accepted());
      },
      &time);
  CountingObserver observer;
  Plan joining = Joining(making);
  joining.parallel = 1;
  Batch batch(joining, [](const BadRow&) {});
  (void)batch.Run(sender, {}, observer);
  const std::map<std::string, RowState> states = States();
  EXPECT_EQ(states.at("r2"), RowState::Unknown);
  for (const char* id : {"r1", "r3", "r4", "r5", "r6"}) EXPECT_EQ(states.at(id), RowState::Sent) << id;
  EXPECT_EQ(IdsSent(sender).count("r2"), 0u);
  EXPECT_EQ(database.Scalar("SELECT count(*) FROM zelsms.rows WHERE reason = 'in flight when its sender stopped'"), 1);
}

// InsufficientCredit seen by one sender holds them all: the others mark no more rows, until a
// run that joins after the top-up lifts it.
TEST_F(PgSenders, InsufficientCreditHoldsEverySenderOfTheCampaign) {
  const Plan making = Making(80);
  Batch first(making, [](const BadRow&) {});
  Batch second(Joining(making), [](const BadRow&) {});
  std::atomic<bool> toppedUp{false};
  ScriptedSender sender(
      [&](const Row& row, int) { return row.id == "r10" && !toppedUp ? Answer(R"({"Status":3})") : Answer(Accepted()); },
      &time);
  CountingObserver one, two;
  std::thread other([&] { (void)second.Run(sender, {}, two); });
  (void)first.Run(sender, {}, one);
  other.join();
  EXPECT_TRUE(first.OutOfCredit());
  EXPECT_TRUE(second.OutOfCredit());
  const std::size_t before = sender.Calls().size();
  EXPECT_LT(before, 80u);
  EXPECT_GT(JournalReport(making.journal, making.campaign).Totals().Of(RowState::Pending), 0u);

  toppedUp = true;
  (void)batch::Run(Joining(making), sender, {}, one);
  std::multiset<std::string> ids = IdsSent(sender);
  ids.erase("r10");  // refused for the credit, so sent again
  EXPECT_EQ(std::set<std::string>(ids.begin(), ids.end()).size(), ids.size()) << "a row was sent twice";
  EXPECT_EQ(JournalReport(making.journal, making.campaign).Totals().Of(RowState::Sent), 80u);
}

// A run that joins brings the campaign's file or none, and its rate or none; a run on its own
// (no sender alive) may change the rate, as a resume does.
TEST_F(PgSenders, AJoiningRunGivesTheCampaignsFileAndRateOrNone) {
  Plan making = Making(3);
  making.rate = 5;
  { Batch made(making, [](const BadRow&) {}); }
  Plan another = making;
  another.file = Write("other.csv", "to,message,id\n9120000009,other,o1\n");
  EXPECT_THROW(Batch(another, [](const BadRow&) {}), InputError);
  Plan unknown = Joining(making);
  unknown.campaign = "autumn";
  EXPECT_THROW(Batch(unknown, [](const BadRow&) {}), InputError);

  // While a sender is alive, a joiner's other rate is refused; the same one, or none, is taken.
  database.Sql("INSERT INTO zelsms.senders (campaign, id, host, pid, lease_until) "
               "SELECT id, 'there:1:1', 'there', 1, now() + interval '1 hour' FROM zelsms.campaigns");
  Plan faster = Joining(making);
  faster.rate = 50;
  try {
    Batch refused(faster, [](const BadRow&) {});
    ADD_FAILURE() << "another rate was taken";
  } catch (const InputError& error) {
    EXPECT_NE(std::string(error.what()).find("--rate 5"), std::string::npos) << error.what();
  }
  Plan same = Joining(making);
  EXPECT_NO_THROW(Batch(same, [](const BadRow&) {}));
  Plan none = Joining(making);
  none.rate = 0;
  none.rateFromJournal = true;
  EXPECT_EQ(Batch(none, [](const BadRow&) {}).Rate(), 5);
  database.Sql("UPDATE zelsms.senders SET stopped = true");
  EXPECT_NO_THROW(Batch(faster, [](const BadRow&) {}));
}

// A joiner's exclusion lists screen every row not sent, those a live sender holds too: a
// sender that lets its rows go (stopped, or lapsed) leaves them screened for whoever sends
// them, rather than to an excluded number.
TEST_F(PgSenders, AJoinersExclusionsScreenTheRowsALiveSenderHoldsToo) {
  const Plan making = Making(3);
  { Batch made(making, [](const BadRow&) {}); }
  database.Sql("INSERT INTO zelsms.senders (campaign, id, host, pid, lease_until) "
               "SELECT id, 'there:1:1', 'there', 1, now() + interval '1 hour' FROM zelsms.campaigns");
  database.Sql("UPDATE zelsms.rows SET claimed_by = 'there:1:1' WHERE id = 'r2'");
  Plan joining = Joining(making);
  joining.exclude = {Write("stop.txt", "9120000002\n9120000003\n")};
  { Batch joined(joining, [](const BadRow&) {}); }
  // The holder lets its row go, as it does when it stops.
  database.Sql("UPDATE zelsms.senders SET stopped = true");
  database.Sql("UPDATE zelsms.rows SET claimed_by = NULL");
  ScriptedSender sender([](const Row&, int) { return Answer(Accepted()); }, &time);
  CountingObserver observer;
  (void)batch::Run(Joining(making), sender, {}, observer);
  EXPECT_EQ(IdsSent(sender), std::multiset<std::string>{"r1"});
  const std::map<std::string, RowState> states = States();
  EXPECT_EQ(states.at("r2"), RowState::Excluded);
  EXPECT_EQ(states.at("r3"), RowState::Excluded);
}

}  // namespace
}  // namespace zelsms::batch
