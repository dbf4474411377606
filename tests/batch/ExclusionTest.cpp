// Numbers never to send to: exclusion lists matched across the ways a number is written (with
// a region) or by digits (without), rows wholly or partly excluded, numbers checked and sent
// in one form, and lists read again by a later run for the rows not sent yet.
#include <gtest/gtest.h>

#include <mutex>

#include <zelsms/batch/Errors.h>
#include <zelsms/batch/Report.h>
#include <zelsms/batch/Run.h>

#include "BatchFixture.h"
#include "ScriptedSender.h"

namespace zelsms::batch {
namespace {

using testing::Accepted;
using testing::Answer;
using testing::BatchFixture;
using testing::CountingObserver;
using testing::ScriptedSender;

class Exclusion : public BatchFixture {
 protected:
  Exclusion() : BatchFixture("exclusion") {}

  Plan PlanFor(const std::string& file) const {
    Plan plan = SendPlan(file, 1);
    plan.skipBad = true;
    return plan;
  }

  // Each send as "to ids", in order, and the bad rows' reasons.
  struct Outcome {
    std::vector<std::string> sends, bad;
    Counts counts;
  };
  static Outcome Run(const Plan& plan) {
    Outcome outcome;
    std::mutex mutex;
    ScriptedSender sender([&](const Row& row, int) {
      std::lock_guard lock(mutex);
      outcome.sends.push_back(row.to + " " + std::to_string(RecipientCount(row.to)));
      return Answer(Accepted(RecipientCount(row.to)));
    });
    Batch batch(plan, [&](const BadRow& bad) { outcome.bad.push_back(bad.reason); });
    CountingObserver observer;
    outcome.counts = batch.Run(sender, {}, observer);
    return outcome;
  }
};

TEST_F(Exclusion, ANumberIsExcludedHoweverItIsWritten) {
  const struct {
    const char* name;
    const char* written;  // in the batch file
    const char* listed;   // in the exclusion list
    std::optional<std::string> region;
    bool excluded;
  } cases[] = {
      {"the same, without a region", "09120000001", "09120000001", std::nullopt, true},
      {"spaces, without a region: digits compare", "0912 000 0001", "09120000001", std::nullopt, true},
      {"international, without a region: other digits", "+989120000001", "09120000001", std::nullopt, false},
      {"another number", "09120000002", "09120000001", std::nullopt, false},
      {"national and international, in IR", "09120000001", "+989120000001", "IR", true},
      {"international without +, in IR", "989120000001", "09120000001", "IR", true},
      {"spaced national against international, in IR", "0912 000 0001", "989120000001", "IR", true},
      {"+98 against spaced, in IR", "+989120000001", "0912 000 0001", "IR", true},
      {"another number, in IR", "09120000002", "+989120000001", "IR", false},
  };
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string id = std::to_string(++n);
    Plan plan = PlanFor(Write("list" + id + ".csv", std::string("to,message\n\"") + c.written + "\",hi\n"));
    plan.exclude = {Write("stop" + id + ".txt", std::string(c.listed) + "\n")};
    plan.region = c.region;
    const Outcome outcome = Run(plan);
    EXPECT_EQ(outcome.counts.Of(RowState::Excluded), c.excluded ? 1u : 0u);
    EXPECT_EQ(outcome.sends.size(), c.excluded ? 0u : 1u);
  }
}

TEST_F(Exclusion, RowsPartlyExcludedGoToTheOthersUnderTheirOwnIds) {
  const std::string file = Write("list.csv",
                                 "to,message,id\n"
                                 "\"09120000001,09120000002,09120000003\",a,a\n"
                                 "09120000002,b,b\n"
                                 "09120000004,c,c\n");
  Plan plan = PlanFor(file);
  // Both kinds of list: one number a line, and a CSV with a to column among others.
  plan.exclude = {Write("stop.txt", "09120000002\n\n"), Write("stop.csv", "name,to\nZ,09120000009\n")};
  std::vector<std::string> ids;
  ScriptedSender sender([&](const Row& row, int) {
    ids.push_back(row.to);
    return Answer(Accepted(RecipientCount(row.to)));
  });
  CountingObserver observer;
  const Counts counts = batch::Run(plan, sender, {}, observer);
  EXPECT_EQ(counts.Of(RowState::Sent), 2u);
  EXPECT_EQ(counts.Of(RowState::Excluded), 1u);
  EXPECT_EQ(counts.sentParts, 3);  // two recipients of a, and c
  const auto calls = sender.Calls();
  ASSERT_EQ(calls.size(), 2u);
  EXPECT_EQ(ids[0], "09120000001,09120000003");
  EXPECT_EQ(calls[0].ids, "a-1,a-3");  // each kept recipient keeps its place's id
  std::vector<ReportRow> rows;
  JournalReport(plan.journal).ForEachRow([&](const ReportRow& row) { rows.push_back(row); });
  EXPECT_EQ(rows[0].dropped, "09120000002");
  EXPECT_EQ(rows[1].state, RowState::Excluded);
}

TEST_F(Exclusion, ARegionChecksEveryNumberDropsRepeatsAndSendsOneForm) {
  const std::string csv =
      "to,message\n"
      "\"09120000001,+989120000001\",a\n"  // one number twice
      "12345,b\n"                          // not a number in IR
      "0912 000 0003,c\n";
  const struct {
    const char* numbers;
    std::vector<std::string> sends;
  } cases[] = {
      {nullptr, {"989120000001 1", "989120000003 1"}},  // international unless told
      {"as-written", {"09120000001 1", "0912 000 0003 1"}},
      {"national", {"09120000001 1", "09120000003 1"}},
      {"international", {"989120000001 1", "989120000003 1"}},
  };
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.numbers ? c.numbers : "no --numbers");
    Plan plan = PlanFor(Write("region" + std::to_string(++n) + ".csv", csv));
    plan.region = "IR";
    if (c.numbers) plan.numbers = c.numbers;
    const Outcome outcome = Run(plan);
    EXPECT_EQ(outcome.sends, c.sends);
    EXPECT_EQ(outcome.bad, (std::vector<std::string>{"the number \"12345\" is not valid in the region IR"}));
  }
  Plan unknown = PlanFor(Write("unknown.csv", csv));
  unknown.region = "XX";
  EXPECT_THROW(Batch(unknown, [](const BadRow&) {}), InputError);
  Plan formatOnly = PlanFor(Write("format.csv", csv));
  formatOnly.numbers = "national";
  EXPECT_THROW(Batch(formatOnly, [](const BadRow&) {}), InputError);
}

