// Numbers never to send to: exclusion lists matched across the ways a number is written (with
// a region) or by digits (without), rows wholly or partly excluded, numbers checked and sent
// in one form, and lists read again by a later run for the rows not sent yet; an excluded
// number never reaches a recording gateway, whatever the list's line ends, the region, the
// numbers' form, the row's state, or the run that was given the list.
#include <gtest/gtest.h>

#include <unistd.h>

#include <filesystem>
#include <mutex>
#include <set>

#include <zelsms/Zelsms.h>
#include <zelsms/batch/Errors.h>
#include <zelsms/batch/GatewaySender.h>
#include <zelsms/batch/Report.h>
#include <zelsms/batch/Run.h>
#include <zelsms/batch/Track.h>

#include "BatchFixture.h"
#include "RecordingServer.h"
#include "ScriptedSender.h"

namespace zelsms::batch {
namespace {

using testing::Accepted;
using testing::Answer;
using testing::BatchFixture;
using testing::CountingObserver;
using testing::ScriptedSender;
using testing::Scalar;
using testing::Read;
using testing::Sql;

std::string Digits(const std::string& text) {
  std::string digits;
  for (const char c : text) {
    if (c >= '0' && c <= '9') digits += c;
  }
  return digits;
}

// The recipients of a recorded send, decoded from its form (a space is '+', the rest %XX).
std::vector<std::string> RecipientsOf(const zelsms::testing::RecordedRequest& request) {
  const std::string& body = request.body;
  const std::size_t at = body.find("numbers=");
  if (at == std::string::npos) return {};
  std::string value;
  for (std::size_t k = at + 8; k < body.size() && body[k] != '&'; ++k) {
    if (body[k] == '+') {
      value += ' ';
    } else if (body[k] == '%' && k + 2 < body.size()) {
      value += static_cast<char>(std::stoi(body.substr(k + 1, 2), nullptr, 16));
      k += 2;
    } else {
      value += body[k];
    }
  }
  std::vector<std::string> recipients;
  for (std::size_t start = 0;;) {
    const std::size_t comma = value.find(',', start);
    recipients.push_back(value.substr(start, comma == std::string::npos ? std::string::npos : comma - start));
    if (comma == std::string::npos) return recipients;
    start = comma + 1;
  }
}

class Exclusion : public BatchFixture {
 protected:
  Exclusion() : BatchFixture("exclusion") {}

