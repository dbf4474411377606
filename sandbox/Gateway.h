// The gateway's nine operations over the sandbox account: from a decoded parameter list to
// the answer the client receives, under the account's sending rules (SendRules.h). No HTTP
// here, so that the rules can be read in one place.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "Account.h"
#include "FormDecoding.h"
#include "SendRules.h"

namespace zelsms::sandbox {

struct Answer {
  int status = 200;
  std::string body;
  std::string contentType = "text/plain; charset=utf-8";
  std::string outcome;  // one word or code for the log
  std::string retryAfter;  // a Retry-After header's value, when not empty
};

// How GetReceiveSms writes a message, to play gateways that date their messages less
// precisely than they compare them (to the minute, the day), in UTC while they compare local
// time, or not at all, and that leave out the Id. The window is always matched against the
// real receive time, to the millisecond.
enum class ReceiveDateForm { Seconds, Minutes, DateOnly, Utc, None };

struct ReceiveAnswerForm {
  ReceiveDateForm date = ReceiveDateForm::Seconds;
  bool withId = true;
};

// "seconds", "minutes", "date", "utc" or "none"; nothing for another text.
[[nodiscard]] std::optional<ReceiveDateForm> ParseReceiveDateForm(std::string_view text);

struct GatewayRules {
  std::int32_t maxSendsPerSecond = 0;  // 0: no limit
  std::optional<DailyWindow> forbiddenHours;
  ReceiveAnswerForm receiveForm;
};

// What a wrong user name or password gets, whatever the operation.
inline constexpr const char* kBadCredentials = "Invalid username or password";

class Gateway {
 public:
  explicit Gateway(Account& account, const GatewayRules& rules = {})
      : _account(account),
        _forbiddenHours(rules.forbiddenHours),
        _receiveForm(rules.receiveForm),
        _sendRate(rules.maxSendsPerSecond) {}

  // Nothing for a segment that names no operation (the caller answers 404).
  [[nodiscard]] std::optional<Answer> Handle(std::string_view segment, const FormPairs& parameters);

 private:
  Answer Credit(const FormPairs& parameters);
  Answer DiscountCredit(const FormPairs& parameters);
  Answer PanelExpireDate(const FormPairs& parameters);
  Answer ServerTime(const FormPairs& parameters);
  Answer Send(const FormPairs& parameters);
  Answer Delivery(const FormPairs& parameters);
  Answer ReceivedMessages(const FormPairs& parameters);
  Answer ResetVisited(const FormPairs& parameters);

  Account& _account;
  const std::optional<DailyWindow> _forbiddenHours;
  const ReceiveAnswerForm _receiveForm;
  SendRate _sendRate;
};

// Reads the fixed wire format "2016-02-03T08:03:05.007Z" that the client writes.
[[nodiscard]] std::optional<TDateTime> ParseWireDateTime(std::string_view text);

}  // namespace zelsms::sandbox
