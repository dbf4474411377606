// The sandbox's sending rules and its own requests, in-process: the hours in which sends
// are refused, the most sends a second, the addresses counted as this machine, and adding
// a received message.
#include <gtest/gtest.h>

#include <chrono>
#include <cmath>
#include <string>

#include "Account.h"
#include "Options.h"
#include "ReceiveControl.h"
#include "SendRules.h"

namespace zelsms::sandbox {
namespace {

// Times come back as minutes after midnight: 22:00 is 22 * 60 = 1320 and 06:00 is 360. A start
// later than the end is valid and means a window that runs into the next day. An end of 24:00 is
// 1440, one past the day's last minute.
TEST(DailyWindow, ReadsHoursAndMinutesAndRefusesTheRest) {
  const struct {
    const char* text;
    bool valid;
    int start, end;
  } rows[] = {
      {"09:00-17:30", true, 540, 1050},
      {"22:00-06:00", true, 1320, 360},
      {"00:00-24:00", true, 0, 1440},
      {"23:59-00:00", true, 1439, 0},
      {"10:00-10:00", false, 0, 0},  // names no time
      {"24:00-01:00", false, 0, 0},  // 24:00 only ends a window
      {"24:01-01:00", false, 0, 0},
      {"09:60-10:00", false, 0, 0},
      {"25:00-26:00", false, 0, 0},
      {"9:00-17:00", false, 0, 0},
      {"09:00-17:00x", false, 0, 0},
      {"09:00", false, 0, 0},
      {"09-00-17-00", false, 0, 0},
      {"", false, 0, 0},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.text);
    const auto window = ParseDailyWindow(row.text);
    ASSERT_EQ(window.has_value(), row.valid);
    // A refused row stops here, as an empty optional has no start or end to read; the zeros in
    // such rows are never compared.
    if (!window) continue;
    EXPECT_EQ(window->start, row.start);
    EXPECT_EQ(window->end, row.end);
  }
}

// The end is exclusive: 540-1050 holds 540 and 1049 but not 1050. When the start is the larger, a
// minute is inside if it is at or after the start or before the end, so 1320-360 holds 1320, 0 and
// 359 but neither 1319 nor 360. The window 1439-0 is a single minute long.
TEST(DailyWindow, HoldsItsStartAndNotItsEndAndRunsOverMidnight) {
  const struct {
    DailyWindow window;
    int minute;
    bool inside;
  } rows[] = {
      {{540, 1050}, 539, false}, {{540, 1050}, 540, true},   {{540, 1050}, 1049, true},
      {{540, 1050}, 1050, false}, {{1320, 360}, 1319, false}, {{1320, 360}, 1320, true},
      {{1320, 360}, 0, true},     {{1320, 360}, 359, true},   {{1320, 360}, 360, false},
      {{0, 1440}, 0, true},       {{0, 1440}, 1439, true},    {{1439, 0}, 1439, true},
      {{1439, 0}, 0, false},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(std::to_string(row.window.start) + "-" + std::to_string(row.window.end) + " at " +
                 std::to_string(row.minute));
    EXPECT_EQ(row.window.Contains(row.minute), row.inside);
  }
}

TEST(SendRate, AdmitsAtMostItsRateInAnySecondAndCountsOnlyWhatItAdmits) {
  using namespace std::chrono_literals;
  // One object takes the rows in order of time, so each answer depends on the sends admitted
  // before it.
  SendRate rate(3);
  // The test passes in every time itself, so it needs no sleeping and can hit the exact
  // millisecond at which a send leaves the window.
  const SendRate::Clock::time_point t0{};
  const struct {
    std::chrono::milliseconds at;
    bool admitted;
  } rows[] = {
      {0ms, true},     {1ms, true},     {2ms, true},    {3ms, false},    {999ms, false},
      {1000ms, true},  // the first has left the last second
      {1000ms, false}, {1001ms, true},  {1002ms, true}, {1500ms, false}, {2002ms, true},
  };
  // At 1000 ms only the sends at 1 and 2 ms still count, so one more fits and the next at the same
  // instant does not. Were the refusals at 3 and 999 ms counted too, the first of these would be
  // refused.
  for (const auto& row : rows) {
    SCOPED_TRACE(row.at.count());
    EXPECT_EQ(rate.Admit(t0 + row.at), row.admitted);
  }
  // A rate of 0 means no limit, even for sends that share one instant.
  SendRate unlimited(0);
  for (int i = 0; i < 10'000; ++i) ASSERT_TRUE(unlimited.Admit(t0));
}

TEST(Loopback, OnlyThisMachinesAddressesCount) {
  const struct {
    const char* host;
    bool loopback;
  } rows[] = {
      {"127.0.0.1", true},        {"127.8.9.10", true},         {"localhost", true},
      {"::1", true},              {"::ffff:127.0.0.1", true},   {"128.0.0.1", false},
      {"10.0.0.1", false},        {"0.0.0.0", false},           {"::", false},
      {"::ffff:10.0.0.1", false}, {"::2", false},               {"", false},
      {"localhost.example", false},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.host);
    EXPECT_EQ(IsLoopback(row.host), row.loopback);
  }
}

TEST(ReceiveControl, AddsAMessageWithItsOwnIdOrSaysWhatIsWrong) {
  Account account({});
  // Dates are counted in days, so this range runs from day zero to a day from now and takes in
  // what the account already holds.
  const auto before = account.Received(0, Now() + 1).size();
  const struct {
    const char* name;
    FormPairs fields;
    int status;
    const char* body;  // the Id, or the reason
  } rows[] = {
      {"all three", {{"sender", "989120000001"}, {"receiver", "10009999"}, {"message", "سلام"}}, 200, "11"},
      {"no receiver: the account's number", {{"sender", "989120000002"}, {"message", "hi"}}, 200, "12"},
      {"empty receiver", {{"sender", "1"}, {"receiver", ""}, {"message", "hi"}}, 200, "13"},
      {"no sender", {{"message", "hi"}}, 400, "sender: the digits of a phone number"},
      {"letters in the sender", {{"sender", "98912x"}, {"message", "hi"}}, 400, "sender: the digits of a phone number"},
      {"a sender past 64 bits", {{"sender", "99999999999999999999"}, {"message", "hi"}}, 400,
       "sender: the digits of a phone number"},
      {"a signed sender", {{"sender", "-1"}, {"message", "hi"}}, 400, "sender: the digits of a phone number"},
      {"letters in the receiver", {{"sender", "1"}, {"receiver", "+98"}, {"message", "hi"}}, 400,
       "receiver: the digits of a phone number, or nothing"},
      {"no message", {{"sender", "1"}}, 400, "message: empty"},
      {"not UTF-8", {{"sender", "1"}, {"message", "ab\xFF"}}, 400, "message: not UTF-8"},
  };
  // The rows share one account, so the Ids 11, 12 and 13 depend on the order of the accepted rows.
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    const Answer answer = AddReceivedMessage(account, row.fields);
    EXPECT_EQ(answer.status, row.status);
    EXPECT_EQ(answer.body, row.body);
  }
  // 1.0 / 24 of a day is an hour, on either side of now.
  const auto received = account.Received(Now() - 1.0 / 24, Now() + 1.0 / 24);
  // Only the three accepted rows may add to the count; the refused ones leave nothing behind.
  ASSERT_EQ(account.Received(0, Now() + 1).size(), before + 3);
  // Guards the indexes below: the size is unsigned, so subtracting 3 from a smaller one would wrap
  // round.
  ASSERT_GE(received.size(), 3u);
  // Counting from the end skips messages that were there before; the last three are the accepted
  // rows in the order they were added.
  const auto& first = received[received.size() - 3];
  EXPECT_EQ(first.Id, 11);
  EXPECT_EQ(first.Message, "سلام");
  EXPECT_EQ(first.SenderNumber, 989120000001);
  EXPECT_EQ(first.ReceiveNumber, "10009999");
  EXPECT_FALSE(first.IsRelayed);
  // A difference in days times 86400 is in seconds, so the message must be stamped within a minute
  // of now.
  EXPECT_LT(std::abs(first.ReceiveDate - Now()) * 86400, 60.0);
  // The second accepted row named no receiver, so it shows the account's own number filled in.
  EXPECT_EQ(received[received.size() - 2].ReceiveNumber, account.Sender());
}

}  // namespace
}  // namespace zelsms::sandbox
