// The gateway's rules in-process, where no HTTP stands between a test and an answer: the
// delivery answer for every shape of id list, and where the rate is checked.
#include <gtest/gtest.h>

#include "Account.h"
#include "Gateway.h"

namespace zelsms::sandbox {
namespace {

const FormPairs kLogin = {{"username", "demo"}, {"password", "demo"}};

// The login goes in front, so in the result index 0 is the user name and index 1 the password,
// whatever fields follow. The rate test relies on that order when it spoils the password.
FormPairs With(FormPairs pairs) {
  pairs.insert(pairs.begin(), kLogin.begin(), kLogin.end());
  return pairs;
}

TEST(Gateway, DeliveryAnswersOneStatePerIdWhateverTheList) {
  AccountSettings settings;
  // With no delay a message is in its final state as soon as it is asked about, so the table needs
  // no waiting.
  settings.deliverAfter = std::chrono::milliseconds(0);
  Account account(settings);
  Gateway gateway(account);
  // The first number ends in the ordinary state 3 and the second, by its last two digits, in state
  // 6. That is why the rows expect 3 for 700000001 and 6 for 700000002.
  ASSERT_TRUE(account.Send({"09120000001", "09900000006"}, 1));  // 700000001 and 700000002
  const struct {
    const char* ids;
    const char* answer;
  } rows[] = {
      {"", "[]"},
      {"700000001", "[3]"},
      {"700000001,700000002,700000003", "[3,6,0]"},
      {"700000000", "[0]"},  // just before the first
      {"700000002,", "[6,0]"},  // an empty id names no message
      {",", "[0,0]"},
      {",,700000001", "[0,0,3]"},
      {"+700000001,-1,7e8,0x1", "[0,0,0,0]"},
      {" 700000001", "[0]"},
      {"99999999999999999999999", "[0]"},  // past 64 bits
      {"0700000001", "[3]"},  // leading zeros are digits like any other
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.ids);
    const auto answer = gateway.Handle("GetSmsDelivery", With({{"zelIds", row.ids}}));
    ASSERT_TRUE(answer);
    EXPECT_EQ(answer->body, row.answer);
    EXPECT_EQ(answer->contentType, "application/json; charset=utf-8");
  }
}

TEST(Gateway, ReceivedMessagesAreWrittenInTheFormAskedFor) {
  // The seeded message of 9 September 2015, 10:15, alone in its day.
  const FormPairs window = With({{"startDate", "2015-09-09T00:00:00.000Z"}, {"endDate", "2015-09-09T23:59:59.000Z"}});
  const struct {
    ReceiveDateForm date;
    bool withId;
    const char* expected;  // the answer up to "IsRelayed"; null: the date ends in Z, as UTC
  } rows[] = {
      {ReceiveDateForm::Seconds, true, R"("Id":1,"ReceiveDate":"2015-09-09T10:15:00",)"},
      {ReceiveDateForm::Minutes, true, R"("Id":1,"ReceiveDate":"2015-09-09T10:15",)"},
      {ReceiveDateForm::DateOnly, true, R"("Id":1,"ReceiveDate":"2015-09-09",)"},
      {ReceiveDateForm::None, true, R"("Id":1,)"},
      {ReceiveDateForm::Seconds, false, R"("ReceiveDate":"2015-09-09T10:15:00",)"},
      {ReceiveDateForm::None, false, R"()"},
      {ReceiveDateForm::Utc, true, nullptr},
  };
  for (const auto& row : rows) {
    // Doubling the form and adding the flag gives each row a number of its own: a form of value 2
    // gives 4 without the id and 5 with it.
    SCOPED_TRACE(static_cast<int>(row.date) * 2 + row.withId);
    Account account({});
    GatewayRules rules;
    rules.receiveForm = {row.date, row.withId};
    Gateway gateway(account, rules);
    const auto answer = gateway.Handle("GetReceiveSms", window);
    ASSERT_TRUE(answer);
    const std::string& body = answer->body;
    const std::size_t number = body.find(R"("ReceiveNumber":"10001234",)");
    const std::size_t relayed = body.find(R"("IsRelayed")");
    ASSERT_NE(number, std::string::npos) << body;
    ASSERT_NE(relayed, std::string::npos) << body;
    // What lies between the end of ReceiveNumber and the start of IsRelayed is exactly the
    // optional fields with their commas. For the row with no date and no id it must be empty,
    // which also proves that no stray comma is left.
    const std::size_t after = number + std::string(R"("ReceiveNumber":"10001234",)").size();
    const std::string between = body.substr(after, relayed - after);
    if (row.expected != nullptr) {
      EXPECT_EQ(between, row.expected) << body;
    } else {
      // The day and hour in UTC depend on the zone the tests run in, so the check stops after the
      // month and then looks at the closing Z.
      EXPECT_EQ(between.rfind(R"("Id":1,"ReceiveDate":"2015-09-)", 0), 0u) << body;
      EXPECT_EQ(between.substr(between.size() - 3), "Z\",") << body;
    }
  }
  EXPECT_FALSE(ParseReceiveDateForm("week"));
  EXPECT_EQ(ParseReceiveDateForm("utc"), ReceiveDateForm::Utc);
}

TEST(Gateway, TheRateCountsTheAccountsSendsAfterTheLoginAndNothingElse) {
  Account account({});
  GatewayRules rules;
  // One send a second makes the second accepted login with a send the first to be refused,
  // provided both fall in the same second.
  rules.maxSendsPerSecond = 1;
  Gateway gateway(account, rules);
  const FormPairs send = With({{"senderNumber", "10001234"}, {"numbers", "0912"},
                               {"sendOn", "2016-02-03T08:03:05.007Z"}, {"sendType", "1"}, {"message", "hi"}});
  FormPairs intruder = send;
  // Index 1 is the password that With placed there.
  intruder[1].second = "guess";
  EXPECT_EQ(gateway.Handle("GroupSms", intruder)->body, kBadCredentials);  // not counted
  const auto first = gateway.Handle("PtpSms", send);
  EXPECT_EQ(first->status, 200);
  EXPECT_EQ(first->body.rfind("{\"Status\":1,", 0), 0u) << first->body;
  // These queries come after the allowance is used up, so a 200 shows that the rate does not hold
  // them back.
  for (const char* query : {"getCredit", "GetSmsDelivery", "GetServerTime"}) {
    SCOPED_TRACE(query);
    EXPECT_EQ(gateway.Handle(query, kLogin)->status, 200);
  }
  // The first send went through PtpSms and this one through GroupSms, so the refusal shows that
  // both operations draw on one count.
  const auto second = gateway.Handle("GroupSms", send);
  EXPECT_EQ(second->status, 429);
  EXPECT_EQ(second->retryAfter, "1");
  EXPECT_EQ(second->body, "Too many requests");
  // One recipient and one part cost 1 of the initial 1000; the wrong login and the refused send
  // cost nothing.
  EXPECT_EQ(account.Credit(), 999);
}

}  // namespace
}  // namespace zelsms::sandbox
