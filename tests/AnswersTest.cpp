#include <gtest/gtest.h>

#include <string>

#include "Settings.h"
#include "zelsms/Answers.h"
#include "zelsms/DateTime.h"
#include "zelsms/IsoDateTime.h"

namespace zelsms {
namespace {

// The error's text, or "" when the call did not raise AnswerError.
template <typename Call>
std::string ErrorOf(Call call) {
  try {
    call();
  } catch (const AnswerError& error) {
    return error.what();
  }
  return "";
}

TEST(Answers, ReadsASendResultTolerantly) {
  const struct {
    const char* name;
    const char* answer;
    std::uint8_t status;
    const char* id;
    const char* warning;
    std::vector<std::int64_t> zelIds;
  } rows[] = {
      {"as the sandbox writes it", R"({"Status":1,"Id":"1","WarningMessage":"","ZelIds":[700000001,700000002]})", 1, "1",
       "", {700000001, 700000002}},
      {"keys in other cases", R"({"status":3,"ID":"x","warningmessage":"low","zelids":[]})", 3, "x", "low", {}},
      {"Id as a number, WarningMessage null", R"({"Status":13,"Id":42,"WarningMessage":null,"ZelIds":[1]})", 13, "42",
       "", {1}},
      {"missing keys keep their defaults", R"({"Status":1})", 1, "", "", {}},
      {"unknown keys are ignored", R"({"Status":1,"Extra":{"a":[1,2]},"Cost":2.5})", 1, "", "", {}},
      {"a code that names no member", R"({"Status":200})", 200, "", "", {}},
      {"a code as a digit string", R"({"Status":"2","ZelIds":["5"]})", 2, "", "", {5}},
      {"white space around", " \n{ \"Status\" : 1 }\n", 1, "", "", {}},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    const ReturnSmsResult result = ParseSendResult(row.answer);
    EXPECT_EQ(static_cast<int>(result.Status), row.status);
    EXPECT_EQ(result.Id, row.id);
    EXPECT_EQ(result.WarningMessage, row.warning);
    EXPECT_EQ(result.ZelIds, row.zelIds);
  }
}

TEST(Answers, ReadsReceivedMessagesTolerantly) {
  const auto messages = ParseReceivedMessages(
      R"([{"Message":"سلام","SenderNumber":989121110001,"ReceiveNumber":"10001234","Id":1,)"
      R"("ReceiveDate":"2015-09-09T10:15:00","IsRelayed":false},)"
      R"({"message":"b","sendernumber":"989121110002","RECEIVENUMBER":10001234,"id":"2147483647",)"
      R"("receivedate":"2016-02-03T08:03:05.0071","isrelayed":"True","Other":null},)"
      R"({}])");
  ASSERT_EQ(messages.size(), 3u);
  EXPECT_EQ(messages[0].Message, "سلام");
  EXPECT_EQ(messages[0].SenderNumber, 989121110001);
  EXPECT_EQ(messages[0].ReceiveNumber, "10001234");
  EXPECT_EQ(messages[0].Id, 1);
  EXPECT_EQ(messages[0].ReceiveDate, EncodeDateTime(2015, 9, 9, 10, 15));
  EXPECT_FALSE(messages[0].IsRelayed);
  EXPECT_EQ(messages[1].SenderNumber, 989121110002);
  EXPECT_EQ(messages[1].ReceiveNumber, "10001234");
  EXPECT_EQ(messages[1].Id, 2147483647);
  // The fraction is cut to milliseconds (a text with a zone: IsoDateTimeTest.cpp).
  EXPECT_EQ(messages[1].ReceiveDate, EncodeDateTime(2016, 2, 3, 8, 3, 5, 7));
  EXPECT_TRUE(messages[1].IsRelayed);
  EXPECT_EQ(messages[2].Message, "");
  EXPECT_EQ(messages[2].ReceiveDate, 0.0);
  EXPECT_TRUE(ParseReceivedMessages("[]").empty());
}

TEST(Answers, ReadsAReceiveDateInTheRegionalFormatWhenItIsNotIso) {
  testing::ScopedSettings dayFirst{testing::DayFirst()};
  const auto messages = ParseReceivedMessages(R"([{"ReceiveDate":"03/02/2016 08:03:05"}])");
  ASSERT_EQ(messages.size(), 1u);
  EXPECT_EQ(messages[0].ReceiveDate, EncodeDateTime(2016, 2, 3, 8, 3, 5));
  EXPECT_NE(ErrorOf([] { (void)ParseReceivedMessages(R"([{"ReceiveDate":"yesterday"}])"); })
                .find("[0].ReceiveDate should be an ISO 8601 date-time or one in the regional format"),
            std::string::npos);
}

TEST(Answers, ReadsDeliveryStatesInEitherForm) {
  const struct {
    const char* answer;
    std::vector<int> values;
  } rows[] = {
      {"[2,3,0]", {2, 3, 0}},
      {"[]", {}},
      {"3", {3}},
      {"3,2", {3, 2}},
      {" 3 ,\t2 , 21 ", {3, 2, 21}},
      {"[5,7,12,8,255]", {5, 7, 12, 8, 255}},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.answer);
    const auto states = ParseDeliveryStates(row.answer);
    ASSERT_EQ(states.size(), row.values.size());
    for (std::size_t i = 0; i < states.size(); ++i) EXPECT_EQ(states[i].value, row.values[i]);
  }
}

// Every byte maps to the member it names, and only to that.
TEST(Answers, EveryDeliveryStateNamesItsMemberOrNone) {
  for (int value = 0; value <= 255; ++value) {
    SCOPED_TRACE(value);
    const auto states = ParseDeliveryStates(std::to_string(value));
    ASSERT_EQ(states.size(), 1u);
    const bool named = value <= 21 && value != 5 && value != 7 && value != 12;
    ASSERT_EQ(states[0].status.has_value(), named);
    if (named) {
      EXPECT_EQ(static_cast<int>(*states[0].status), value);
      EXPECT_NE(Name(*states[0].status), nullptr);
      EXPECT_NE(Describe(*states[0].status), nullptr);
    } else {
      EXPECT_EQ(Name(static_cast<TSmsStatus>(value)), nullptr);
    }
  }
  EXPECT_STREQ(Name(TSmsStatus::NotDeliverdCanceled), "NotDeliverdCanceled");
  EXPECT_STREQ(Name(TSmsStatus::NotDeliveredUnknownNumber), "NotDeliveredUnknownNumber");
}

TEST(Answers, NamesAndDescribesEverySendCode) {
  for (int value = 0; value <= 255; ++value) {
    const auto code = static_cast<TSmsReturn>(value);
    EXPECT_EQ(Name(code) != nullptr, ToSmsReturn(static_cast<std::uint8_t>(value)).has_value()) << value;
    EXPECT_EQ(Describe(code) != nullptr, Name(code) != nullptr) << value;
  }
  EXPECT_STREQ(Name(TSmsReturn::tsSuccessful), "tsSuccessful");
  EXPECT_STREQ(Name(TSmsReturn::SiteUpdating), "SiteUpdating");
  EXPECT_STREQ(Describe(TSmsReturn::InsufficientCredit), "the account's credit does not cover the message");
}

TEST(Answers, WhatCannotBeReadIsAnErrorThatShowsTheAnswer) {
  const std::string longText(300, 'x');
  const struct {
    const char* name;
    std::string (*read)();
    std::string starts;    // what() begins with this
    std::string contains;  // and says this
  } rows[] = {
      {"the gateway's own text", [] { return ErrorOf([] { (void)ParseSendResult("Invalid username or password"); }); },
       "Invalid username or password: ", "expected a send result as JSON"},
      {"empty answer", [] { return ErrorOf([] { (void)ParseSendResult(""); }); }, "(empty answer): ", "as JSON"},
      {"truncated JSON", [] { return ErrorOf([] { (void)ParseSendResult(R"({"Status":1,"Id")"); }); },
       R"({"Status":1,"Id": )", "which this is not (at byte 17)"},
      {"a number past any double", [] { return ErrorOf([] { (void)ParseSendResult(R"({"Status":1E999999})"); }); },
       R"({"Status":1E999999}: )", "a number in it is out of range"},
      {"not an object", [] { return ErrorOf([] { (void)ParseSendResult("[1]"); }); }, "[1]: ",
       "the answer should be an object"},
      {"status out of range", [] { return ErrorOf([] { (void)ParseSendResult(R"({"Status":256})"); }); }, "{",
       "Status should be an integer from 0 to 255, not 256"},
      {"status of the wrong type", [] { return ErrorOf([] { (void)ParseSendResult(R"({"Status":true})"); }); }, "{",
       "Status should be an integer from 0 to 255, not true"},
      {"a zel id that is not an integer", [] { return ErrorOf([] { (void)ParseSendResult(R"({"ZelIds":[1,2.5]})"); }); },
       "{", "ZelIds[1] should be an integer"},
      {"a message id out of range",
       [] { return ErrorOf([] { (void)ParseReceivedMessages(R"([{"Id":2147483648}])"); }); }, "[",
       "[0].Id should be an integer from -2147483648 to 2147483647, not 2147483648"},
      {"a sender number that is not a number",
       [] { return ErrorOf([] { (void)ParseReceivedMessages(R"([{"SenderNumber":"98912x"}])"); }); }, "[",
       "[0].SenderNumber should be an integer"},
      {"IsRelayed of the wrong type",
       [] { return ErrorOf([] { (void)ParseReceivedMessages(R"([{"IsRelayed":2}])"); }); }, "[",
       "[0].IsRelayed should be true or false"},
      {"received messages not an array", [] { return ErrorOf([] { (void)ParseReceivedMessages("{}"); }); }, "{}: ",
       "an array of messages"},
      {"delivery: a state over 255", [] { return ErrorOf([] { (void)ParseDeliveryStates("[3,256]"); }); }, "[3,256]: ",
       "[1] should be an integer from 0 to 255"},
      {"delivery: an empty item", [] { return ErrorOf([] { (void)ParseDeliveryStates("3,,2"); }); }, "3,,2: ",
       "item 2 should be"},
      {"delivery: words", [] { return ErrorOf([] { (void)ParseDeliveryStates("Invalid username or password"); }); },
       "Invalid username or password: ", "item 1 should be an integer"},
      {"delivery: nothing", [] { return ErrorOf([] { (void)ParseDeliveryStates(""); }); }, "(empty answer): ",
       "expected delivery states"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    const std::string error = row.read();
    EXPECT_EQ(error.rfind(row.starts, 0), 0u) << error;
    EXPECT_NE(error.find(row.contains), std::string::npos) << error;
  }
  // At most the first 200 characters of the answer are quoted.
  const std::string error = ErrorOf([&] { (void)ParseSendResult(longText); });
  EXPECT_EQ(error.rfind(std::string(200, 'x') + "...: ", 0), 0u) << error;
}

TEST(IsoDateTime, ReadsLocalClockReadingsAndWritesThemBack) {
  const struct {
    const char* text;
    DateTimeFields fields;
  } rows[] = {
      {"2016-02-03", {2016, 2, 3}},
      {"2016-02-03T08:03", {2016, 2, 3, 8, 3}},
      {"2016-02-03 08:03", {2016, 2, 3, 8, 3}},
      {"2016-02-03T08:03:05", {2016, 2, 3, 8, 3, 5}},
      {"2016-02-03T08:03:05.007", {2016, 2, 3, 8, 3, 5, 7}},
      {"2016-02-03T08:03:05.5", {2016, 2, 3, 8, 3, 5, 500}},
      {"0001-01-01T00:00:00.000", {1, 1, 1}},
      {"9999-12-31T23:59:59.999", {9999, 12, 31, 23, 59, 59, 999}},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.text);
    const auto value = TryParseIsoDateTime(row.text);
    ASSERT_TRUE(value);
    const DateTimeFields& f = row.fields;
    EXPECT_EQ(*value, EncodeDateTime(f.year, f.month, f.day, f.hour, f.minute, f.second, f.millisecond));
  }
  for (const char* bad : {"", "2016", "2016-2-3", "2016-02-30", "2016-02-03T", "2016-02-03T8:03",
                          "2016-02-03T08:03:05.", "2016-02-03T24:00", "2016-02-03x", "2016-02-03T08:03Z+",
                          "03/02/2016", "now"}) {
    EXPECT_FALSE(TryParseIsoDateTime(bad)) << bad;
  }
  EXPECT_EQ(IsoDateTime(EncodeDateTime(2016, 2, 3, 8, 3, 5, 7)), "2016-02-03T08:03:05.007");
  EXPECT_EQ(IsoDateTime(EncodeDateTime(9, 9, 2)), "0009-09-02T00:00:00.000");
}

}  // namespace
}  // namespace zelsms
