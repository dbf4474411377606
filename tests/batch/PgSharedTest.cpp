// What runs on many machines share through a PostgreSQL schema: a gateway account's rate
// budget, whose slots keep all its senders to one rate and whose "too many" slows them all,
// and a campaign's tracking lease, which keeps a second tracker out until the first's lapses.
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <functional>
#include <chrono>
#include <thread>
#include <vector>

#include <zelsms/batch/Errors.h>
#include <zelsms/batch/Run.h>
#include <zelsms/batch/Track.h>

#include "AccountKey.h"
#include "BatchFixture.h"
#include "JournalStore.h"
#include "PgRateBudget.h"
#include "PgTestDatabase.h"
#include "RateLimiter.h"
#include "ScriptedSender.h"

namespace zelsms::batch {
namespace {

using testing::Accepted;
using testing::Answer;
using testing::CountingObserver;
using testing::PgTestDatabase;
using testing::ScriptedSender;

const Account kAccount{"http://127.0.0.1:8080", "shop"};
const Account kOtherAccount{"http://127.0.0.1:8080", "club"};

class PgShared : public testing::BatchFixture {
 protected:
  PgShared() : BatchFixture("pg-shared") {
    // A campaign, so that the schema is made and a tracker has something to hold.
    Plan plan = SendPlan(Write("list.csv", "to,message\n9120000001,one\n9120000002,two\n"), 1);
    plan.journal = database.Uri();
    ScriptedSender sender([](const Row&, int) { return Answer(Accepted()); });
    CountingObserver observer;
    (void)batch::Run(plan, sender, {}, observer);
  }

  [[nodiscard]] std::unique_ptr<PgRateBudget> Budget(const Account& account, double cap) {
    return std::make_unique<PgRateBudget>(database.Uri(), "zelsms", account, cap, RealClock());
  }
  [[nodiscard]] TrackPlan TrackingPlan() {
    TrackPlan plan;
    plan.journal = database.Uri();
    plan.campaign = "list.csv";
    plan.clock = &time;
    return plan;
  }
  [[nodiscard]] std::unique_ptr<JournalStore> Store() {
    bool live = false;
    return OpenForReport({database.Uri(), "list.csv"}, live);
  }

  PgTestDatabase database;
};

// Answers every id as still in the gateway's queue, after `meanwhile`.
class StillPending : public DeliverySource {
 public:
  explicit StillPending(std::function<void()> meanwhile) : _meanwhile(std::move(meanwhile)) {}
  Exchange Ask(const std::string& zelIds) override {
    ++asked;
    _meanwhile();
    return Answer(std::string(static_cast<std::size_t>(std::count(zelIds.begin(), zelIds.end(), ',') + 1), '1'));
  }
  int asked = 0;

 private:
  std::function<void()> _meanwhile;
};

class Quiet : public TrackObserver {
  void Passed(const PassSummary&) override {}
  void NotAnswered(const std::string&, std::chrono::milliseconds) override {}
};

// The most slots of `at` (seconds, any order) in any second [t, t + 1).
std::size_t MostInASecond(std::vector<double> at) {
  std::sort(at.begin(), at.end());
  std::size_t most = 0;
  for (std::size_t first = 0, last = 0; first < at.size(); ++first) {
    while (last < at.size() && at[last] < at[first] + 1) ++last;
    most = std::max(most, last - first);
  }
  return most;
}

// A sender for an account, as the command line's is.
class SenderFor : public ScriptedSender {
 public:
  SenderFor(Account account, Script script) : ScriptedSender(std::move(script)), _account(std::move(account)) {}
  [[nodiscard]] Account Whose() const override { return _account; }

