/*
 * Checks the SMS client in both directions against a recording HTTP server: the request text that
 * goes out, and the value that an answer becomes. One table of operations feeds the two request
 * tests, which compare the recorded target and body with literal wire text. The later tests script
 * answers, good and bad, and compare the returned integer, date, flag or text. Date answers depend
 * on the day-first settings that the fixture holds in force. The last test needs no server: it
 * changes the process environment and looks at the address a new client picks.
 */
#include <gtest/gtest.h>

#include <clocale>
#include <cstdlib>
#include <functional>

#include "ClientFixture.h"
#include "Settings.h"

namespace zelsms {
namespace {

using testing::ScriptedAnswer;

// Each expected parameter string begins with this, so the fixture's Client() has to build its
// clients with the same user and password.
const std::string kCredentials = "username=user&password=s3cret";
const std::string kSendOn = "2016-02-03T08%3A03%3A05.007Z";
// The same instant as kSendOn. The 7 ms must come out as ".007", padded to three digits, and each
// colon as %3A.
const TDateTime kSendOnValue = EncodeDateTime(2016, 2, 3, 8, 3, 5, 7);
const TDateTime kStart = EncodeDateTime(2015, 9, 9);
// The last millisecond of the day. kWindow expects the same clock time followed by Z, so the value
// is written as it stands, with no shift from local time.
const TDateTime kEnd = EncodeDateTime(2016, 2, 3, 23, 59, 59, 999);
const std::string kWindow = "&startDate=2015-09-09T00%3A00%3A00.000Z&endDate=2016-02-03T23%3A59%3A59.999Z";

// One operation with the request it must cause: the last part of the URL path, a call that drops
// its result, and the text expected after the credentials. That text is empty or starts with "&",
// because it is appended directly.
struct OperationRow {
  const char* segment;
  std::function<void(ZelSmsClass&)> call;
  std::string ownParameters;
};

// The table behind both request tests; an operation without a row here is not covered by them. The
// expected text is spelled out rather than built with the client's encoder, so an encoding error
// cannot hide on both sides: the comma between two numbers is %2C, and the three letters of the
// message are six UTF-8 bytes.
std::vector<OperationRow> AllOperations() {
  const std::string send = "&senderNumber=10001234&numbers=09120000001%2C09120000002&sendOn=" + kSendOn +
                           "&sendType=1&yourMessageIds=&message=%D8%AA%D8%B3%D8%AA";
  // Segments are compared with case: getCredit and resetReceiveSmsVisitedStatus start in lower
  // case, the others do not. The empty message ids still appear as "yourMessageIds=".
  return {
      {"getCredit", [](ZelSmsClass& c) { (void)c.GetCredit(); }, ""},
      {"GetDiscountCredit", [](ZelSmsClass& c) { (void)c.GetDiscountCredit(); }, ""},
      {"GetPanelExpireDate", [](ZelSmsClass& c) { (void)c.GetPanelExpireDate(); }, ""},
      {"GetServerTime", [](ZelSmsClass& c) { (void)c.GetServertime(); }, ""},
      {"GroupSms",
       [](ZelSmsClass& c) { (void)c.GroupSms("10001234", "09120000001,09120000002", kSendOnValue, 1, "", "تست"); },
       send},
      {"PtpSms",
       [](ZelSmsClass& c) { (void)c.PtpSms("10001234", "09120000001,09120000002", kSendOnValue, 1, "", "تست"); },
       send},
      {"GetReceiveSms", [](ZelSmsClass& c) { (void)c.GetReceiveSms(kStart, kEnd); }, kWindow},
      {"resetReceiveSmsVisitedStatus", [](ZelSmsClass& c) { (void)c.ResetReceiveSmsVisitedStatus(kStart, kEnd); },
       kWindow},
      {"GetSmsDelivery", [](ZelSmsClass& c) { (void)c.GetSmsDelivery("345394434,2344423"); },
       "&zelIds=345394434%2C2344423"},
  };
}

// Adds a default answer and day-first settings to the shared fixture. A test that needs other
// answers queues them on the server or replaces the default.
class Operations : public testing::ClientFixture {
 protected:
  void SetUp() override {
    ClientFixture::SetUp();
    // Answers that every operation converts, so that only the request is under test here.
    server.SetDefault(ScriptedAnswer::Reply(200, "1/1/2030"));
  }
  // As a member it is in force from before SetUp until the fixture is destroyed. Under it
  // "3/2/2016" reads as 3 February.
  testing::ScopedSettings dayFirst{testing::DayFirst()};
};

// For GetSmsDelivery the body must be the credentials followed by "&zelIds=345394434%2C2344423".
// The comparison is of whole strings, so a changed parameter order fails too.
TEST_F(Operations, PostEachToItsUrlWithItsParametersInOrder) {
  for (const auto& row : AllOperations()) {
    SCOPED_TRACE(row.segment);
    // A server for each row keeps the record to that row's request, and a size of 1 then also
    // shows that nothing was sent twice.
    testing::RecordingServer fresh;
    fresh.SetDefault(ScriptedAnswer::Reply(200, "1/1/2030"));
    auto client = Client(TSendMethod::Post, fresh.BaseUrl());
    try {
      row.call(client);
    } catch (const ConvertError&) {
      // The credit queries do not convert this answer; only the request matters here.
    }
    const auto requests = fresh.Requests();
    // Has to be an ASSERT: with no request recorded, requests[0] below would read past the end of
    // an empty vector.
    ASSERT_EQ(requests.size(), 1u);
    EXPECT_EQ(requests[0].method, "POST");
    EXPECT_EQ(requests[0].target, std::string("/fa/publicapi/") + row.segment);
    EXPECT_EQ(requests[0].body, kCredentials + row.ownParameters);
  }
}

// The same string as in a POST body, credentials included, moves behind the "?" and the body stays
// empty.
TEST_F(Operations, GetCarriesTheWholeParameterStringInTheQuery) {
  for (const auto& row : AllOperations()) {
    SCOPED_TRACE(row.segment);
    testing::RecordingServer fresh;
    // An integer, so the credit queries convert it. A ConvertError from another operation is
    // swallowed below, as its request has been recorded by then.
    fresh.SetDefault(ScriptedAnswer::Reply(200, "7"));
    auto client = Client(TSendMethod::Get, fresh.BaseUrl() + "/");  // a trailing "/" is dropped
    try {
      row.call(client);
    } catch (const ConvertError&) {
    }
    const auto requests = fresh.Requests();
    ASSERT_EQ(requests.size(), 1u);
    EXPECT_EQ(requests[0].method, "GET");
    EXPECT_EQ(requests[0].target, std::string("/fa/publicapi/") + row.segment + "?" + kCredentials + row.ownParameters);
    EXPECT_TRUE(requests[0].body.empty());
  }
}

TEST_F(Operations, ValuesAreEncodedAndEmptyOnesStillSent) {
  // Built directly, because Client() would bring the usual credentials. Unescaped, the "&" and "="
  // in this password would split it into further parameters.
  ZelSmsClass client("", "p&ss= +", TSendMethod::Post, server.BaseUrl());
  (void)client.GroupSms("", "", kSendOnValue, -12, "", "a&b=c+d e سلام");
  // A space becomes "+" and a real plus %2B, so the two stay distinct: "p&ss= +" goes out as
  // "p%26ss%3D+%2B". The negative send type keeps its sign.
  EXPECT_EQ(OnlyRequest().body,
            "username=&password=p%26ss%3D+%2B&senderNumber=&numbers=&sendOn=" + kSendOn +
                "&sendType=-12&yourMessageIds=&message=a%26b%3Dc%2Bd+e+%D8%B3%D9%84%D8%A7%D9%85");
}

// The large send type is there for digit grouping: under German rules 1234567 could be written
// 1.234.567, which must not reach the wire.
TEST_F(Operations, WireTextDoesNotDependOnTheCLocale) {
  const char* german = std::setlocale(LC_ALL, "de_DE.UTF-8");
  if (german == nullptr) GTEST_SKIP() << "de_DE.UTF-8 is not on this machine";
  char decimal[16];
  // Proves that the locale really took effect; otherwise the body check could pass without testing
  // anything.
  std::snprintf(decimal, sizeof decimal, "%.1f", 0.5);
  auto client = Client();
  (void)client.GroupSms("1", "2", kSendOnValue, 1234567, "", "x");
  // The locale belongs to the whole process, so it is put back before the checks and later tests
  // do not run under the German one.
  std::setlocale(LC_ALL, "C");
  EXPECT_STREQ(decimal, "0,5") << "the locale in force did not use a decimal comma";
  EXPECT_EQ(OnlyRequest().body, kCredentials + "&senderNumber=1&numbers=2&sendOn=" + kSendOn +
                                    "&sendType=1234567&yourMessageIds=&message=x");
}

// Leading blanks and "$" hexadecimal are accepted ($5DC is 5*256 + 13*16 + 12 = 1500), while a
// trailing blank or line end is refused. A 500 answer loses its body, so the conversion sees empty
// text and the error quotes ''.
TEST_F(Operations, IntegerAnswersConvertOrRaise) {
  const struct {
    ScriptedAnswer answer;
    // Empty means that a ConvertError is expected; shownText is then the text its message must
    // quote.
    std::optional<std::int32_t> value;
    const char* shownText;
  } rows[] = {
      {ScriptedAnswer::Reply(200, "1500"), 1500, ""},
      {ScriptedAnswer::Reply(200, "   1500"), 1500, ""},
      {ScriptedAnswer::Reply(200, "$5DC"), 1500, ""},
      {ScriptedAnswer::Reply(200, "-3"), -3, ""},
      {ScriptedAnswer::Reply(200, "abc"), std::nullopt, "abc"},
      {ScriptedAnswer::Reply(200, "1500 "), std::nullopt, "1500 "},
      {ScriptedAnswer::Reply(200, "1500\n"), std::nullopt, "1500\n"},
      {ScriptedAnswer::Reply(500, "1500"), std::nullopt, ""},
  };
  auto client = Client();
  for (const auto& row : rows) {
    SCOPED_TRACE(::testing::PrintToString(row.answer.bytes));
    for (auto operation : {&ZelSmsClass::GetCredit, &ZelSmsClass::GetDiscountCredit}) {
      // Queued inside the inner loop, since each of the two calls uses up one answer.
      server.Enqueue(row.answer);
      try {
        const std::int32_t value = (client.*operation)();
        // Also catches a missing exception: an empty optional never equals a returned value.
        EXPECT_EQ(row.value, value);
      } catch (const ConvertError& error) {
        EXPECT_FALSE(row.value);
        EXPECT_EQ(std::string(error.what()), "'" + std::string(row.shownText) + "' is not a valid integer value");
      }
    }
  }
}

// Day and month are not swapped to rescue an answer: 12/31/2027 is refused because there is no
// month 31. A date without a time is midnight, and one-digit days and months are accepted.
TEST_F(Operations, DateTimeAnswersConvertUnderTheRegionalSettingsOrRaise) {
  const struct {
    ScriptedAnswer answer;
    std::optional<TDateTime> value;
    const char* shownText;
  } rows[] = {
      {ScriptedAnswer::Reply(200, "31/12/2027"), EncodeDateTime(2027, 12, 31), ""},
      {ScriptedAnswer::Reply(200, "3/2/2016 08:03:05"), EncodeDateTime(2016, 2, 3, 8, 3, 5), ""},
      {ScriptedAnswer::Reply(200, "2027-12-31"), std::nullopt, "2027-12-31"},
      {ScriptedAnswer::Reply(200, "12/31/2027"), std::nullopt, "12/31/2027"},
      {ScriptedAnswer::Reply(404, "31/12/2027"), std::nullopt, ""},
  };
  auto client = Client();
  for (const auto& row : rows) {
    SCOPED_TRACE(::testing::PrintToString(row.answer.bytes));
    for (auto operation : {&ZelSmsClass::GetPanelExpireDate, &ZelSmsClass::GetServertime}) {
      server.Enqueue(row.answer);
      try {
        const TDateTime value = (client.*operation)();
        // As with the integers, a row that expects an error fails here if the call returns.
        EXPECT_EQ(row.value, value);
      } catch (const ConvertError& error) {
        EXPECT_FALSE(row.value);
        EXPECT_EQ(std::string(error.what()), "'" + std::string(row.shownText) + "' is not a valid date and time");
      }
    }
  }
}

// The answer is compared byte for byte, so other case, a leading blank or a line end gives false.
// A failed request gives false as well and raises nothing, so the result alone does not tell a
// refusal from a failure.
TEST_F(Operations, ResetIsTrueOnlyForTrueExactly) {
  const struct {
    ScriptedAnswer answer;
    bool value;
  } rows[] = {
      {ScriptedAnswer::Reply(200, "True"), true},    {ScriptedAnswer::Reply(200, "true"), false},
      {ScriptedAnswer::Reply(200, "False"), false},  {ScriptedAnswer::Reply(200, "TRUE"), false},
      {ScriptedAnswer::Reply(200, ""), false},       {ScriptedAnswer::Reply(200, "True\r\n"), false},
      {ScriptedAnswer::Reply(200, " True"), false},  {ScriptedAnswer::Reply(500, "True"), false},
  };
  auto client = Client();
  for (const auto& row : rows) {
    SCOPED_TRACE(::testing::PrintToString(row.answer.bytes));
    server.Enqueue(row.answer);
    EXPECT_EQ(client.ResetReceiveSmsVisitedStatus(kStart, kEnd), row.value);
  }
}

// The line end and the UTF-8 bytes must survive, as the caller gets the body itself. The body of a
// 404 is withheld.
TEST_F(Operations, TextAnswersComeBackUnchangedOrEmptyOnFailure) {
  const std::string answer = "{\"Status\":1,\"Message\":\"پیام تست\"}\r\n";
  auto client = Client();
  const std::function<std::string()> operations[] = {
      [&] { return client.GroupSms("1", "2", kSendOnValue, 1, "", "تست"); },
      [&] { return client.PtpSms("1", "2", kSendOnValue, 1, "", "تست پیام"); },
      [&] { return client.GetReceiveSms(kStart, kEnd); },
      [&] { return client.GetSmsDelivery("1,2"); },
  };
  for (const auto& operation : operations) {
    server.Enqueue(ScriptedAnswer::Reply(200, answer));
    EXPECT_EQ(operation(), answer);
    // The failure follows a success on the same client, so an answer kept from the previous call
    // would show up here.
    server.Enqueue(ScriptedAnswer::Reply(404, answer));
    EXPECT_EQ(operation(), "");
  }
}

// Each check builds a new client after changing the variable, so the environment has to be
// consulted anew rather than remembered from the first client.
TEST(GatewayAddress, DefaultsToThePlaceholderUnlessTheEnvironmentSetsOne) {
  unsetenv("ZELSMS_GATEWAY_URL");
  EXPECT_EQ(ZelSmsClass("u", "p").GatewayAddress(), ZELSMS_DEFAULT_GATEWAY_URL);
  // Set but empty counts as not set. The final 1 lets setenv overwrite an existing value.
  setenv("ZELSMS_GATEWAY_URL", "", 1);
  EXPECT_EQ(ZelSmsClass("u", "p").GatewayAddress(), ZELSMS_DEFAULT_GATEWAY_URL);
  // The trailing "/" is dropped, so that a path starting with "/" can be appended.
  setenv("ZELSMS_GATEWAY_URL", "https://sms.example.org/", 1);
  EXPECT_EQ(ZelSmsClass("u", "p").GatewayAddress(), "https://sms.example.org");
  // An address given to the constructor wins over the environment.
  EXPECT_EQ(ZelSmsClass("u", "p", TSendMethod::Post, "http://127.0.0.1:8080/").GatewayAddress(),
            "http://127.0.0.1:8080");
  // Left unset, so that clients built later in this process without an address get the default.
  unsetenv("ZELSMS_GATEWAY_URL");
}

}  // namespace
}  // namespace zelsms
