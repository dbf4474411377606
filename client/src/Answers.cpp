#include "zelsms/Answers.h"

#include <nlohmann/json.hpp>

#include <cctype>
#include <charconv>
#include <limits>
#include <string>
#include <vector>

#include "AnswerJson.h"
#include "Utf8.h"
#include "zelsms/IsoDateTime.h"
#include "zelsms/ConvertError.h"
#include "zelsms/DateTimeText.h"

namespace zelsms {
namespace {

using json = nlohmann::json;

constexpr std::size_t kQuotedCharacters = 200;

// The answer as a person should see it at the start of an error: at most 200 characters.
std::string Quote(std::string_view answer) {
  if (answer.empty()) return "(empty answer)";
  std::size_t at = 0;
  for (std::size_t characters = 0; at < answer.size() && characters < kQuotedCharacters; ++characters) {
    (void)detail::NextCodePoint(answer, at);
  }
  std::string quoted(answer.substr(0, at));
  if (at < answer.size()) quoted += "...";
  return quoted;
}

constexpr std::size_t kShownCharacters = 40;

// Writes `value` compactly into `out` until it holds more than kShownCharacters, then stops.
// Every level of nesting writes a bracket first, so this descends no deeper than the
// characters it may write: a value nested a million deep costs no more stack than a short one,
// which json::dump() cannot promise.
void ShowInto(std::string& out, const json& value) {
  if (out.size() > kShownCharacters) return;
  if (value.is_array() || value.is_object()) {
    const bool array = value.is_array();
    out += array ? '[' : '{';
    bool first = true;
    for (auto it = value.begin(); it != value.end() && out.size() <= kShownCharacters; ++it) {
      if (!first) out += ',';
      first = false;
      if (!array) (out += json(it.key()).dump(-1, ' ', false, json::error_handler_t::replace)) += ':';
      ShowInto(out, it.value());
    }
    out += array ? ']' : '}';
    return;
  }
  if (value.is_string() && value.get_ref<const std::string&>().size() > kShownCharacters) {
    // Only the start can be shown; a long text is not escaped whole to be cut.
    std::string start = value.get_ref<const std::string&>().substr(0, kShownCharacters);
    out += json(std::move(start)).dump(-1, ' ', false, json::error_handler_t::replace);
    return;
  }
  out += value.dump(-1, ' ', false, json::error_handler_t::replace);
}

// A value of the answer as a person should see it in an error: at most 40 characters.
std::string Shown(const json& value) {
  std::string text;
  ShowInto(text, value);
  if (text.size() <= kShownCharacters) return text;
  // Cut where no UTF-8 sequence is split.
  std::size_t at = kShownCharacters;
  while (at > 0 && (static_cast<unsigned char>(text[at]) & 0xC0) == 0x80) --at;
  return text.substr(0, at) + "...";
}

// Where in the answer a value stands ("[3].ReceiveDate", "ZelIds[1]"), put into words only
// when reading it fails, since the happy path reads many thousands of values.
struct Place {
  Place(std::string_view name, std::size_t index = std::string::npos, std::string_view key = {})
      : name(name), index(index), key(key) {}

  std::string_view name;  // a key, or "the answer"
  std::size_t index;      // an array index, when there is one
  std::string_view key;   // a key after the index

  [[nodiscard]] std::string Text() const {
    std::string text(name);
    if (index != std::string::npos) text += "[" + std::to_string(index) + "]";
    if (!key.empty()) (text += ".") += key;
    return text;
  }
};

// Reads one answer, naming the answer and the place in it in every error.
class Reader {
 public:
  Reader(std::string_view answer, const char* what) : _answer(answer), _what(what) {}

  [[nodiscard]] json Parse() const {
    try {
      return detail::ParseAnswerJson(_answer);
    } catch (const detail::AnswerTooDeep&) {
      throw AnswerError(Quote(_answer) + ": expected " + _what + " as JSON, nested no deeper than " +
                        std::to_string(detail::kMaxAnswerDepth) + " levels, which this is not");
    } catch (const json::parse_error& error) {
      throw AnswerError(Quote(_answer) + ": expected " + _what + " as JSON, which this is not (at byte " +
                        std::to_string(error.byte) + ")");
    } catch (const json::exception&) {
      // The text is JSON in shape, but holds what no double can (a number like 1E999999).
      throw AnswerError(Quote(_answer) + ": expected " + _what + " as JSON, and a number in it is out of range");
    }
  }

