/*
 * Checks how the gateway's answers are read, how codes are named and described, and how ISO
 * date-times are parsed and written. Most tests walk a table of rows, each row an answer with what
 * must come of it, and trace the row so that a failure says which one it was. Bad answers go
 * through ErrorOf, which turns the exception into text to compare. The tests on codes run over all
 * 256 byte values, so a member added to an enum has to be reflected in their expectations.
 */
#include <gtest/gtest.h>

#include <string>
#include <string_view>

#include "Settings.h"
#include "zelsms/Answers.h"
#include "zelsms/DateTime.h"
#include "zelsms/IsoDateTime.h"

namespace zelsms {
namespace {

// The error's text, or "" when the call did not raise AnswerError.
template <typename Call>
std::string ErrorOf(Call call) {
  // Only AnswerError is caught, so an exception of another type leaves the helper and fails the
  // test. The empty text for "no error" fails the callers' searches too, because none of the texts
  // they look for is empty.
  try {
    call();
  } catch (const AnswerError& error) {
    return error.what();
  }
  return "";
}

TEST(Answers, ReadsASendResultTolerantly) {
  // The rows fix what counts as tolerable: keys match in whatever case, a number may stand where
  // text is expected and digits in quotes where a number is, and null text reads as empty. A
  // status without a member, such as 200, is kept as it came instead of being refused.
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
  // The three messages differ on purpose. The first has the plain form, the second has other key
  // cases, numbers and a boolean in quotes and an unknown key, and the third is an empty object
  // that must come out with defaults.
  const auto messages = ParseReceivedMessages(
      R"([{"Message":"سلام","SenderNumber":989121110001,"ReceiveNumber":"10001234","Id":1,)"
      R"("ReceiveDate":"2015-09-09T10:15:00","IsRelayed":false},)"
      R"({"message":"b","sendernumber":"989121110002","RECEIVENUMBER":10001234,"id":"2147483647",)"
      R"("receivedate":"2016-02-03T08:03:05.0071+03:30","isrelayed":"True","Other":null},)"
      R"({}])");
  // This has to be an ASSERT: it ends the test on a wrong count, before the indexing below could
  // run past the end.
  ASSERT_EQ(messages.size(), 3u);
  EXPECT_EQ(messages[0].Message, "سلام");
  EXPECT_EQ(messages[0].SenderNumber, 989121110001);
  EXPECT_EQ(messages[0].ReceiveNumber, "10001234");
  EXPECT_EQ(messages[0].Id, 1);
  EXPECT_EQ(messages[0].ReceiveDate, EncodeDateTime(2015, 9, 9, 10, 15));
  EXPECT_FALSE(messages[0].IsRelayed);
  EXPECT_EQ(messages[1].SenderNumber, 989121110002);
  EXPECT_EQ(messages[1].ReceiveNumber, "10001234");
  // The largest 32-bit signed value, here from a quoted number. One more is refused, as the table
  // of unreadable answers below checks.
  EXPECT_EQ(messages[1].Id, 2147483647);
  // The offset is dropped and the fraction cut to milliseconds: a local clock reading.
  EXPECT_EQ(messages[1].ReceiveDate, EncodeDateTime(2016, 2, 3, 8, 3, 5, 7));
  EXPECT_TRUE(messages[1].IsRelayed);
  EXPECT_EQ(messages[2].Message, "");
  EXPECT_EQ(messages[2].ReceiveDate, 0.0);
  EXPECT_TRUE(ParseReceivedMessages("[]").empty());
}

TEST(Answers, ReadsAReceiveDateInTheRegionalFormatWhenItIsNotIso) {
  // The day-first settings must be in place before the parse, since the text does not show its own
  // order: 03/02/2016 is 3 February here, while a month-first reading would make it 2 March.
  testing::ScopedSettings dayFirst{testing::DayFirst()};
  const auto messages = ParseReceivedMessages(R"([{"ReceiveDate":"03/02/2016 08:03:05"}])");
  ASSERT_EQ(messages.size(), 1u);
  EXPECT_EQ(messages[0].ReceiveDate, EncodeDateTime(2016, 2, 3, 8, 3, 5));
  // The message must name the place as well as the reason, with the message's index counted from 0
  // and then the key.
  EXPECT_NE(ErrorOf([] { (void)ParseReceivedMessages(R"([{"ReceiveDate":"yesterday"}])"); })
                .find("[0].ReceiveDate should be an ISO 8601 date-time or one in the regional format"),
            std::string::npos);
}

TEST(Answers, ReadsDeliveryStatesInEitherForm) {
  // Two forms are accepted: a JSON array, and bare numbers separated by commas with spaces or tabs
  // around them. An empty array is a valid answer with no states, while an empty text is an error,
  // checked further down.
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
    // The members are 0 to 21 without 5, 7 and 12, which makes 19 of them. For the other bytes the
    // number is still read, but status stays empty.
    const bool named = value <= 21 && value != 5 && value != 7 && value != 12;
    // An ASSERT, because the branch below dereferences the optional. A mismatch ends the whole
    // test, so the values after it are not checked in that run.
    ASSERT_EQ(states[0].status.has_value(), named);
    if (named) {
      EXPECT_EQ(static_cast<int>(*states[0].status), value);
      EXPECT_NE(Name(*states[0].status), nullptr);
      EXPECT_NE(Describe(*states[0].status), nullptr);
    } else {
      EXPECT_EQ(Name(static_cast<TSmsStatus>(value)), nullptr);
    }
  }
  // The expected text is the member's identifier letter for letter, so its spelling must not be
  // changed on one side alone.
  EXPECT_STREQ(Name(TSmsStatus::NotDeliverdCanceled), "NotDeliverdCanceled");
  EXPECT_STREQ(Name(TSmsStatus::NotDeliveredUnknownNumber), "NotDeliveredUnknownNumber");
}

TEST(Answers, NamesAndDescribesEverySendCode) {
  for (int value = 0; value <= 255; ++value) {
    const auto code = static_cast<TSmsReturn>(value);
    // Comparing two booleans checks both directions at once: a member without a name fails, and so
    // does a name for a value that is no member. The next line ties the descriptions to the names
    // in the same way.
    EXPECT_EQ(Name(code) != nullptr, ToSmsReturn(static_cast<std::uint8_t>(value)).has_value()) << value;
    EXPECT_EQ(Describe(code) != nullptr, Name(code) != nullptr) << value;
  }
  EXPECT_STREQ(Name(TSmsReturn::tsSuccessful), "tsSuccessful");
  EXPECT_STREQ(Name(TSmsReturn::SiteUpdating), "SiteUpdating");
  EXPECT_STREQ(Describe(TSmsReturn::InsufficientCredit), "the account's credit does not cover the message");
}

// The views name the member or are empty; the first release's pointers say the same, or null.
TEST(Answers, LookupsGiveAnEmptyViewForAValueThatNamesNoMember) {
  // One table serves both enums because their numbers and names overlap without agreeing:
  // InsufficientCredit is 3 in TSmsReturn and 4 in TSmsStatus, with a different description in
  // each. Each group also has values just past its last member, 16 and 22, and the top of the byte
  // range.
  const struct {
    bool isStatus;  // TSmsStatus, else TSmsReturn
    int value;
    std::string_view name;
    std::string_view description;
  } rows[] = {
      {false, 0, "", ""},
      {false, 1, "tsSuccessful", "the gateway accepted the message"},
      {false, 3, "InsufficientCredit", "the account's credit does not cover the message"},
      {false, 15, "SiteUpdating", "the gateway is being updated; try again later"},
      {false, 16, "", ""},
      {false, 99, "", ""},
      {false, 255, "", ""},
      {true, 0, "NotFound", "the gateway knows no message with this id"},
      {true, 4, "InsufficientCredit", "the account's credit did not cover the message"},
      {true, 5, "", ""},
      {true, 7, "", ""},
      {true, 8, "NotDeliverdCanceled", "not delivered: the message was cancelled"},
      {true, 12, "", ""},
      {true, 21, "NotDeliveredUnknownNumber", "not delivered: the recipient number does not exist"},
      {true, 22, "", ""},
      {true, 255, "", ""},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE((row.isStatus ? "TSmsStatus " : "TSmsReturn ") + std::to_string(row.value));
    const auto byte = static_cast<std::uint8_t>(row.value);
    // The cast chooses the overload, so isStatus decides which enum's lookup is tested.
    const std::string_view name = row.isStatus ? NameOf(static_cast<TSmsStatus>(byte)) : NameOf(static_cast<TSmsReturn>(byte));
    const std::string_view description =
        row.isStatus ? DescriptionOf(static_cast<TSmsStatus>(byte)) : DescriptionOf(static_cast<TSmsReturn>(byte));
    EXPECT_EQ(name, row.name);
    EXPECT_EQ(description, row.description);
    const std::string assigned(name);  // what the pointers made a crash
    EXPECT_EQ(assigned, row.name);
  }
  // Over every byte: a view is empty exactly where the old pointer is null, and has its text.
  const auto agree = [](std::string_view view, const char* pointer) {
    // An empty view must go with a null pointer, not with a pointer to empty text. For a view with
    // text, null is ruled out first, since comparing a view with a null pointer is undefined.
    return view.empty() ? pointer == nullptr : pointer != nullptr && view == pointer && pointer[view.size()] == '\0';
  };
  for (int value = 0; value <= 255; ++value) {
    SCOPED_TRACE(value);
    const auto code = static_cast<TSmsReturn>(value);
    const auto status = static_cast<TSmsStatus>(value);
    // ToSmsReturn and ToSmsStatus are the measure of what a member is. The names are held to them,
    // the descriptions to the names, and the pointer functions to the views, so one lookup that
    // falls out of step shows up here.
    EXPECT_EQ(NameOf(code).empty(), !ToSmsReturn(static_cast<std::uint8_t>(value)).has_value());
    EXPECT_EQ(NameOf(status).empty(), !ToSmsStatus(static_cast<std::uint8_t>(value)).has_value());
    EXPECT_EQ(DescriptionOf(code).empty(), NameOf(code).empty());
    EXPECT_EQ(DescriptionOf(status).empty(), NameOf(status).empty());
    EXPECT_TRUE(agree(NameOf(code), Name(code)));
    EXPECT_TRUE(agree(NameOf(status), Name(status)));
    EXPECT_TRUE(agree(DescriptionOf(code), Describe(code)));
    EXPECT_TRUE(agree(DescriptionOf(status), Describe(status)));
  }
}

TEST(Answers, WhatCannotBeReadIsAnErrorThatShowsTheAnswer) {
  // This is not JSON and is longer than what an error quotes, so it tests the cut after the table.
  const std::string longText(300, 'x');
  const struct {
    const char* name;
    // A plain function pointer is enough, as the lambdas in the rows capture nothing, and it lets
    // each row choose which of the three readers it calls.
    std::string (*read)();
    std::string starts;    // what() begins with this
    // Positions are counted in two ways in these texts. JSON elements count from 0, so the 256 in
    // [3,256] is [1], while items of a bare list count from 1, so the gap in 3,,2 is item 2. The
    // truncated answer has 16 bytes, and the error points at byte 17, just past its end.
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
    // Searching backwards from position 0 can match only at the start, so this is a test for a
    // prefix. It also fails when no error was raised, because the text is empty then.
    EXPECT_EQ(error.rfind(row.starts, 0), 0u) << error;
    EXPECT_NE(error.find(row.contains), std::string::npos) << error;
  }
  // At most the first 200 characters of the answer are quoted.
  const std::string error = ErrorOf([&] { (void)ParseSendResult(longText); });
  EXPECT_EQ(error.rfind(std::string(200, 'x') + "...: ", 0), 0u) << error;
}

// A key written more than once counts where the answer first writes it, in whatever case.
TEST(Answers, TheFirstOfARepeatedKeyInTheAnswerCounts) {
  // Only keys of the outermost object compete. In the last row the two Status keys inside Extra
  // are passed over and sTaTuS gives 7. A later duplicate is not checked for its type either: the
  // object under the second key of the row that yields 4 raises no error.
  const struct {
    const char* answer;
    int status;
  } rows[] = {
      {R"({"Status":1,"status":3,"STATUS":"9"})", 1},
      {R"({"STATUS":"9","Status":1,"status":3})", 9},
      {R"({"status":3,"STATUS":"9","Status":1})", 3},
      {R"({"Status":1,"Status":3})", 1},
      {R"({"Status":4,"status":{"Status":5,"status":[6]}})", 4},
      {R"({"Extra":{"Status":5},"Status":2})", 2},
      {R"({"Extra":[{"Status":5},{"Status":6}],"sTaTuS":7,"Status":8})", 7},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.answer);
    EXPECT_EQ(static_cast<int>(ParseSendResult(row.answer).Status), row.status);
  }
  // An object of many keys is searched another way; the rule is the same.
  std::string many;
  // The 40 filler keys each end in a comma, so the run can stand before another key. The first
  // answer below puts both spellings after the filler, the second puts them on either side of it.
  for (int i = 0; i < 40; ++i) many += "\"k" + std::to_string(i) + "\":0,";
  for (const std::string& answer : {"{" + many + R"("Status":1,"sTATUS":2})", R"({"Status":1,)" + many + R"("status":2})"}) {
    SCOPED_TRACE(answer);
    EXPECT_EQ(static_cast<int>(ParseSendResult(answer).Status), 1);
  }
  // Each message has keys of its own; within one, the first of each counts.
  const auto messages = ParseReceivedMessages(R"([{"id":5,"Id":6,"ID":7,"message":"a","Message":"b"},{"ID":8}])");
  ASSERT_EQ(messages.size(), 2u);
  EXPECT_EQ(messages[0].Id, 5);
  EXPECT_EQ(messages[0].Message, "a");
  EXPECT_EQ(messages[1].Id, 8);
}

