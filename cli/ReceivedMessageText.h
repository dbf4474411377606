// A received message as inbox shows it, once for the whole list and once per line for
// inbox --follow: the same JSON keys and the same columns in both.
#pragma once

#include <nlohmann/json.hpp>

#include <string>

#include <zelsms/Model.h>

namespace zelsms::cli {

// The heading of the human form's columns.
inline constexpr const char* kReceivedColumns = "id\tdate\tsender\treceiver\trelayed\tmessage";

// {"id", "message", "senderNumber", "receiveNumber", "receiveDate" (ISO 8601), "isRelayed"}:
// the message keeps its line breaks, which JSON escapes.
[[nodiscard]] nlohmann::ordered_json ReceivedMessageJson(const GetReceiveSmsModel& message);

// One line, without its line break, the columns separated by tabs: line breaks and tabs in
// the message become spaces, and control characters from the sender are escaped (Printable).
[[nodiscard]] std::string ReceivedMessageLine(const GetReceiveSmsModel& message);

}  // namespace zelsms::cli