  [[noreturn]] void Fail(const Place& where, const std::string& expected, const json& got) const {
    throw AnswerError(Quote(_answer) + ": expected " + _what + "; " + where.Text() + " should be " + expected +
                      ", not " + Shown(got));
  }

  std::int64_t Integer(const json& value, const Place& where, std::int64_t low, std::int64_t high) const {
    const auto range = [&] { return "an integer from " + std::to_string(low) + " to " + std::to_string(high); };
    std::int64_t number = 0;
    if (value.is_number_integer() && !value.is_number_unsigned()) {
      number = value.get<std::int64_t>();
    } else if (value.is_number_unsigned()) {
      const auto unsignedNumber = value.get<std::uint64_t>();
      if (unsignedNumber > static_cast<std::uint64_t>(high)) Fail(where, range(), value);
      number = static_cast<std::int64_t>(unsignedNumber);
    } else if (value.is_string()) {
      const auto& digits = value.get_ref<const std::string&>();
      const auto [end, error] = std::from_chars(digits.data(), digits.data() + digits.size(), number);
      if (digits.empty() || !std::isdigit(static_cast<unsigned char>(digits[0])) || error != std::errc() ||
          end != digits.data() + digits.size()) {
        Fail(where, range(), value);
      }
    } else {
      Fail(where, range(), value);
    }
    if (number < low || number > high) Fail(where, range(), value);
    return number;
  }

  std::string Text(const json& value, const Place& where, bool nullIsEmpty = false) const {
    if (value.is_string()) return value.get<std::string>();
    if (value.is_number_integer()) return value.dump();
    if (value.is_null() && nullIsEmpty) return {};
    Fail(where, nullIsEmpty ? "text or null" : "text or an integer", value);
  }

  bool Boolean(const json& value, const Place& where) const {
    if (value.is_boolean()) return value.get<bool>();
    if (value.is_string()) {
      std::string lower;
      for (const char c : value.get_ref<const std::string&>()) lower += static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
      if (lower == "true") return true;
      if (lower == "false") return false;
    }
    Fail(where, "true or false", value);
  }

  TDateTime Date(const json& value, const Place& where) const {
    if (!value.is_string()) Fail(where, "a date-time", value);
    const auto& text = value.get_ref<const std::string&>();
    if (const auto iso = TryParseIsoDateTime(text)) return *iso;
    try {
      return StrToDateTime(text);
    } catch (const ConvertError&) {
      Fail(where, "an ISO 8601 date-time or one in the regional format", value);
    }
  }

