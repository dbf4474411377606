#include "Gateway.h"

#include <nlohmann/json.hpp>

#include <algorithm>
#include <charconv>
#include <ctime>
#include <utility>
#include <iterator>

#include <zelsms/Answers.h>
#include <zelsms/DateTimeText.h>
#include <zelsms/IsoDateTime.h>
#include <zelsms/MessageLength.h>
#include <zelsms/Enums.TSmsReturn.h>

namespace zelsms::sandbox {
namespace {

// Ordered, so that fields come in the order of the record types they mirror.
using json = nlohmann::ordered_json;

std::string Dump(const json& value) {
  // Non-ASCII text stays as sent; bytes that are not UTF-8 become U+FFFD rather than a throw.
  return value.dump(-1, ' ', false, json::error_handler_t::replace);
}

Answer Text(std::string body, std::string outcome = "ok") {
  Answer answer;
  answer.body = std::move(body);
  answer.outcome = std::move(outcome);
  return answer;
}

Answer JsonText(std::string body, std::string outcome) {
  Answer answer;
  answer.body = std::move(body);
  answer.contentType = "application/json; charset=utf-8";
  answer.outcome = std::move(outcome);
  return answer;
}

Answer Json(const json& value, std::string outcome) { return JsonText(Dump(value), std::move(outcome)); }

// The local reading `local` as the UTC one, by this machine's offset now: near enough for a
// sandbox, whose messages are all of the last moments.
std::string UtcText(TDateTime local) {
  const std::time_t now = std::time(nullptr);
  std::tm here{};
  localtime_r(&now, &here);
  return IsoDateTime(local - static_cast<double>(here.tm_gmtoff) / 86'400.0).substr(0, 19) + "Z";
}

// Nothing for ReceiveDateForm::None: the member is left out.
std::optional<std::string> ReceiveDateText(TDateTime date, ReceiveDateForm form) {
  const std::string iso = IsoDateTime(date);
  switch (form) {
    case ReceiveDateForm::Seconds: return iso.substr(0, 19);
    case ReceiveDateForm::Minutes: return iso.substr(0, 16);
    case ReceiveDateForm::DateOnly: return iso.substr(0, 10);
    case ReceiveDateForm::Utc: return UtcText(date);
    case ReceiveDateForm::None: return std::nullopt;
  }
  return std::nullopt;
}

bool AllDigits(std::string_view text) {
  return !text.empty() && text.find_first_not_of("0123456789") == std::string_view::npos;
}

std::vector<std::string> SplitCommas(const std::string& text) {
  std::vector<std::string> parts;
  std::size_t start = 0;
  while (true) {
    const std::size_t comma = text.find(',', start);
    parts.push_back(text.substr(start, comma - start));
    if (comma == std::string::npos) return parts;
    start = comma + 1;
  }
}

Answer SendResult(TSmsReturn code, const SendReceipt& receipt = {}, const std::string& warning = {}) {
  const json value = {{"Status", static_cast<int>(code)},
                      {"Id", receipt.id},
                      {"WarningMessage", warning},
                      {"ZelIds", receipt.zelIds}};
  return Json(value, std::string(NameOf(code)));
}

std::optional<int> ParseInt(std::string_view text) {
  int value = 0;
  const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (error != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return value;
}

// 1 is an ordinary message and 2 a flash message; the gateway knows no other kinds.
bool KnownSendType(const std::optional<std::string>& text) {
  const auto value = text ? ParseInt(*text) : std::nullopt;
  return value && (*value == 1 || *value == 2);
}

std::optional<std::pair<TDateTime, TDateTime>> DateWindow(const FormPairs& parameters) {
  const auto start = Find(parameters, "startDate");
  const auto end = Find(parameters, "endDate");
  const auto from = start ? ParseWireDateTime(*start) : std::nullopt;
  const auto to = end ? ParseWireDateTime(*end) : std::nullopt;
  if (!from || !to) return std::nullopt;
  return std::make_pair(*from, *to);
}

}  // namespace

std::optional<TDateTime> ParseWireDateTime(std::string_view text) {
  // YYYY-MM-DDTHH:MM:SS.mmmZ, every field zero-padded.
  static constexpr std::string_view kShape = "dddd-dd-ddTdd:dd:dd.dddZ";
  if (text.size() != kShape.size()) return std::nullopt;
  for (std::size_t i = 0; i < kShape.size(); ++i) {
    const bool digit = text[i] >= '0' && text[i] <= '9';
    if (kShape[i] == 'd' ? !digit : text[i] != kShape[i]) return std::nullopt;
  }
  const auto field = [&](std::size_t at, std::size_t length) { return *ParseInt(text.substr(at, length)); };
  return TryEncodeDateTime({field(0, 4), field(5, 2), field(8, 2), field(11, 2), field(14, 2), field(17, 2),
                            field(20, 3)});
}

std::optional<Answer> Gateway::Handle(std::string_view segment, const FormPairs& parameters) {
  // One row per operation: a segment cannot be listed without the handler that answers it.
  static constexpr struct {
    std::string_view segment;
    Answer (Gateway::*handle)(const FormPairs&);
    bool send;  // counted against the most sends a second
  } kOperations[] = {
      {"getCredit", &Gateway::Credit, false},
      {"GetDiscountCredit", &Gateway::DiscountCredit, false},
      {"GetPanelExpireDate", &Gateway::PanelExpireDate, false},
      {"GetServerTime", &Gateway::ServerTime, false},
      {"GroupSms", &Gateway::Send, true},
      {"PtpSms", &Gateway::Send, true},
      {"GetReceiveSms", &Gateway::ReceivedMessages, false},
      {"resetReceiveSmsVisitedStatus", &Gateway::ResetVisited, false},
      {"GetSmsDelivery", &Gateway::Delivery, false},
  };
  const auto* operation = std::find_if(std::begin(kOperations), std::end(kOperations),
                                       [&](const auto& row) { return row.segment == segment; });
  if (operation == std::end(kOperations)) return std::nullopt;

  const std::string username = Find(parameters, "username").value_or("");
  const std::string password = Find(parameters, "password").value_or("");
  if (!_account.Authenticate(username, password)) return Text(kBadCredentials, "bad credentials");
  // Before any check of the send: a gateway that throttles answers before it reads further.
  if (operation->send && !_sendRate.Admit()) {
    Answer answer = Text("Too many requests", "429 over the rate");
    answer.status = 429;
    answer.retryAfter = "1";
    return answer;
  }
  return (this->*operation->handle)(parameters);
}

Answer Gateway::Credit(const FormPairs&) { return Text(std::to_string(_account.Credit())); }

Answer Gateway::DiscountCredit(const FormPairs&) { return Text(std::to_string(_account.DiscountCredit())); }

Answer Gateway::PanelExpireDate(const FormPairs&) { return Text(DateTimeToStr(_account.Expires())); }

Answer Gateway::ServerTime(const FormPairs&) { return Text(DateTimeToStr(Now())); }

Answer Gateway::Send(const FormPairs& parameters) {
  if (Find(parameters, "senderNumber").value_or("") != _account.Sender()) {
    return SendResult(TSmsReturn::PrivateNumberIsIncorrect);
  }
  const std::vector<std::string> recipients = SplitCommas(Find(parameters, "numbers").value_or(""));
  if (!std::all_of(recipients.begin(), recipients.end(), [](const std::string& n) { return AllDigits(n); })) {
    return SendResult(TSmsReturn::ReceptionNumberIsIncorrect);
  }
  const std::string message = Find(parameters, "message").value_or("");
  if (message.empty()) return SendResult(TSmsReturn::MessageBodyIsNullOrEmpty);
  const auto sendOn = Find(parameters, "sendOn");
  if (!sendOn || !ParseWireDateTime(*sendOn)) return SendResult(TSmsReturn::ArgumentIsNullOrIncorrect);
  if (!KnownSendType(Find(parameters, "sendType"))) return SendResult(TSmsReturn::SentTypeIsIncorrect);
  const std::string ids = Find(parameters, "yourMessageIds").value_or("");
  const std::vector<std::string> yourIds = ids.empty() ? std::vector<std::string>() : SplitCommas(ids);
  if (!ids.empty() && yourIds.size() != recipients.size()) {
    return SendResult(TSmsReturn::ArgumentIsNullOrIncorrect);
  }
  // Last before the charge: a send that would be refused for what it says is refused so at
  // any hour, and one refused for the hour is worth sending again later.
  if (_forbiddenHours && _forbiddenHours->Contains(LocalMinuteOfDay())) return SendResult(TSmsReturn::ForbiddenHours);
  // Charged as a real gateway charges: per SMS part, for every recipient.
  const auto receipt = _account.Send(recipients, std::max(1, MeasureMessage(message).segments), yourIds);
  if (!receipt) return SendResult(TSmsReturn::InsufficientCredit);
  Answer answer = SendResult(TSmsReturn::tsSuccessful, *receipt);
  // The log names the caller's ids, so that a test (or a person) can see what arrived twice.
  if (!ids.empty()) answer.outcome += (receipt->repeat ? " repeat ids=" : " ids=") + ids;
  return answer;
}

Answer Gateway::Delivery(const FormPairs& parameters) {
  // Read in place and written straight out: a query of half a million ids (a 1 MiB body)
  // built as a list of strings and a JSON tree took tens of megabytes for each such request.
  const std::string ids = Find(parameters, "zelIds").value_or("");
  std::string states = "[";
  states.reserve(ids.size() + 2);
  for (std::size_t start = 0; !ids.empty();) {
    const std::size_t comma = ids.find(',', start);
    const std::string_view id = std::string_view(ids).substr(start, comma - start);
    std::int64_t zelId = 0;
    const auto [end, error] = std::from_chars(id.data(), id.data() + id.size(), zelId);
    const bool valid = AllDigits(id) && error == std::errc() && end == id.data() + id.size();
    if (start > 0) states += ',';
    states += std::to_string(valid ? _account.DeliveryState(zelId) : static_cast<std::uint8_t>(TSmsStatus::NotFound));
    if (comma == std::string::npos) break;
    start = comma + 1;
  }
  states += ']';
  return JsonText(std::move(states), "ok");
}

Answer Gateway::ReceivedMessages(const FormPairs& parameters) {
  const auto window = DateWindow(parameters);
  if (!window) return Text("[]", "bad date window");
  json messages = json::array();
  for (const GetReceiveSmsModel& m : _account.Received(window->first, window->second)) {
    json message = {{"Message", m.Message}, {"SenderNumber", m.SenderNumber}, {"ReceiveNumber", m.ReceiveNumber}};
    if (_receiveForm.withId) message["Id"] = m.Id;
    // ISO 8601, so that a client whose regional settings differ reads it.
    if (const auto date = ReceiveDateText(m.ReceiveDate, _receiveForm.date)) message["ReceiveDate"] = *date;
    message["IsRelayed"] = m.IsRelayed;
    messages.push_back(std::move(message));
  }
  return Json(messages, "ok");
}

Answer Gateway::ResetVisited(const FormPairs& parameters) {
  const auto window = DateWindow(parameters);
  if (!window) return Text("False", "bad date window");
  const std::size_t marked = _account.MarkVisited(window->first, window->second);
  return Text("True", "ok, " + std::to_string(marked) + " marked");
}

std::optional<ReceiveDateForm> ParseReceiveDateForm(std::string_view text) {
  static constexpr std::pair<std::string_view, ReceiveDateForm> kForms[] = {
      {"seconds", ReceiveDateForm::Seconds}, {"minutes", ReceiveDateForm::Minutes},
      {"date", ReceiveDateForm::DateOnly},   {"utc", ReceiveDateForm::Utc},
      {"none", ReceiveDateForm::None}};
  for (const auto& [name, form] : kForms) {
    if (name == text) return form;
  }
  return std::nullopt;
}

}  // namespace zelsms::sandbox