TEST(Answers, AnAnswerNestedTooDeepIsAnErrorAndNoCrash) {
  // Gives brackets only, with nothing inside: two closed levels are [[]]. Without the closing half
  // the text is also unfinished JSON, yet the depth is what the error must report.
  const auto nested = [](int levels, bool closed) {
    return std::string(static_cast<std::size_t>(levels), '[') + (closed ? std::string(static_cast<std::size_t>(levels), ']') : "");
  };
  const struct {
    const char* name;
    std::string answer;
  } rows[] = {
      {"100,000 arrays, closed", nested(100'000, true)},
      {"100,000 arrays, never closed", nested(100'000, false)},
      {"under a key", R"({"Status":1,"Extra":)" + nested(100'000, true) + "}"},
      {"objects", [] {
         // Builds 100,000 objects, each the value of the key before it, around a single 1. The
         // lambda is called on the spot to fill the row.
         std::string text;
         for (int i = 0; i < 100'000; ++i) text += R"({"a":)";
         return text + "1" + std::string(100'000, '}');
       }()},
      {"one level past the bound", R"({"Extra":)" + nested(64, true) + "}"},
  };
  using Read = void (*)(std::string_view);
  // Each of the rows above goes through each of the three readers, which makes 15 reads. The
  // wrappers drop the results, so the readers' different return types fit one pointer type.
  const struct {
    const char* name;
    Read read;
    bool readsObjectsAsJson;  // the delivery reader takes only an array as JSON
  } readers[] = {{"send", [](std::string_view a) { (void)ParseSendResult(a); }, true},
                 {"received", [](std::string_view a) { (void)ParseReceivedMessages(a); }, true},
                 {"delivery", [](std::string_view a) { (void)ParseDeliveryStates(a); }, false}};
  for (const auto& row : rows) {
    for (const auto& reader : readers) {
      SCOPED_TRACE(std::string(row.name) + ", " + reader.name);
      const std::string error = ErrorOf([&] { reader.read(row.answer); });
      // Ten characters are enough to show that the error opens with the answer, as the answers are
      // far longer than what is quoted. The failure output is cut to 300 characters for the same
      // reason.
      EXPECT_EQ(error.rfind(row.answer.substr(0, 10), 0), 0u) << error.substr(0, 300);
      // A text that opens with a brace is not JSON to the delivery reader, so it must still fail
      // there, but for another reason than depth.
      if (row.answer[0] == '[' || reader.readsObjectsAsJson) {
        EXPECT_NE(error.find("nested no deeper than 64 levels"), std::string::npos) << error.substr(0, 300);
      }
    }
  }
  // At the bound the answer is read; a deep value in the wrong place is shown cut short.
  EXPECT_EQ(static_cast<int>(ParseSendResult(R"({"Extra":)" + nested(63, true) + R"(,"Status":1})").Status), 1);
  // The depth is allowed here, so the error is about the type of Status. Of the 63 opening
  // brackets only 40 are shown before the dots.
  const std::string error = ErrorOf([&] { (void)ParseSendResult(R"({"Status":)" + nested(63, true) + "}"); });
  EXPECT_NE(error.find("Status should be an integer from 0 to 255, not " + std::string(40, '[') + "..."),
            std::string::npos)
      << error;
}

TEST(IsoDateTime, ReadsLocalClockReadingsAndWritesThemBack) {
  // Parts that the text leaves out are zero in the expected fields. Digits after the point are a
  // fraction of a second, so .5 means 500 ms, and .0079 is cut to 7 ms, not rounded to 8. Z and
  // offsets are accepted but do not shift the clock time: 08:03:05-05:00 stays 08:03:05.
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
      {"2016-02-03T08:03:05.0079Z", {2016, 2, 3, 8, 3, 5, 7}},
      {"2016-02-03T08:03:05-05:00", {2016, 2, 3, 8, 3, 5}},
      {"2016-02-03T08:03+0330", {2016, 2, 3, 8, 3}},
      {"0001-01-01T00:00:00.000", {1, 1, 1}},
      {"9999-12-31T23:59:59.999", {9999, 12, 31, 23, 59, 59, 999}},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.text);
    const auto value = TryParseIsoDateTime(row.text);
    // Ends the test when the text is refused, since the value is dereferenced below.
    ASSERT_TRUE(value);
    const DateTimeFields& f = row.fields;
    EXPECT_EQ(*value, EncodeDateTime(f.year, f.month, f.day, f.hour, f.minute, f.second, f.millisecond));
  }
  // Each text breaks one rule: a part too short or missing, a day that does not exist (2016 is a
  // leap year, but February ends at 29), hour 24, a point without digits, or characters left over
  // after a valid reading.
  for (const char* bad : {"", "2016", "2016-2-3", "2016-02-30", "2016-02-03T", "2016-02-03T8:03",
                          "2016-02-03T08:03:05.", "2016-02-03T24:00", "2016-02-03x", "2016-02-03T08:03Z+",
                          "03/02/2016", "now"}) {
    EXPECT_FALSE(TryParseIsoDateTime(bad)) << bad;
  }
  // The writer pads each part to a fixed width: 7 ms becomes .007 and the year 9 becomes 0009, and
  // a date without a time is written as midnight.
  EXPECT_EQ(IsoDateTime(EncodeDateTime(2016, 2, 3, 8, 3, 5, 7)), "2016-02-03T08:03:05.007");
  EXPECT_EQ(IsoDateTime(EncodeDateTime(9, 9, 2)), "0009-09-02T00:00:00.000");
}

}  // namespace
}  // namespace zelsms