 private:
  std::string_view _answer;
  const char* _what;
};

char FoldedAscii(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

// Keys compare in ASCII case only, whatever the C locale says of other bytes.
bool SameKey(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    if (FoldedAscii(a[i]) != FoldedAscii(b[i])) return false;
  }
  return true;
}

// The member whose key matches `key` in any case; the parse kept one at most, the first.
const json* Member(const json& object, std::string_view key) {
  for (auto it = object.begin(); it != object.end(); ++it) {
    if (SameKey(it.key(), key)) return &it.value();
  }
  return nullptr;
}

std::uint8_t Byte(const Reader& reader, const json& value, const Place& where) {
  return static_cast<std::uint8_t>(reader.Integer(value, where, 0, 255));
}

// One pass over the message's members, each matched to its field in any case; the parse kept
// only the first of a key written in several cases.
GetReceiveSmsModel ReceivedMessage(const Reader& reader, json& item, const Place& where) {
  if (!item.is_object()) reader.Fail(where, "an object", item);
  enum Field { kMessage, kSender, kReceiver, kId, kDate, kRelayed, kFields };
  static constexpr std::string_view kKeys[kFields] = {"Message", "SenderNumber", "ReceiveNumber",
                                                      "Id",      "ReceiveDate",  "IsRelayed"};
  bool seen[kFields] = {};
  GetReceiveSmsModel message;
  for (auto it = item.begin(); it != item.end(); ++it) {
    int field = 0;
    while (field < kFields && !SameKey(it.key(), kKeys[field])) ++field;
    if (field == kFields || seen[field]) continue;
    seen[field] = true;
    json& value = it.value();
    const Place at{where.name, where.index, kKeys[field]};
    switch (field) {
      case kMessage:
        message.Message = value.is_string() ? std::move(value.get_ref<std::string&>()) : reader.Text(value, at, true);
        break;
      case kSender:
        message.SenderNumber = reader.Integer(value, at, 0, std::numeric_limits<std::int64_t>::max());
        break;
      case kReceiver:
        message.ReceiveNumber = value.is_string() ? std::move(value.get_ref<std::string&>()) : reader.Text(value, at);
        break;
      case kId:
        message.Id = static_cast<std::int32_t>(
            reader.Integer(value, at, std::numeric_limits<std::int32_t>::min(), std::numeric_limits<std::int32_t>::max()));
        break;
      case kDate:
        message.ReceiveDate = reader.Date(value, at);
        break;
      default:
        message.IsRelayed = reader.Boolean(value, at);
        break;
    }
  }
  return message;
}

bool IsBlank(char c) { return c == ' ' || c == '\t'; }

std::string_view Trimmed(std::string_view text) {
  while (!text.empty() && (IsBlank(text.front()) || text.front() == '\r' || text.front() == '\n')) text.remove_prefix(1);
  while (!text.empty() && (IsBlank(text.back()) || text.back() == '\r' || text.back() == '\n')) text.remove_suffix(1);
  return text;
}

DeliveryState State(std::uint8_t value) { return {value, ToSmsStatus(value)}; }

}  // namespace

ReturnSmsResult ParseSendResult(std::string_view answer) {
  const Reader reader(answer, "a send result");
  const json document = reader.Parse();
  if (!document.is_object()) reader.Fail({"the answer"}, "an object", document);
  ReturnSmsResult result;
  if (const json* v = Member(document, "Status")) result.Status = static_cast<TSmsReturn>(Byte(reader, *v, {"Status"}));
  if (const json* v = Member(document, "Id")) result.Id = reader.Text(*v, {"Id"}, true);
  if (const json* v = Member(document, "WarningMessage")) result.WarningMessage = reader.Text(*v, {"WarningMessage"}, true);
  if (const json* v = Member(document, "ZelIds"); v != nullptr && !v->is_null()) {
    if (!v->is_array()) reader.Fail({"ZelIds"}, "an array of integers", *v);
    for (std::size_t i = 0; i < v->size(); ++i) {
      result.ZelIds.push_back(reader.Integer((*v)[i], {"ZelIds", i},
                                             std::numeric_limits<std::int64_t>::min(),
                                             std::numeric_limits<std::int64_t>::max()));
    }
  }
  return result;
}

std::vector<GetReceiveSmsModel> ParseReceivedMessages(std::string_view answer) {
  const Reader reader(answer, "received messages");
  json document = reader.Parse();
  if (!document.is_array()) reader.Fail({"the answer"}, "an array of messages", document);
  std::vector<GetReceiveSmsModel> messages;
  messages.reserve(document.size());
  for (std::size_t i = 0; i < document.size(); ++i) {
    messages.push_back(ReceivedMessage(reader, document[i], {"", i}));
  }
  return messages;
}

std::vector<DeliveryState> ParseDeliveryStates(std::string_view answer) {
  const Reader reader(answer, "delivery states");
  const std::string_view text = Trimmed(answer);
  std::vector<DeliveryState> states;
  if (!text.empty() && text.front() == '[') {
    const json document = reader.Parse();
    for (std::size_t i = 0; i < document.size(); ++i) {
      states.push_back(State(Byte(reader, document[i], {"", i})));
    }
    return states;
  }
  if (text.empty()) throw AnswerError(Quote(answer) + ": expected delivery states, a list of integers");
  for (std::size_t start = 0, index = 0; start <= text.size(); ++index) {
    const std::size_t comma = std::min(text.find(',', start), text.size());
    const std::string_view item = Trimmed(text.substr(start, comma - start));
    const std::string label = "item " + std::to_string(index + 1);
    states.push_back(State(Byte(reader, json(std::string(item)), {label})));
    start = comma + 1;
  }
  return states;
}

}  // namespace zelsms
