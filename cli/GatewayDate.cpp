#include "GatewayDate.h"

#include <string_view>
#include <utility>

#include <zelsms/Answers.h>
#include <zelsms/ConvertError.h>
#include <zelsms/DateTimeText.h>
#include <zelsms/IsoDateTime.h>
#include <zelsms/RegionalSettings.h>

#include "Failure.h"

namespace zelsms::cli {
namespace {

// StrToDateTime's one message, "'<text>' is not a valid date and time" (DateTimeText.h),
// quotes the answer whole: the operation gives nothing else of it.
std::optional<std::string> QuotedAnswer(std::string_view message) {
  constexpr std::string_view kTail = "' is not a valid date and time";
  if (message.size() < kTail.size() + 1 || message.front() != '\'' ||
      message.substr(message.size() - kTail.size()) != kTail) {
    return std::nullopt;
  }
  return std::string(message.substr(1, message.size() - kTail.size() - 1));
}

RegionalSettings UnitedStates() {
  RegionalSettings settings;  // the defaults are en-US's: month first, "/", ":", AM and PM
  settings.dateOrder = DateOrder::MonthDayYear;
  settings.dateSeparator = "/";
  settings.timeSeparator = ":";
  return settings;
}

// Only the full forms: a date of two numbers would otherwise take this year silently.
bool HasYear(const std::string& text) {
  const std::size_t first = text.find('/');
  return first != std::string::npos && text.find('/', first + 1) != std::string::npos;
}

std::string LocaleHint(const Session& session) {
  const std::string& locale = session.GatewayLocale();
  return " under the regional settings of " +
         (locale.empty() ? std::string("this user's locale") : "gateway-locale " + locale) + ", nor as ISO 8601 or M/d/yyyy: name the locale the gateway writes its dates in with --gateway-locale, "
         "ZELSMS_GATEWAY_LOCALE or \"gateway-locale = ...\" in the config file";
}

// The process-wide regional settings replaced for one reading, and put back after it.
class SettingsFor {
 public:
  explicit SettingsFor(RegionalSettings settings) : _kept(CurrentRegionalSettings()) {
    SetRegionalSettings(std::move(settings));
  }
  ~SettingsFor() { SetRegionalSettings(std::move(_kept)); }
  SettingsFor(const SettingsFor&) = delete;
  SettingsFor& operator=(const SettingsFor&) = delete;

 private:
  RegionalSettings _kept;
};

}  // namespace

std::optional<TDateTime> ReadKnownDateForms(const std::string& text) {
  if (const auto iso = TryParseIsoDateTime(text)) return iso;
  if (!HasYear(text)) return std::nullopt;
  try {
    return StrToDateTime(text, UnitedStates());
  } catch (const ConvertError&) {
    return std::nullopt;
  }
}

TDateTime GatewayDateTime(Session& session, TDateTime (ZelSmsClass::*query)()) {
  try {
    return (session.Client().*query)();
  } catch (const ConvertError& error) {
    session.FailIfNoAnswer();
    const std::optional<std::string> answer = QuotedAnswer(error.what());
    if (answer) {
      if (const auto value = ReadKnownDateForms(*answer)) return *value;
    }
    const std::string said = Session::Unconverted(error.what());
    throw Failure(kUnreadable, said == error.what() ? said + LocaleHint(session) : said);
  }
}

std::vector<GetReceiveSmsModel> GatewayReceivedMessages(Session& session, const std::string& answer) {
  if (answer.empty()) session.FailIfNoAnswer();
  try {
    return ParseReceivedMessages(answer);
  } catch (const AnswerError& error) {
    // Only a date that did not convert is worth a second reading; the message names the
    // value that failed ("[0].ReceiveDate should be ...").
    const std::string message = error.what();
    if (message.find(".ReceiveDate should be") == std::string::npos) {
      throw Failure(kUnreadable, Session::Unread(answer, message));
    }
    try {
      const SettingsFor unitedStates(UnitedStates());
      return ParseReceivedMessages(answer);
    } catch (const AnswerError&) {
      throw Failure(kUnreadable, message + LocaleHint(session));
    }
  }
}

}  // namespace zelsms::cli
