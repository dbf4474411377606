/*
 * Formats one received message as an ordered JSON object or a tab-separated line; only the line
 * alters text.
 */
#include "ReceivedMessageText.h"

#include <zelsms/IsoDateTime.h>

#include "Printable.h"
#include "ShownDate.h"

namespace zelsms::cli {
namespace {

// Messages keep their line breaks in JSON; in the table each stays on its row.
std::string OneLine(std::string text) {
  // One character is replaced by one, so "a\r\nb" gets two spaces; the search resumes at the space
  // just written, which cannot match again.
  for (std::size_t at = 0; (at = text.find_first_of("\r\n\t", at)) != std::string::npos;) text.replace(at, 1, " ");
  return text;
}

}  // namespace

nlohmann::ordered_json ReceivedMessageJson(const GetReceiveSmsModel& m) {
  return {{"id", m.Id},
          {"message", m.Message},
          {"senderNumber", m.SenderNumber},
          {"receiveNumber", m.ReceiveNumber},
          {"receiveDate", IsoDateTime(m.ReceiveDate)},
          {"isRelayed", m.IsRelayed}};
}

std::string ReceivedMessageLine(const GetReceiveSmsModel& m) {
  // OneLine runs first, so line breaks and tabs are already spaces when Printable gets the
  // message.
  return std::to_string(m.Id) + '\t' + ShownDateTime(m.ReceiveDate) + '\t' + std::to_string(m.SenderNumber) + '\t' +
         Printable(m.ReceiveNumber) + '\t' + (m.IsRelayed ? "yes" : "no") + '\t' + Printable(OneLine(m.Message));
}

}  // namespace zelsms::cli