 private:
  Account _account;
};

// A campaign's rows are tracked under one account: a run that would send beside live senders
// for another is refused before it sends or registers; once they have ended, a run may move
// the campaign to another account.
TEST_F(PgShared, ARunForAnotherAccountCannotJoinLiveSenders) {
  Plan plan = SendPlan(Write("two.csv", "to,message\n9120000001,one\n9120000002,two\n"), 1);
  plan.journal = database.Uri();
  const Account withPassword{"http://club:pw-in-the-url@127.0.0.1:8080", "club"};
  CountingObserver observer;
  std::string refused;
  SenderFor joiner(withPassword, [](const Row&, int) { return Answer(Accepted()); });
  SenderFor first(kAccount, [&](const Row& row, int) {
    if (row.row == 1) {
      try {
        (void)batch::Run(plan, joiner, {}, observer);
      } catch (const InputError& error) {
        refused = error.what();
      }
    }
    return Answer(Accepted());
  });
  EXPECT_EQ(batch::Run(plan, first, {}, observer).Of(RowState::Sent), 2u);
  EXPECT_NE(refused.find("is being sent for shop at http://127.0.0.1:8080 by other senders"), std::string::npos)
      << refused;
  EXPECT_TRUE(joiner.Calls().empty());
  EXPECT_EQ(database.Scalar("SELECT count(*) FROM zelsms.senders s JOIN zelsms.campaigns c ON c.id = s.campaign "
                            "WHERE c.name = 'two.csv'"),
            1);

  Plan resend = plan;
  resend.resendUnknown = true;
  (void)batch::Run(resend, joiner, {}, observer);
  const auto kept = database.Query("SELECT value FROM zelsms.settings s JOIN zelsms.campaigns c ON "
                                   "c.id = s.campaign WHERE c.name = 'two.csv' AND key = 'account'");
  EXPECT_EQ(kept, (std::vector<std::vector<std::string>>{{"club at http://127.0.0.1:8080"}}));
}

// One account is one budget however its address is written, and no credential an address
// carries is kept.
TEST_F(PgShared, AnAccountWrittenTwoWaysIsOneBudgetAndKeepsNoCredential) {
  const struct {
    const char* written;
    const char* key;
  } cases[] = {
      {"http://127.0.0.1:8080", "http://127.0.0.1:8080"},
      {"HTTP://GW.Example:8080/", "http://gw.example:8080"},
      {"https://me:pw@gw.example/fa/PublicApi//", "https://gw.example/fa/PublicApi"},
      {"https://a@b:pw@gw.example?x=1", "https://gw.example?x=1"},
      {"http://u:pw#x?y/z@GW.example:80/p", "http://gw.example:80/p"},
      {"gw.example/", "gw.example"},
  };
  for (const auto& c : cases) EXPECT_EQ(GatewayKey(c.written), c.key) << c.written;
  (void)Budget({"HTTP://shop:pw-in-the-url@127.0.0.1:8080/", "shop"}, 10)->TakeSlot();
  (void)Budget({"http://127.0.0.1:8080", "shop"}, 10)->TakeSlot();
  EXPECT_EQ(database.Query("SELECT gateway FROM zelsms.rate_budgets WHERE username = 'shop'"),
            (std::vector<std::vector<std::string>>{{"http://127.0.0.1:8080"}}));
}

TEST_F(PgShared, SendersOfOneAccountTakeTheirSlotsFromOneRate) {
  constexpr double kRate = 40;
  constexpr int kSenders = 2, kSlotsEach = 50;  // over two seconds of the server's time
  std::vector<std::unique_ptr<PgRateBudget>> budgets;
  for (int k = 0; k < kSenders; ++k) budgets.push_back(Budget(kAccount, kRate));
  std::vector<std::vector<double>> taken(kSenders);
  std::vector<std::thread> senders;
  for (int k = 0; k < kSenders; ++k) {
    senders.emplace_back([&, k] {
      for (int n = 0; n < kSlotsEach; ++n) taken[k].push_back(budgets[k]->TakeSlot().at);
    });
  }
  for (std::thread& sender : senders) sender.join();
  std::vector<double> all;
  for (const std::vector<double>& some : taken) all.insert(all.end(), some.begin(), some.end());
  EXPECT_LE(MostInASecond(all), static_cast<std::size_t>(kRate) + kSenders);
  // Both took their share, and no slot is closer to the next than the rate allows.
  std::sort(all.begin(), all.end());
  for (std::size_t k = 1; k < all.size(); ++k) EXPECT_GE(all[k] - all[k - 1], 1 / kRate - 1e-5) << k;
  EXPECT_GE(all.back() - all.front(), (all.size() - 1) / kRate - 1e-3);
}

TEST_F(PgShared, TooManyHeardByOneSlowsEverySenderOfTheAccountAndNoOther) {
  const std::unique_ptr<PgRateBudget> one = Budget(kAccount, 100), two = Budget(kAccount, 100),
                                      apart = Budget(kOtherAccount, 100);
  for (int k = 0; k < 30; ++k) (void)one->Answered();
  EXPECT_TRUE(one->Throttled(std::nullopt).rateChanged);
  const double lowered = one->InForce();
  // 90 % of what the gateway took, at most.
  EXPECT_LE(lowered, 27 + 1e-9);
  EXPECT_GE(lowered, kSlowestFollowed);
  const PgRateBudget::Slot first = two->TakeSlot(), second = two->TakeSlot();
  EXPECT_DOUBLE_EQ(two->InForce(), lowered);
  EXPECT_GE(second.at - first.at, 1 / lowered - 1e-5);
  const PgRateBudget::Slot mine = apart->TakeSlot(), next = apart->TakeSlot();
  EXPECT_DOUBLE_EQ(apart->InForce(), 100);
  EXPECT_LT(next.at - mine.at, 1 / lowered);

  // Good answers climb it again, for all: a bounded poll, as the climb goes by the server's time.
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (one->InForce() <= lowered && std::chrono::steady_clock::now() < until) {
    (void)one->TakeSlot();  // as a sender under a rate takes one before each send
    (void)one->Answered();
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  EXPECT_GT(one->InForce(), lowered);
  (void)two->TakeSlot();
  EXPECT_DOUBLE_EQ(two->InForce(), one->InForce());
}

TEST_F(PgShared, APauseTheGatewayAsksOfOneHoldsForAll) {
  const std::unique_ptr<PgRateBudget> one = Budget(kAccount, 0), two = Budget(kAccount, 0);
  EXPECT_TRUE(two->Free());
  EXPECT_EQ(one->Throttled(std::chrono::seconds(5)).pauseBegun, std::chrono::seconds(5));
  EXPECT_FALSE(one->Free());
  // The same pause, whichever run hears of it next; one made longer is told again.
  EXPECT_EQ(two->Throttled(std::chrono::seconds(5)).pauseBegun, std::nullopt);
  EXPECT_EQ(two->Throttled(std::chrono::seconds(8)).pauseBegun, std::chrono::seconds(8));
  const PgRateBudget::Slot slot = two->TakeSlot();
  EXPECT_GE(slot.in, std::chrono::seconds(4));
  EXPECT_FALSE(two->Free());
  // A Retry-After of a gateway gone wrong is held to the longest pause.
  (void)one->Throttled(std::chrono::seconds(100000));
  EXPECT_LE(two->TakeSlot().in, kMostRetryAfter);
}

TEST_F(PgShared, AJoinerLowersTheCapAndABudgetLeftIdleStartsAfresh) {
  const std::unique_ptr<PgRateBudget> first = Budget(kAccount, 50);
  EXPECT_DOUBLE_EQ(first->InForce(), 50);
  EXPECT_DOUBLE_EQ(Budget(kAccount, 20)->InForce(), 20);
  // A higher cap does not raise it while the others send, nor does none.
  EXPECT_DOUBLE_EQ(Budget(kAccount, 80)->InForce(), 20);
  EXPECT_DOUBLE_EQ(Budget(kAccount, 0)->InForce(), 20);
  (void)first->TakeSlot();
  EXPECT_DOUBLE_EQ(first->InForce(), 20);
  // Unused for a while, it is the next run's, at its own cap.
  database.Sql("UPDATE zelsms.rate_budgets SET used = used - interval '2 minutes', rate = 3");
  EXPECT_DOUBLE_EQ(Budget(kAccount, 80)->InForce(), 80);
  // Removed by hand while a run sends, it is made again at that run's cap.
  database.Sql("DELETE FROM zelsms.rate_budgets");
  (void)first->TakeSlot();
  EXPECT_DOUBLE_EQ(first->InForce(), 50);
  // The password is no part of it.
  EXPECT_EQ(database.Query("SELECT gateway, username FROM zelsms.rate_budgets ORDER BY 1, 2"),
            (std::vector<std::vector<std::string>>{{kAccount.gateway, kAccount.user}}));
}

TEST_F(PgShared, ARunOnADatabaseSendsForItsAccountFromTheSharedBudget) {
  // A sender that names its account, as the gateway's does, and hears "too many" once.
  class AccountSender : public ScriptedSender {
   public:
    using ScriptedSender::ScriptedSender;
    [[nodiscard]] Account Whose() const override { return kAccount; }
  };
  AccountSender sender([](const Row& row, int attempt) {
    return row.row == 1 && attempt == 0 ? testing::Failure(TransportFailureKind::HttpStatus, 429)
                                        : Answer(Accepted());
  });
  Plan plan = SendPlan(Write("more.csv", "to,message\n9120000003,three\n9120000004,four\n"), 1);
  plan.journal = database.Uri();
  plan.rate = 500;
  CountingObserver observer;
  EXPECT_EQ(batch::Run(plan, sender, {}, observer).Of(RowState::Sent), 2u);
  EXPECT_EQ(database.Scalar("SELECT count(*) FROM zelsms.rate_budgets WHERE rate < 500"), 1);
  ASSERT_FALSE(observer.rates.empty());
  EXPECT_LT(observer.rates.back(), 500);
}

TEST_F(PgShared, ASecondTrackerIsKeptOutUntilTheFirstsLeaseLapses) {
  const std::unique_ptr<JournalStore> first = Store(), second = Store();
  constexpr auto kLease = std::chrono::milliseconds(300);
  std::unique_ptr<JournalStore::TrackingLease> held = first->HoldTracking(kLease);
  ASSERT_NE(held, nullptr);
  try {
    (void)second->HoldTracking(kLease);
    ADD_FAILURE() << "taken";
  } catch (const InputError& error) {
    EXPECT_NE(std::string(error.what()).find("is being tracked by process " + std::to_string(::getpid())),
              std::string::npos)
        << error.what();
  }
  // Through Track as well: the journal opens, and the lease keeps it from asking anything.
  StillPending source([] {});
  Quiet observer;
  EXPECT_THROW((void)Track(TrackingPlan(), source, {}, observer), InputError);
  EXPECT_EQ(source.asked, 0);

  // The first stops renewing (as one frozen or dead would): a bounded poll until the server
  // says its lease has lapsed, and the second takes over.
  std::unique_ptr<JournalStore::TrackingLease> taken;
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (!taken && std::chrono::steady_clock::now() < until) {
    try {
      taken = second->HoldTracking(kLease);
    } catch (const InputError&) {
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
  }
  ASSERT_NE(taken, nullptr);
  // The first, woken, finds it gone and never takes it back by renewing.
  EXPECT_FALSE(held->Renew());
  EXPECT_TRUE(taken->Renew());
  // Given back at its end, it is free at once.
  taken.reset();
  EXPECT_NE(first->HoldTracking(kLease), nullptr);
}

// One held up past its lease (as SIGSTOP holds it) while another took the campaign over asks
// nothing more: the next request finds the lease gone.
TEST_F(PgShared, ATrackerWhoseLeaseWasTakenOverAsksNoMore) {
  const std::unique_ptr<JournalStore> other = Store();
  std::unique_ptr<JournalStore::TrackingLease> takenOver;
  StillPending source([&] {
    if (takenOver) return;
    database.Sql("UPDATE zelsms.trackers SET until = clock_timestamp() - interval '1 second'");
    takenOver = other->HoldTracking(std::chrono::seconds(30));
  });
  TrackPlan plan = TrackingPlan();
  plan.idsPerRequest = 1;  // the campaign's two rows, a request each
  Quiet observer;
  try {
    (void)Track(plan, source, {}, observer);
    ADD_FAILURE() << "tracked on";
  } catch (const InputError& error) {
    EXPECT_NE(std::string(error.what()).find("another tracker took the campaign over"), std::string::npos)
        << error.what();
  }
  EXPECT_EQ(source.asked, 1);
  EXPECT_TRUE(takenOver->Renew());
}

}  // namespace
}  // namespace zelsms::batch