  Plan PlanFor(const std::string& file) {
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
    std::string listed;   // in the exclusion list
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
      {"a note after the number, in IR", "09120000001", "09120000001\t# opted out", "IR", true},
      {"a NUL inside the number, in IR", "09120000001", std::string("0912\0" "0000001", 12), "IR", true},
      {"a note after an international number, in IR", "09120000001", "+98 912 000 0001 (by phone)", "IR", true},
  };
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string id = std::to_string(++n);
    Plan plan = PlanFor(Write("list" + id + ".csv", std::string("to,message\n\"") + c.written + "\",hi\n"));
    plan.exclude = {Write("stop" + id + ".txt", c.listed + "\n")};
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
  StopSource stop;
  ScriptedSender first([&](const Row&, int) {
    stop.RequestStop();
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
  StopSource stop;
  ScriptedSender first([&](const Row&, int) {
    stop.RequestStop();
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


// Two numbers opted out, one of the region and one from abroad, each written otherwise in the
// file than in the list, beside one that did not (09120000009). Row 1 names all three, row 2
// the foreign one alone. The journal is made (nothing sent), its rows put in the state under
// test as a run would leave them, and a resume sends to a recording gateway.
TEST_F(Exclusion, AnExcludedNumberNeverReachesTheGateway) {
  const struct {
    const char* name;
    const char* end;
    bool header;  // a CSV with a to column, else one number a line
  } endings[] = {{"LF", "\n", false},           {"CRLF", "\r\n", false},           {"CR", "\r", false},
                 {"LF, to header", "\n", true}, {"CRLF, to header", "\r\n", true}, {"CR, to header", "\r", true}};
  const struct {
    const char* name;
    std::optional<std::string> region, numbers;
    std::vector<std::string> listed;
  } forms[] = {
      // Without a region numbers compare as their digits.
      {"no region", std::nullopt, std::nullopt, {"09120000001", "+4915112345678"}},
      {"IR, as written", "IR", std::nullopt, {"+98 912 000 0001", "+49 151 12345678"}},
      {"IR, national", "IR", "national", {"+98 912 000 0001", "+49 151 12345678"}},
      {"IR, international", "IR", "international", {"+98 912 000 0001", "+49 151 12345678"}},
  };
  const struct {
    const char* name;
    const char* sql;  // from pending, as a run leaves a row
    bool resendUnknown;
  } states[] = {
      {"pending", nullptr, false},
      {"failed", "UPDATE rows SET state = 'failed', reason = 'connection refused' WHERE state = 'pending'", false},
      {"deferred", "UPDATE rows SET state = 'deferred', status = 4 WHERE state = 'pending'", false},
      {"unknown, with --resend-unknown", "UPDATE rows SET state = 'unknown', reason = 'time-out' WHERE state = 'pending'",
       true},
  };
  // Every form either excluded number may take on the wire.
  const std::set<std::string> excluded{"09120000001", "9120000001", "989120000001",
                                       "4915112345678", "015112345678", "15112345678"};
  zelsms::testing::RecordingServer gateway;
  // One id: the one recipient that no list names is all that a send may carry.
  gateway.SetDefault(zelsms::testing::ScriptedAnswer::Reply(200, Accepted(1)));
  const ZelSmsClass client("demo", "demo", TSendMethod::Post, gateway.BaseUrl());
  int n = 0;
  for (const auto& ending : endings) {
    for (const auto& form : forms) {
      for (const auto& state : states) {
        for (const bool onResume : {false, true}) {
          SCOPED_TRACE(std::string(ending.name) + ", " + form.name + ", " + state.name +
                       (onResume ? ", list given on the resume" : ", list given first"));
          const std::string id = std::to_string(++n);
          const std::string file = Write("cell" + id + ".csv",
                                         "to,message\n\"0912 000 0001,+49 1511 2345678,09120000009\",a\n+4915112345678,b\n");
          std::string list = ending.header ? std::string("to") + ending.end : std::string();
          for (const std::string& number : form.listed) list += number + ending.end;
          const std::string listFile = Write("cell" + id + ".txt", list);
          Plan plan = PlanFor(file);
          plan.region = form.region;
          plan.numbers = form.numbers;
          if (!onResume) plan.exclude = {listFile};
          (void)Batch(plan, [](const BadRow&) {});
          if (state.sql) Sql(plan.journal, state.sql);

          plan.exclude = {listFile};
          if (!onResume) plan.exclude.clear();  // the journal keeps what the list dropped
          plan.resendUnknown = state.resendUnknown;
          const std::size_t before = gateway.Requests().size();
          GatewaySender sender(client, false, 1);
          CountingObserver observer;
          Batch batch(plan, [](const BadRow&) {});
          (void)batch.Run(sender, {}, observer);
          const std::vector<zelsms::testing::RecordedRequest> requests = gateway.Requests();
          bool keptOneSent = false;
          for (std::size_t r = before; r < requests.size(); ++r) {
            for (const std::string& recipient : RecipientsOf(requests[r])) {
              EXPECT_EQ(excluded.count(Digits(recipient)), 0u) << recipient;
              keptOneSent = keptOneSent || Digits(recipient).find("9120000009") != std::string::npos;
            }
          }
          EXPECT_TRUE(keptOneSent);
          const std::vector<ReportRow> rows = Rows(plan.journal);
          ASSERT_EQ(rows.size(), 2u);
          EXPECT_EQ(rows[0].state, RowState::Sent);
          EXPECT_EQ(rows[1].state, RowState::Excluded);
        }
      }
    }
  }
}

// A journal of the release before kept only the numbers as sent: it reads them from its file
// (whose checksum a resume checks), whether a run or batch-track brings it up.
TEST_F(Exclusion, AJournalOfVersion2TakesItsNumbersFromItsFile) {
  struct NoDeliveries : DeliverySource {
    Exchange Ask(const std::string&) override {
      ADD_FAILURE() << "nothing was sent to track";
      return {};
    }
  };
  struct Quiet : TrackObserver {
    void Passed(const PassSummary&) override {}
    void NotAnswered(const std::string&, std::chrono::milliseconds) override {}
  };
  for (const bool trackedFirst : {false, true}) {
    SCOPED_TRACE(trackedFirst ? "brought up by batch-track, then resumed" : "brought up by the resume");
    // Made under --region IR --numbers international, nothing sent: the first row goes as
    // 4915112345678, which IR reads as another number.
    const std::string file = Write(std::string("v2-") + (trackedFirst ? "track" : "run") + ".csv",
                                   Read(std::string(ZELSMS_JOURNALS_DIR) + "/numbers.csv"));
    Plan plan = PlanFor(file);
    std::filesystem::copy_file(std::string(ZELSMS_JOURNALS_DIR) + "/numbers-v2.journal", plan.journal);
    ASSERT_EQ(Scalar(plan.journal, "PRAGMA user_version"), 2);
    if (trackedFirst) {
      TrackPlan track;
      track.journal = plan.journal;
      NoDeliveries source;
      Quiet quiet;
      (void)Track(track, source, {}, quiet);
      EXPECT_EQ(Scalar(plan.journal, "PRAGMA user_version"), 4);
      EXPECT_EQ(Scalar(plan.journal, "SELECT count(*) FROM rows WHERE numbers IS NULL"), 2);
    }
    plan.exclude = {Write("v2-list.txt", "+49 1511 2345678\n+98 912 000 0001\n")};
    const Outcome outcome = Run(plan);
    EXPECT_EQ(outcome.sends, (std::vector<std::string>{"989120000009 1"}));
    EXPECT_EQ(outcome.counts.Of(RowState::Excluded), 1u);
    EXPECT_EQ(Scalar(plan.journal, "PRAGMA user_version"), 4);
    EXPECT_EQ(Scalar(plan.journal, "SELECT count(*) FROM rows WHERE numbers IS NULL"), 0);
    EXPECT_EQ(Scalar(plan.journal, "SELECT count(*) FROM batch WHERE key = 'numbers-from-file'"), 0);
  }
}

// Where the journal does not know a row's numbers (its file read them otherwise), each sent
// form is screened under every reading it may have: in the region, as international digits,
// and in the national form as a number of any country.
TEST_F(Exclusion, ANumberWhoseReadingIsUncertainIsScreenedUnderEveryReading) {
  const struct {
    const char* numbers;
    const char* kept;  // the one recipient that is not listed, as it is sent
  } cases[] = {{"as-written", "09120000009"},
               {"national", "09120000009"},
               {"international", "989120000009"},
               {nullptr, "989120000009"}};  // the default under a region
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.numbers ? c.numbers : "the default form");
    const std::string file = Write("uncertain" + std::to_string(++n) + ".csv",
                                   "to,message\n\"+4915112345678,+447911123456,0912 000 0001,09120000009\",a\n");
    Plan plan = PlanFor(file);
    plan.region = "IR";
    if (c.numbers) plan.numbers = c.numbers;
    (void)Batch(plan, [](const BadRow&) {});
    Sql(plan.journal, "UPDATE rows SET numbers = NULL");
    plan.exclude = {Write("uncertain.txt", "+49 1511 2345678\n+44 7911 123456\n+989120000001\n")};
    const Outcome outcome = Run(plan);
    ASSERT_EQ(outcome.sends.size(), 1u);
    EXPECT_EQ(outcome.sends[0], std::string(c.kept) + " 1");
  }
}

// A resume with nothing left to send reads no list (a million numbers under a region take
// seconds); one with rows left reads them all, and a list it cannot read is refused.
TEST_F(Exclusion, AResumeWithNothingLeftToSendReadsNoList) {
  const std::string file = Write("done.csv", "to,message\n09120000001,a\n09120000002,b\n");
  Plan plan = PlanFor(file);
  plan.region = "IR";
  EXPECT_EQ(Run(plan).sends.size(), 2u);
  plan.exclude = {home + "/gone.txt"};
  const Outcome again = Run(plan);
  EXPECT_TRUE(again.sends.empty());
  EXPECT_EQ(again.counts.Of(RowState::Sent), 2u);
  Sql(plan.journal, "UPDATE rows SET state = 'failed' WHERE row = 2");
  EXPECT_THROW(Batch(plan, [](const BadRow&) {}), InputError);
}

}  // namespace
}  // namespace zelsms::batch