// National is a form of the region's own numbers: another country's keeps its country code,
// as dialled from the region.
TEST_F(Exclusion, NationalKeepsOtherCountriesCodes) {
  const struct {
    const char* region;
    const char* written;
    const char* national;
  } cases[] = {
      {"DE", "+447911123456", "00447911123456"},   {"DE", "+989120000001", "00989120000001"},
      {"DE", "+1 202 555 0143", "0012025550143"},  {"DE", "+49 1511 2345678", "015112345678"},
      {"DE", "01511 2345678", "015112345678"},     {"IR", "+4915112345678", "004915112345678"},
      {"IR", "+989120000001", "09120000001"},      {"US", "+447911123456", "011447911123456"},
      {"US", "+1 416 555 0143", "4165550143"},  // Canada: one dialling plan with the US
  };
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.region) + " " + c.written);
    Plan plan = PlanFor(Write("abroad" + std::to_string(++n) + ".csv", std::string("to,message\n") + c.written + ",a\n"));
    plan.region = c.region;
    plan.numbers = "national";
    const Outcome outcome = Run(plan);
    EXPECT_EQ(outcome.sends, (std::vector<std::string>{std::string(c.national) + " 1"}));
    EXPECT_TRUE(outcome.bad.empty());
  }
}

TEST_F(Exclusion, ALaterRunReadsTheListsAgainForRowsNotSent) {
  const std::string file = Write("later.csv", "to,message\n09120000001,a\n\"09120000002,09120000003\",b\n09120000004,c\n");
  Plan plan = PlanFor(file);
  std::atomic<bool> stop{false};
  ScriptedSender first([&](const Row&, int) {
    stop = true;
    return Answer(Accepted());
  });
  CountingObserver observer;
  (void)batch::Run(plan, first, StopToken(stop), observer);  // row 1 sent, the rest pending
  // Opted out since: one of row 2's, and row 4; and row 1's, which was sent already.
  plan.exclude = {Write("since.txt", "09120000001\n09120000003\n09120000004\n")};
  const Outcome outcome = Run(plan);
  EXPECT_EQ(outcome.sends, (std::vector<std::string>{"09120000002 1"}));
  EXPECT_EQ(outcome.counts.Of(RowState::Sent), 2u);
  EXPECT_EQ(outcome.counts.Of(RowState::Excluded), 1u);
}

TEST_F(Exclusion, AResumeKeepsTheRegionAndNumbersAndRefusesOthers) {
  const std::string file = Write("resume.csv", "to,message\n09120000001,a\n0912 000 0002,b\n");
  Plan plan = PlanFor(file);
  plan.region = "IR";
  plan.numbers = "international";
  std::atomic<bool> stop{false};
  ScriptedSender first([&](const Row&, int) {
    stop = true;
    return Answer(Accepted());
  });
  CountingObserver observer;
  (void)batch::Run(plan, first, StopToken(stop), observer);

  Plan otherRegion = plan;
  otherRegion.region = "DE";
  Plan otherNumbers = plan;
  otherNumbers.numbers = "national";
  for (const Plan* refused : {&otherRegion, &otherNumbers}) {
    EXPECT_THROW(Batch(*refused, [](const BadRow&) {}), InputError);
  }
  // Not given: the journal's, and the numbers as it made them.
  Plan none = PlanFor(file);
  EXPECT_EQ(Run(none).sends, (std::vector<std::string>{"989120000002 1"}));
}

}  // namespace
}  // namespace zelsms::batch
